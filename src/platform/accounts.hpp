#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamso {

// A user account a run time can run under.
struct RunAccount {
  std::string user;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;              // the account's primary group
  std::vector<std::uint32_t> groups;  // every group it is in, the primary one included
  std::filesystem::path home;
};

// Whether this process may act as any account (root on Linux).
[[nodiscard]] bool runningPrivileged();

[[nodiscard]] std::optional<RunAccount> accountById(std::uint32_t uid);
[[nodiscard]] std::optional<RunAccount> accountByName(std::string_view user);

// The account that owns `path`; none when it cannot be read.
[[nodiscard]] std::optional<std::uint32_t> ownerOf(const std::filesystem::path& path);

// Whether `account` may pass through `folder` and every folder above it, by their permission
// bits: enough to decide where to put a folder it must use. What the account can really do is
// checked as that account before its program starts (`ProcessCommand::readable`, `writable`).
[[nodiscard]] bool canReach(const std::filesystem::path& folder, const RunAccount& account);

// Hands `path` to `account`. False, with errno set, when it could not.
[[nodiscard]] bool giveTo(const std::filesystem::path& path, const RunAccount& account);

}  // namespace tamso
