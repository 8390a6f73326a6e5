/*
 * Turns a transfer event into its JSON object by visiting the variant. The overloads with fields
 * collect them in a data object and pass it to a helper that wraps it with the event name; the
 * others use the helper without data.
 */
#include "app/transfer/event.hpp"

namespace zof::app {
namespace {

json::object tagged(const char* tag) {
  json::object o;
  o["event"] = tag;
  return o;
}

json::object tagged(const char* tag, json::object data) {
  json::object o = tagged(tag);
  o["data"] = std::move(data);
  return o;
}

struct ToJson {
  json::object operator()(const event::Progress& e) const {
    json::object d;
    d["done"] = e.done;
    d["total"] = e.total;
    return tagged("Progress", std::move(d));
  }
  json::object operator()(const event::Sending& e) const {
    json::object d;
    d["receivers"] = e.receivers;
    return tagged("Sending", std::move(d));
  }
  json::object operator()(const event::Finished&) const { return tagged("Finished"); }
  json::object operator()(const event::Delivered&) const { return tagged("Delivered"); }
  json::object operator()(const event::TicketUpdated& e) const {
    json::object d;
    d["ticket"] = e.ticket;
    return tagged("TicketUpdated", std::move(d));
  }
  json::object operator()(const event::Path& e) const {
    json::object d;
    d["path"] = e.path;
    return tagged("Path", std::move(d));
  }
  json::object operator()(const event::Expired&) const { return tagged("Expired"); }
};

}  // namespace

// std::visit needs an overload for every alternative of the variant, so a new event without one in
// ToJson fails to compile here.
json::object to_json(const TransferEvent& e) { return std::visit(ToJson{}, e); }

}  // namespace zof::app
