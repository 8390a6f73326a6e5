/*
 * Carries out the frames' share requests by passing them to prepare_share and teardown_share with
 * the time limits fixed at construction. It keeps no record of running shares, so the handle given
 * to teardown alone decides which one ends.
 */
#include "app/share/share_service.hpp"

#include "app/share/prepare.hpp"
#include "app/share/serving.hpp"

namespace zof::share {
namespace {

class RealShareService final : public app::ShareService {
 public:
  explicit RealShareService(ShareTimings timings) : timings_(timings) {}

  Task<Result<app::PreparedShare>> prepare(app::ShareRequest request, app::EventSender events) override {
    // The comparison is exact, so "Full" or an empty type gives an id ticket.
    const TicketKind kind = request.ticket_type == "full" ? TicketKind::Full : TicketKind::Id;
    auto preparing = prepare_share(std::move(request.path), kind, std::move(events), timings_);
    co_return co_await std::move(preparing);
  }

  Task<void> teardown(app::ShareHandle handle) override {
    auto tearing_down = teardown_share(std::move(handle), timings_.router_shutdown);
    co_await std::move(tearing_down);
  }

 private:
  ShareTimings timings_;
};

}  // namespace

std::shared_ptr<app::ShareService> make_share_service(ShareTimings timings) {
  return std::make_shared<RealShareService>(timings);
}

}  // namespace zof::share
