/*
 * Reads typed values out of a command's JSON object, and turns each problem into an error naming
 * the key and the command. Both integer readers go through one range check and differ only in
 * their bound and message. The reader only refers to the arguments and the channel factory, so
 * both must outlive it.
 */
#include "app/lib/args.hpp"

namespace zof::app {

Error ArgReader::invalid(std::string_view key, std::string_view problem) const {
  return Error("invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
               "`: " + std::string(problem));
}

Result<std::string> ArgReader::text(std::string_view key) const {
  const json::value* v = args_.if_contains(key);
  if (v == nullptr) return invalid(key, "missing required key");
  if (!v->is_string()) return invalid(key, "expected a string");
  return std::string(v->get_string());
}

Result<std::uint64_t> ArgReader::unsigned_below(std::string_view key, std::uint64_t max,
                                                std::string_view problem) const {
  const json::value* v = args_.if_contains(key);
  if (v == nullptr) return invalid(key, "missing required key");
  // A negative int64 skips the return and reaches the error at the end, as does a double, which
  // matches neither branch.
  if (v->is_int64()) {
    std::int64_t n = v->get_int64();
    if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<std::uint64_t>(n);
  } else if (v->is_uint64()) {
    if (v->get_uint64() <= max) return v->get_uint64();
  }
  return invalid(key, problem);
}

Result<std::uint32_t> ArgReader::u32(std::string_view key) const {
  ZOF_TRY(std::uint64_t n,
          unsigned_below(key, 0xffffffffu, "expected an integer from 0 to 4294967295, without fraction or exponent"));
  // Loses nothing, since the bound above already rejected values over 32 bits.
  return static_cast<std::uint32_t>(n);
}

Result<std::uint64_t> ArgReader::u64(std::string_view key) const {
  return unsigned_below(key, ~std::uint64_t{0},
                        "expected an integer from 0 to 18446744073709551615, without fraction or exponent");
}

Result<std::shared_ptr<EventChannel>> ArgReader::channel(std::string_view key) const {
  const json::value* v = args_.if_contains(key);
  if (v == nullptr) return invalid(key, "missing required key");
  // Covers both a null factory pointer and a factory that holds no function; calling the latter
  // would throw.
  if (channels_ == nullptr || !*channels_) return invalid(key, "event channels are not available here");
  auto made = (*channels_)(*v);
  if (!made.ok()) return invalid(key, made.error().to_string());
  // A factory can succeed and still hand back a null pointer; handlers never get to see one.
  if (!*made) return invalid(key, "no channel");
  return std::move(made).value();
}

}  // namespace zof::app
