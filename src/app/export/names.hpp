// Name rules of the export: what counts as one safe path component, and the
// numbered names tried when a name is taken.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zof::app {

// Exactly one normal path component on any system we run on: not empty, not
// "." or "..", no "/" or "\", and no drive prefix such as "C:".
bool is_normal_component(std::string_view name);

// An entry name split at "/" and "\" (repeated separators count as one).
std::vector<std::string_view> split_entry_name(std::string_view name);

// A folder entry's name is safe when it splits into 1 to 64 normal components.
inline constexpr std::size_t kMaxEntryComponents = 64;
bool is_safe_entry_name(std::string_view name);

// The longest name the file systems we save to take: 255 bytes on Linux;
// Windows counts UTF-16 units, and a UTF-8 name never has more of those
// than bytes.
inline constexpr std::size_t kMaxNameBytes = 255;

// `name` (valid UTF-8) with `suffix` put before its extension, as the free
// names below do, cut to fit in kMaxNameBytes: the stem gives way, at a
// character boundary; the extension stays, unless it would leave no room
// for one character of stem (then it is no extension).
std::string fit_name(std::string_view name, std::string_view suffix = {});

// Candidate n (0 to 99) for a wanted name: n = 0 is the name itself; then
// "stem (n).ext" when the name has a "." that is neither its first nor its
// last character (split at the last "."), else "name (n)"; fitted as above.
std::string free_name_candidate(std::string_view name, unsigned n);
inline constexpr unsigned kNameCandidates = 100;

// The name a share's item takes in the save folder: one that starts like a
// staging folder (ASCII case ignored) gets a "_" in front, so that no
// received item ever looks like one of ours.
std::string saved_item_name(std::string_view sanitized);

// ".zof-stage-<pid>-<nanoseconds since 1970>-<attempt>".
inline constexpr std::string_view kStagingPrefix = ".zof-stage-";
std::string staging_dir_name(std::uint64_t pid, std::uint64_t unix_nanos, unsigned attempt);

}  // namespace zof::app
