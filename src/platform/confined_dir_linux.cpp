/*
 * Opens names relative to a folder descriptor while refusing those that lead outside it. openRead,
 * status and reach go through openConfined, which asks the kernel's openat2 and turns to a walk in
 * user space once the kernel reports that it lacks the call. Both ways give the same escape error.
 * confirm skips this resolution and relies on an entry that was found through it earlier. The
 * choice of resolver is shared by the whole process.
 */
#include "platform/confined_dir.hpp"

#include "platform/path_segments.hpp"
#include "platform/stat_linux.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <string>
#include <vector>

namespace tamso {
namespace {

constexpr int kMaxSymlinks = 40;
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

std::atomic<ConfinedDir::Resolver> gResolver{ConfinedDir::Resolver::kKernel};

std::unexpected<Error> escape() {
  return failSystem("outside folder", std::make_error_code(std::errc::cross_device_link));
}

std::deque<std::string> splitPath(std::string_view path) {
  std::deque<std::string> parts;
  for (std::string_view segment : pathSegments(path)) {
    if (!segment.empty()) parts.emplace_back(segment);
  }
  return parts;
}

// Resolution by the kernel: RESOLVE_BENEATH refuses every escape atomically.
int openBeneath(int dir, std::string_view name, int flags) {
  open_how how{};
  how.flags = static_cast<unsigned long long>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // An empty name means the folder itself. The copy also supplies the terminating null that a
  // string_view may lack.
  std::string path(name.empty() ? "." : name);
  return static_cast<int>(::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how));
}

// The same rule in user space for kernels without openat2: walk one name at a time with
// O_NOFOLLOW, expand relative links in place, and refuse any step above the folder.
Result<UniqueFd> openWalking(int root, std::string_view name, int flags) {
  std::deque<std::string> pending = splitPath(name);
  if (!name.empty() && name.front() == '/') return escape();
  // "page.html/" names a folder, as it does for the kernel: a file there is no folder.
  if (name.ends_with('/')) flags |= O_DIRECTORY;
  // Dropping the last descriptor is how ".." goes up, so the walk returns to the folder it came
  // through even if the one it leaves was moved meanwhile.
  std::vector<UniqueFd> stack;  // folders entered below the root
  int links = 0;
  auto current = [&] { return stack.empty() ? root : stack.back().get(); };
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      if (stack.empty()) return escape();
      stack.pop_back();
      continue;
    }
    // O_PATH with O_NOFOLLOW opens a link itself, so its type and its target are read from one and
    // the same entry.
    UniqueFd step(::openat(current(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!step) return failSystem("open failed", lastSystemError());
    struct stat info {};
    if (::fstat(step.get(), &info) != 0) return failSystem("stat failed", lastSystemError());
    if (S_ISLNK(info.st_mode)) {
      if (++links > kMaxSymlinks)
        return failSystem("open failed", std::make_error_code(std::errc::too_many_symbolic_link_levels));
      std::string target(PATH_MAX, '\0');
      ssize_t size = ::readlinkat(step.get(), "", target.data(), target.size());
      if (size < 0) return failSystem("readlink failed", lastSystemError());
      target.resize(static_cast<size_t>(size));
      if (target.empty() || target.front() == '/') return escape();
      // The link was not entered, so its target resolves from the folder that holds it: for "a/l"
      // with l pointing to "../b", "a" is left again and "b" is opened below the root.
      std::deque<std::string> expanded = splitPath(target);
      pending.insert(pending.begin(), expanded.begin(), expanded.end());
      continue;
    }
    if (pending.empty()) {
      // The handle in step only marks a path, so the entry is opened again with the caller's
      // flags; O_NOFOLLOW keeps a link put there since from being followed.
      UniqueFd file(::openat(current(), part.c_str(), flags | O_NOFOLLOW));
      if (!file) return failSystem("open failed", lastSystemError());
      return file;
    }
    if (!S_ISDIR(info.st_mode)) return failSystem("open failed", std::make_error_code(std::errc::not_a_directory));
    stack.emplace_back(::openat(current(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!stack.back()) return failSystem("open failed", lastSystemError());
  }
  // Reached when no name is left to open, as for an empty name, "." or "docs/..": the result is
  // the folder the walk stands in.
  UniqueFd self(::openat(current(), ".", flags));
  if (!self) return failSystem("open failed", lastSystemError());
  return self;
}

Result<UniqueFd> openConfined(int root, std::string_view name, int flags) {
  if (!name.empty() && name.front() == '/') return escape();
  if (gResolver.load() == ConfinedDir::Resolver::kKernel) {
    int fd = openBeneath(root, name, flags);
    if (fd >= 0) return UniqueFd(fd);
    if (errno == EXDEV) return escape();
    if (errno != ENOSYS) return failSystem("open failed", lastSystemError());
    // Remembered for the whole process, so later calls skip the system call that cannot succeed.
    gResolver = ConfinedDir::Resolver::kUserSpace;
  }
  return openWalking(root, name, flags);
}

}  // namespace

void ConfinedDir::forceResolver(Resolver resolver) { gResolver = resolver; }

Result<ConfinedDir> ConfinedDir::open(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return failSystem("open failed", lastSystemError());
  return ConfinedDir(std::move(fd));
}

Result<UniqueFd> ConfinedDir::openRead(std::string_view name) const {
  return openConfined(fd_.get(), name, kReadFlags);
}

Result<EntryInfo> ConfinedDir::status(std::string_view name) const {
  // O_PATH needs no read permission on the entry itself, so an unreadable file still has a status.
  auto handle = openConfined(fd_.get(), name, O_PATH | O_CLOEXEC);
  if (!handle) return std::unexpected(handle.error());
  return entryInfo(*handle);
}

Result<void> ConfinedDir::reach(std::string_view name) const {
  auto handle = openConfined(fd_.get(), name, O_PATH | O_CLOEXEC);
  if (!handle) return std::unexpected(handle.error());
  return {};
}

Result<EntryInfo> ConfinedDir::confirm(std::string_view name, const EntryInfo& known) const {
  struct stat now {};
  if (::fstatat(fd_.get(), std::string(name).c_str(), &now, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) != 0) {
    return failSystem("stat failed", lastSystemError());
  }
  EntryInfo info = describe(now);
  // A file replaced by renaming another over it has a different inode, so it fails here instead of
  // passing for the known one.
  if (info.device != known.device || info.inode != known.inode)
    return failSystem("changed", std::error_code(ESTALE, std::system_category()));
  return info;
}

bool ConfinedDir::confirms() { return true; }

}  // namespace tamso
