// The real sharing work behind send_file and stop_sharing, as the transfer
// frames see it (app::ShareService).
#pragma once

#include <memory>

#include "app/share/share_timings.hpp"
#include "app/transfer/services.hpp"

namespace zof::share {

// ticketType "full" gives full tickets, anything else (the frames only pass
// "id" or "full") tickets that name the endpoint id alone.
std::shared_ptr<app::ShareService> make_share_service(ShareTimings timings = share_timings());

}  // namespace zof::share
