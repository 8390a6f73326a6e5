/*
 * Builds two command answers as JSON, inserting keys in wire order; a share without a port still
 * gets the key, as null.
 */
#include "app/transfer/services.hpp"

namespace zof::app {

json::object to_json(const ShareResult& r) {
  json::object o;
  o["ticket"] = r.ticket;
  o["fingerprint"] = r.fingerprint;
  if (r.port) {
    o["port"] = *r.port;
  } else {
    o["port"] = nullptr;
  }
  return o;
}

json::object to_json(const PreviewSummary& s) {
  json::object o;
  o["name"] = s.name;
  o["size"] = s.size;
  o["files"] = s.files;
  return o;
}

}  // namespace zof::app
