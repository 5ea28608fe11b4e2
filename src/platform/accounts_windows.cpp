#include <cerrno>

#include "platform/accounts.hpp"

namespace tamso {

// Accounts do not apply on Windows: run times run as the user, with the application's own
// access, and the application never runs as an administrator to start them as someone else (that
// would take their passwords). So no account is ever found, and none is ever needed.

bool runningPrivileged() { return false; }

std::optional<RunAccount> accountById(std::uint32_t /*uid*/) { return std::nullopt; }

std::optional<RunAccount> accountByName(std::string_view /*user*/) { return std::nullopt; }

std::optional<std::uint32_t> ownerOf(const std::filesystem::path& /*path*/) { return std::nullopt; }

bool canReach(const std::filesystem::path& /*folder*/, const RunAccount& /*account*/) { return false; }

bool giveTo(const std::filesystem::path& /*path*/, const RunAccount& /*account*/) {
  errno = ENOSYS;
  return false;
}

}  // namespace tamso
