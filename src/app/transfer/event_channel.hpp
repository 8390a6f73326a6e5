// The channel a command posts its events to. The window, the terminal front
// end and the tests each provide their own; messages arrive one at a time, in
// the order posted.
#pragma once

#include "base/json.hpp"

namespace zof::app {

class EventChannel {
 public:
  virtual ~EventChannel() = default;
  // False when the other side is gone; the poster then stops posting.
  virtual bool post(const json::value& message) = 0;
};

}  // namespace zof::app
