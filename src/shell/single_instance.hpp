// One running zof per user and instance name: the first launch listens on a
// Unix socket in the user's runtime folder; a later launch hands its
// arguments over that socket and exits. Needs no session bus. A socket left
// behind by a crash is found stale (nobody answers) and taken over.
//
// Wire form of a hand-over, client to server: "ZOF1", a u32 count, then each
// argument as a u32 length and its bytes (little-endian); the server answers
// one byte 'k' once it has handled them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace zof::shell {

inline constexpr std::size_t kMaxHandoverArgs = 64;
inline constexpr std::size_t kMaxHandoverArg = 64u << 10;
inline constexpr std::size_t kMaxHandoverBytes = 256u << 10;

// The socket for `name` in $XDG_RUNTIME_DIR, or, when that is unset, in a
// private folder of the user below the temporary directory (created 0700 and
// refused when someone else owns it or others may enter it).
Result<std::filesystem::path> instance_socket_path(std::string_view name);

// The first instance's listening socket; removes the socket file when it goes.
class InstanceServer {
 public:
  InstanceServer(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  InstanceServer(InstanceServer&& o) noexcept;
  InstanceServer& operator=(InstanceServer&&) = delete;
  ~InstanceServer();

  int fd() const { return fd_; }  // non-blocking; readable when a launch connects
  const std::filesystem::path& path() const { return path_; }

 private:
  int fd_;
  std::filesystem::path path_;
};

struct HandedOver {};

// Becomes the first instance, or hands argv to the one that runs.
Result<std::variant<InstanceServer, HandedOver>> claim_instance(const std::filesystem::path& socket,
                                                                std::span<const std::string> argv,
                                                                std::chrono::milliseconds answer_limit);

// A connection accepted from the server socket: its hand-over, read within
// `limit`. Refuses other users and anything over the bounds above.
Result<std::vector<std::string>> read_handover(int conn_fd, std::chrono::milliseconds limit);

// Tells the launching process that its arguments were handled.
void acknowledge_handover(int conn_fd);

// Encoding of a hand-over (exposed for tests).
std::string encode_handover(std::span<const std::string> argv);

}  // namespace zof::shell
