/*
 * Flattens an error and its causes into one line, outermost message first.
 */
#include "base/error.hpp"

namespace zof {

std::string Error::to_string() const {
  std::string out = message_;
  for (const Error* c = cause_.get(); c != nullptr; c = c->cause_.get()) {
    out += ": ";
    out += c->message_;
  }
  return out;
}

}  // namespace zof
