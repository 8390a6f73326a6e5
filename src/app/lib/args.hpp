// Decoding a command's JSON arguments, one key at a time in the command's
// order; the first missing or mistyped key fails the call with
//   invalid args `<key>` for command `<command>`: <problem>
//
// Unsigned arguments accept only numbers written as integers. Boost.JSON's
// parser keeps that distinction in the value's kind: a number with a fraction
// or an exponent (1.0, 1e2), or an integer too large for 64 bits, becomes a
// double; an integer becomes int64 (or uint64 above the int64 range). So an
// int64 or uint64 in range is exactly "written as a non-negative integer".
// (-0 parses as the integer 0 and is accepted.) Callers must therefore pass
// values from boost::json::parse with its default number handling.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/transfer/event_channel.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace zof::app {

// Turns the JSON value of an `onEvent` argument into a channel, or fails with
// the decoding problem. The window, the terminal and the tests provide one.
using EventChannelFactory = std::function<Result<std::shared_ptr<EventChannel>>(const json::value&)>;

class ArgReader {
 public:
  ArgReader(std::string_view command, const json::object& args, const EventChannelFactory* channels)
      : command_(command), args_(args), channels_(channels) {}

  Result<std::string> text(std::string_view key) const;
  Result<std::uint32_t> u32(std::string_view key) const;
  Result<std::uint64_t> u64(std::string_view key) const;
  Result<std::shared_ptr<EventChannel>> channel(std::string_view key) const;

 private:
  Error invalid(std::string_view key, std::string_view problem) const;
  Result<std::uint64_t> unsigned_below(std::string_view key, std::uint64_t max, std::string_view problem) const;

  std::string_view command_;
  const json::object& args_;
  const EventChannelFactory* channels_;
};

}  // namespace zof::app
