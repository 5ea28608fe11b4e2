#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.hpp"
#include "platform/unique_fd.hpp"

namespace tamso {

// The one running copy's end of the single-instance lock: an abstract UNIX socket named after
// the product's key and the user id. Abstract sockets vanish with their process, so a copy that
// crashed never leaves a stale lock behind, and none of this needs a session bus.
class InstanceLock {
 public:
  explicit InstanceLock(UniqueFd listener) : listener_(std::move(listener)) {}

  // Watched by the shell's main loop; readable when a second launch knocks.
  [[nodiscard]] int fd() const { return listener_.get(); }
  // Takes one pending announcement. True only for a complete message from a process of the same
  // user: anyone on the machine can connect to an abstract socket.
  [[nodiscard]] bool acceptLaunch() const;

 private:
  UniqueFd listener_;
};

// What became of a launch: the lock, or the news that it was handed to the running copy.
struct HandedOver {};
using Launch = std::variant<InstanceLock, HandedOver>;

// Takes the lock for `key`, or, when another copy of this user holds it, hands it our arguments
// and working folder.
[[nodiscard]] Result<Launch> claimInstance(std::string_view key, const std::vector<std::string>& arguments);

}  // namespace tamso
