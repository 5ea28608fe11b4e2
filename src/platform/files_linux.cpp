/*
 * Implements file and folder access with POSIX calls, reporting most failures as a Result with the
 * system's reason. Opened files go out as a UniqueFd, while a folder walk keeps its DIR stream in
 * a Handle. Copies of a listing share that Handle, and so its read position; the stream closes
 * with the last copy. Sub-folders and removals go through the stream's descriptor, so they stay in
 * the opened folder even if its path is renamed meanwhile.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.hpp"
#include "platform/stat_linux.hpp"

namespace tamso {

namespace fs = std::filesystem;

namespace {

EntryKind kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKind::kFolder;
  if (S_ISREG(mode)) return EntryKind::kFile;
  if (S_ISLNK(mode)) return EntryKind::kLink;
  return EntryKind::kOther;
}

}  // namespace

// Keeps whole seconds only, so two changes within one second give the same `modified`.
EntryInfo describe(const struct stat& info) {
  return {kindOf(info.st_mode), static_cast<std::uint64_t>(info.st_size), info.st_mtim.tv_sec,
          static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

namespace {

Result<void> writeAll(int fd, std::string_view text, const fs::path& path) {
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    // A zero ends the loop too, which would otherwise spin without progress.
    if (written <= 0) return failSystem(path.string(), lastSystemError());
    // One write may take only part: of 10 bytes with 4 written, the next round offers the other 6.
    text.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

}  // namespace

Result<EntryInfo> entryInfo(const fs::path& path, Links links) {
  struct stat info {};
  int result = links == Links::kFollow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (result != 0) return failSystem(path.string(), lastSystemError());
  return describe(info);
}

Result<EntryInfo> entryInfo(const UniqueFd& handle) {
  struct stat info {};
  if (::fstat(handle.get(), &info) != 0) return failSystem("stat failed", lastSystemError());
  return describe(info);
}

Result<UniqueFd> openForReading(const fs::path& path, Links links) {
  // Without O_NONBLOCK, opening a pipe that has no writer would hang here. O_NOFOLLOW guards only
  // the last step; links earlier in the path are still followed.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (links == Links::kDoNotFollow ? O_NOFOLLOW : 0);
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return failSystem(path.string(), lastSystemError());
  return fd;
}

Result<size_t> readAt(const UniqueFd& file, std::span<char> into, std::uint64_t offset) {
  size_t filled = 0;
  while (filled < into.size()) {
    // pread leaves the handle's own position alone. For 10 bytes at offset 100, a first read of 4
    // is followed by one for 6 at 104.
    ssize_t got = ::pread(file.get(), into.data() + filled, into.size() - filled, static_cast<off_t>(offset + filled));
    if (got < 0 && errno == EINTR) continue;
    // An error after some bytes returns those bytes instead, so a short count does not prove the
    // end of the file.
    if (got < 0 && filled == 0) return failSystem("read failed", lastSystemError());
    if (got <= 0) break;
    filled += static_cast<size_t>(got);
  }
  return filled;
}

Result<void> writePrivateFile(const fs::path& path, std::string_view text, const std::optional<RunAccount>& owner) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  // The mode given to open counts only for a new file; fchmod also narrows an existing one, before
  // any text goes in.
  if (!fd || ::fchmod(fd.get(), 0600) != 0) return failSystem(path.string(), lastSystemError());
  if (owner && ::fchown(fd.get(), owner->uid, owner->gid) != 0) return failSystem(path.string(), lastSystemError());
  return writeAll(fd.get(), text, path);
}

Result<UniqueFd> createLog(const fs::path& path) {
  // With O_APPEND each write lands at the current end, so this handle and appendToLog do not
  // overwrite each other's text.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666));
  if (!fd) return failSystem(path.string(), lastSystemError());
  return fd;
}

void appendToLog(const fs::path& path, std::string_view text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (fd) (void)writeAll(fd.get(), text, path);
}

Result<bool> makePrivateFolder(const fs::path& path) {
  // Creating and testing are one step: of two callers racing for the same path, only one gets
  // true.
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  if (errno == EEXIST) return false;
  return failSystem(path.string(), lastSystemError());
}

// Owns the stream; a copy would close it twice, so copying is ruled out.
struct DirectoryListing::Handle {
  explicit Handle(DIR* open) : listing(open) {}
  ~Handle() { ::closedir(listing); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  DIR* listing;
};

namespace {

Result<DIR*> listingAt(int parent, const char* name, Links links) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (links == Links::kDoNotFollow ? O_NOFOLLOW : 0);
  int fd = ::openat(parent, name, flags);
  if (fd < 0) return failSystem(name, lastSystemError());
  // On success the stream takes over `fd`, and closedir closes both; only the failure path closes
  // it by hand.
  DIR* listing = ::fdopendir(fd);
  if (!listing) {
    // Saved first, because close may change errno.
    auto error = lastSystemError();
    ::close(fd);
    return failSystem(name, error);
  }
  return listing;
}

}  // namespace

Result<DirectoryListing> DirectoryListing::open(const fs::path& folder, Links links) {
  auto listing = listingAt(AT_FDCWD, folder.c_str(), links);
  if (!listing) return std::unexpected(listing.error());
  return DirectoryListing(std::make_shared<Handle>(*listing));
}

Result<DirectoryListing> DirectoryListing::openChild(const std::string& name, Links links) const {
  auto listing = listingAt(::dirfd(handle_->listing), name.c_str(), links);
  if (!listing) return std::unexpected(listing.error());
  return DirectoryListing(std::make_shared<Handle>(*listing));
}

std::optional<DirectoryEntry> DirectoryListing::next() {
  while (const dirent* entry = ::readdir(handle_->listing)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The listing usually tells the kind for free; some file systems leave it to a stat.
    EntryKind kind = entry->d_type == DT_DIR   ? EntryKind::kFolder
                     : entry->d_type == DT_REG ? EntryKind::kFile
                     : entry->d_type == DT_LNK ? EntryKind::kLink
                                               : EntryKind::kOther;
    // The link itself is examined, never its target. An entry that vanished meanwhile is still
    // returned, as kOther.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      kind = ::fstatat(::dirfd(handle_->listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 ? kindOf(info.st_mode)
                                                                                                  : EntryKind::kOther;
    }
    // The name is copied because the next readdir may overwrite the entry's buffer.
    return DirectoryEntry{std::string(name), kind};
  }
  return std::nullopt;
}

// With flags 0 a folder is refused and a link is removed itself; a failure goes unreported.
void DirectoryListing::removeFile(const std::string& name) const {
  ::unlinkat(::dirfd(handle_->listing), name.c_str(), 0);
}

}  // namespace tamso
