#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.hpp"
#include "platform/unique_fd.hpp"

namespace tamso {

// The one running copy's end of the single-instance lock, keyed by the product's fixed key.
// Linux: an abstract UNIX socket named after the key and the user id; abstract sockets vanish
// with their process, so a copy that crashed never leaves a stale lock behind, and none of this
// needs a session bus. Windows: a mutex named after the key in the session's namespace, and a
// named pipe of the session that only this user may open, where second launches knock.
class InstanceLock {
 public:
#ifdef _WIN32
  struct Held;
  explicit InstanceLock(std::unique_ptr<Held> held);
  InstanceLock(InstanceLock&&) noexcept;
  InstanceLock& operator=(InstanceLock&&) noexcept;
  ~InstanceLock();

  // Waits until a second launch has handed over a complete message: true; false once `close`
  // was called (from any thread), then at once every time.
  [[nodiscard]] bool awaitLaunch();
  void close();

 private:
  std::unique_ptr<Held> held_;
#else
  explicit InstanceLock(UniqueFd listener) : listener_(std::move(listener)) {}

  // Watched by the shell's main loop; readable when a second launch knocks.
  [[nodiscard]] int fd() const { return listener_.get(); }
  // Takes one pending announcement. True only for a complete message from a process of the same
  // user: anyone on the machine can connect to an abstract socket.
  [[nodiscard]] bool acceptLaunch() const;

 private:
  UniqueFd listener_;
#endif
};

// What became of a launch: the lock, or the news that it was handed to the running copy.
struct HandedOver {};
using Launch = std::variant<InstanceLock, HandedOver>;

// Takes the lock for `key`, or, when another copy of this user holds it, hands it our arguments
// and working folder.
[[nodiscard]] Result<Launch> claimInstance(std::string_view key, const std::vector<std::string>& arguments);

// What a second launch sends, on both systems: its working folder and arguments, one per line,
// then an end mark, so the receiver can tell a whole message from a cut one.
[[nodiscard]] std::string launchMessage(const std::vector<std::string>& arguments);
[[nodiscard]] bool wholeLaunchMessage(std::string_view message);
// Longer messages are not read to their end, so a hostile peer cannot fill the memory.
inline constexpr std::size_t kMaxLaunchMessage = 64 * 1024;

}  // namespace tamso
