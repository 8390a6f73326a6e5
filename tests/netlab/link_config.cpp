/*
 * Turns the emulator's command line into an EmulatorConfig and derives the settings that depend on
 * both directions at once. Text values pass through one number-and-suffix splitter; the parser
 * that called it then decides which suffixes count and what range is allowed. parse_args offers
 * each option first to the per-direction handler and then to its own list of keys, writing into a
 * config that starts with the defaults. Options take effect in the order given, so a later one
 * overwrites an earlier one, while checks on the finished config wait until the loop has ended.
 */
#include "link_config.hpp"

#include <charconv>
#include <cmath>
#include <utility>

#include "base/diag.hpp"

namespace zof::netlab {
namespace {

// Splits "12.5ms" into 12.5 and "ms".
Result<std::pair<double, std::string_view>> number_and_suffix(std::string_view text) {
  // from_chars also accepts "inf" and "nan", hence the isfinite test. It reads as far as the
  // number goes, so trailing text is not an error here; each caller has to judge the suffix it
  // gets back.
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || text.empty() || !std::isfinite(value) || value < 0) {
    return Error(str_cat("not a non-negative number: \"", text, "\""));
  }
  return std::pair{value, text.substr(static_cast<std::size_t>(end - text.data()))};
}

// The limit of 1.8e19 lies just under 2^64 (about 1.845e19), so the cast cannot go out of range. A
// product that overflows to infinity is caught by the same comparison.
Result<std::uint64_t> scaled(double value, double scale, std::string_view text) {
  double result = std::round(value * scale);
  if (result >= 1.8e19) return Error(str_cat("too large: \"", text, "\""));
  return static_cast<std::uint64_t>(result);
}

// The whole suffix must match, so "kb" is refused. "m" means mega here, never milli. `text` is
// passed along only for the error message.
Result<double> decimal_prefix(std::string_view suffix, std::string_view text) {
  if (suffix.empty()) return 1.0;
  if (suffix == "k" || suffix == "K") return 1e3;
  if (suffix == "m" || suffix == "M") return 1e6;
  if (suffix == "g" || suffix == "G") return 1e9;
  return Error(str_cat("unknown unit in \"", text, "\" (use k, m or g)"));
}

}  // namespace

Result<std::uint64_t> parse_rate(std::string_view text) {
  ZOF_TRY(auto parts, number_and_suffix(text));
  ZOF_TRY(double scale, decimal_prefix(parts.second, text));
  return scaled(parts.first, scale, text);
}

Result<std::uint64_t> parse_bytes(std::string_view text) {
  ZOF_TRY(auto parts, number_and_suffix(text));
  ZOF_TRY(double scale, decimal_prefix(parts.second, text));
  return scaled(parts.first, scale, text);
}

Result<std::int64_t> parse_duration(std::string_view text) {
  ZOF_TRY(auto parts, number_and_suffix(text));
  const auto& [value, unit] = parts;
  double scale = 0;
  // A bare number matches no branch, so even "0" is refused and has to be written as "0s".
  if (unit == "ns") scale = 1;
  else if (unit == "us") scale = 1e3;
  else if (unit == "ms") scale = 1e6;
  else if (unit == "s") scale = 1e9;
  else return Error(str_cat("duration needs a unit (ns, us, ms, s): \"", text, "\""));
  double ns = std::round(value * scale);
  // 3.6e12 ns is 3,600 s; exactly one hour still passes. The bound also keeps the cast to int64_t
  // in range.
  if (ns > 3.6e12) return Error(str_cat("duration longer than an hour: \"", text, "\""));
  return static_cast<std::int64_t>(ns);
}

Result<double> parse_probability(std::string_view text) {
  ZOF_TRY(auto parts, number_and_suffix(text));
  double p = parts.first;
  // The division comes before the range check, so "100%" becomes 1 and passes, while a plain "1.5"
  // fails.
  if (parts.second == "%") p /= 100;
  else if (!parts.second.empty()) return Error(str_cat("not a probability: \"", text, "\""));
  if (p > 1) return Error(str_cat("probability above 1: \"", text, "\""));
  return p;
}

std::uint64_t resolved_buffer_bytes(const DirectionConfig& self, const DirectionConfig& other) {
  constexpr std::uint64_t kFloor = 64 * 1024;
  // An explicit size is used as it is, even below kFloor; the floor applies only to the derived
  // value.
  if (self.buffer_bytes) return *self.buffer_bytes;
  // A round trip crosses both directions, so the delays are summed. At 1 Gbit/s with 10 ms and 30
  // ms this gives 125,000,000 bytes/s x 0.04 s = 5,000,000 bytes. A rate of 0 (unlimited) gives 0
  // and ends up at the floor.
  double rtt_s = static_cast<double>(self.delay_ns + other.delay_ns) / 1e9;
  auto bdp = static_cast<std::uint64_t>(static_cast<double>(self.rate_bps) / 8 * rtt_s);
  return bdp < kFloor ? kFloor : bdp;
}

bool offload_enabled(const EmulatorConfig& config) {
  switch (config.offload) {
    case Offload::kOn: return true;
    case Offload::kOff: return false;
    case Offload::kAuto: break;
  }
  // Loss in either direction decides for both, because the result is one setting shared by the two
  // TUN devices.
  return config.a_to_b.loss == 0 && config.b_to_a.loss == 0;
}

// The defaults quoted in this text are typed by hand, so they have to be changed together with the
// initializers in link_config.hpp.
std::string usage() {
  return "usage: zof-linkemu --ns-a NETNS --ns-b NETNS [options]\n"
         "Joins a TUN device in each network namespace and forwards IP packets between\n"
         "them; per direction: random loss, then a rate limit with a tail-drop buffer,\n"
         "then a fixed one-way delay.\n"
         "  --dev NAME           TUN device name on both sides (default lab0)\n"
         "  --dev-a/--dev-b NAME TUN device name on one side\n"
         "  --rate RATE          bits per second, e.g. 1g, 100m (default: unlimited)\n"
         "  --delay DURATION     one-way delay, e.g. 10ms (default 0)\n"
         "  --loss P             loss probability, e.g. 0.5% or 0.005 (default 0)\n"
         "  --buffer BYTES       tail-drop buffer (default: rate x round-trip time)\n"
         "  --overhead BYTES     framing bytes counted per packet (default 38, Ethernet)\n"
         "  Each of the five above also exists as --NAME-ab (a to b) and --NAME-ba.\n"
         "  --seed N             seed of the loss generator (default 1)\n"
         "  --offload auto|on|off  TUN segmentation offloads (auto: on unless lossy)\n"
         "  --quantum DURATION   release packets due this close together at once (default 20us)\n"
         "Signals: TERM/INT stop and print statistics, USR1 prints statistics.\n";
}

namespace {

// Applies one impairment option to the directions its suffix names.
Status apply_direction_option(std::string_view key, std::string_view value,
                              EmulatorConfig& config, bool& matched) {
  struct Target {
    std::string_view suffix;
    bool ab, ba;
  };
  constexpr Target kTargets[] = {{"", true, true}, {"-ab", true, false}, {"-ba", false, true}};
  constexpr std::string_view kNames[] = {"rate", "delay", "loss", "buffer", "overhead"};
  for (const auto& target : kTargets) {
    for (std::string_view name : kNames) {
      // Comparing the length as well as both ends makes this an exact match: "rate-ab" is 4 + 3
      // characters and fits "rate" with "-ab", whereas "rate-xy" fits no pair and leaves `matched`
      // false.
      if (key.size() != name.size() + target.suffix.size() || !key.starts_with(name) ||
          !key.ends_with(target.suffix)) {
        continue;
      }
      matched = true;
      for (DirectionConfig* dir : {target.ab ? &config.a_to_b : nullptr,
                                   target.ba ? &config.b_to_a : nullptr}) {
        if (dir == nullptr) continue;
        if (name == "rate") {
          ZOF_TRY(dir->rate_bps, parse_rate(value));
        } else if (name == "delay") {
          ZOF_TRY(dir->delay_ns, parse_duration(value));
        } else if (name == "loss") {
          ZOF_TRY(dir->loss, parse_probability(value));
        } else if (name == "buffer") {
          ZOF_TRY(dir->buffer_bytes, parse_bytes(value));
        } else {
          // The bound is checked on the 64-bit value before it is narrowed, so the cast loses
          // nothing. Decimal prefixes work here too: "1k" is exactly the largest value accepted.
          ZOF_TRY(auto overhead, parse_bytes(value));
          if (overhead > 1000) return Error(str_cat("overhead too large: ", value));
          dir->overhead_bytes = static_cast<std::uint32_t>(overhead);
        }
      }
      return ok();
    }
  }
  // Success with `matched` still false tells parse_args that the key is not a direction option and
  // should be looked up elsewhere.
  return ok();
}

}  // namespace

Result<EmulatorConfig> parse_args(std::span<const std::string_view> args) {
  EmulatorConfig config;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (!arg.starts_with("--")) return Error(str_cat("unexpected argument \"", arg, "\""));
    std::string_view key = arg.substr(2), value;
    // Only the first '=' splits, so a value may itself contain one. Without '=', the next argument
    // is consumed as the value whatever it looks like, even if it starts with "--".
    if (auto eq = key.find('='); eq != std::string_view::npos) {
      value = key.substr(eq + 1);
      key = key.substr(0, eq);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return Error(str_cat("option --", key, " needs a value"));
    }
    bool matched = false;
    ZOF_CHECK(apply_direction_option(key, value, config, matched).context(str_cat("--", key)));
    if (matched) continue;
    if (key == "ns-a") config.netns_a = value;
    else if (key == "ns-b") config.netns_b = value;
    else if (key == "dev") config.dev_a = config.dev_b = value;
    else if (key == "dev-a") config.dev_a = value;
    else if (key == "dev-b") config.dev_b = value;
    else if (key == "seed") {
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), config.seed);
      // Parsing must reach the end of the value; otherwise "12a" would pass as 12.
      if (ec != std::errc() || end != value.data() + value.size()) {
        return Error(str_cat("--seed: not an unsigned integer: \"", value, "\""));
      }
    } else if (key == "offload") {
      if (value == "auto") config.offload = Offload::kAuto;
      else if (value == "on") config.offload = Offload::kOn;
      else if (value == "off") config.offload = Offload::kOff;
      else return Error(str_cat("--offload: expected auto, on or off, got \"", value, "\""));
    } else if (key == "quantum") {
      ZOF_TRY(config.quantum_ns, parse_duration(value).context("--quantum"));
    } else {
      return Error(str_cat("unknown option --", key));
    }
  }
  // Checked after the loop because the options may come in any order. An empty value such as
  // "--ns-a=" is caught here as well.
  if (config.netns_a.empty() || config.netns_b.empty()) {
    return Error("both --ns-a and --ns-b are required");
  }
  // Linux interface names hold at most 15 characters plus the terminating zero.
  for (const auto& dev : {config.dev_a, config.dev_b}) {
    if (dev.empty() || dev.size() > 15) return Error(str_cat("bad device name \"", dev, "\""));
  }
  return config;
}

}  // namespace zof::netlab
