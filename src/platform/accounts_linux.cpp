/*
 * Answers account questions from the system's user and group databases, and judges folder access
 * from permission bits. Both account lookups go through accountOf, which copies the passwd entry
 * because the C library may reuse its storage on a later call.
 */
#include "platform/accounts.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace tamso {
namespace {

std::vector<gid_t> groupsOf(const passwd& user) {
  std::vector<gid_t> groups(64);
  int count = static_cast<int>(groups.size());
  // A negative result means the 64 slots were too few; count then holds the number needed for the
  // second call.
  if (::getgrouplist(user.pw_name, user.pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
    ::getgrouplist(user.pw_name, user.pw_gid, groups.data(), &count);
  }
  groups.resize(static_cast<size_t>(std::max(count, 0)));
  return groups;
}

std::optional<RunAccount> accountOf(const passwd* user) {
  if (user == nullptr) return std::nullopt;
  return RunAccount{
      .user = user->pw_name, .uid = user->pw_uid, .gid = user->pw_gid, .groups = groupsOf(*user), .home = user->pw_dir};
}

}  // namespace

bool runningPrivileged() { return ::geteuid() == 0; }

std::optional<RunAccount> accountById(std::uint32_t uid) { return accountOf(::getpwuid(uid)); }

std::optional<RunAccount> accountByName(std::string_view user) {
  return accountOf(::getpwnam(std::string(user).c_str()));
}

std::optional<std::uint32_t> ownerOf(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return info.st_uid;
}

bool canReach(const std::filesystem::path& folder, const RunAccount& account) {
  if (account.uid == 0) return true;
  const std::vector<std::uint32_t>& groups = account.groups;
  for (std::filesystem::path step = folder;; step = step.parent_path()) {
    struct stat info {};
    if (::stat(step.c_str(), &info) != 0) return false;
    // Exactly one class of bits applies: in a folder of mode 0705 a group member who is not the
    // owner is refused, although others may pass.
    mode_t search = S_IXOTH;
    if (info.st_uid == account.uid) {
      search = S_IXUSR;
    } else if (std::ranges::find(groups, info.st_gid) != groups.end()) {
      search = S_IXGRP;
    }
    if ((info.st_mode & search) == 0) return false;
    // The root is its own parent, which ends the climb. A relative folder climbs to an empty path
    // instead, where stat fails and the answer is false.
    if (step == step.parent_path()) return true;
  }
}

bool giveTo(const std::filesystem::path& path, const RunAccount& account) {
  return ::chown(path.c_str(), account.uid, account.gid) == 0;
}

}  // namespace tamso
