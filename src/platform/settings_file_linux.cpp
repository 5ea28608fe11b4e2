#include "platform/settings_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

#include "platform/files.hpp"
#include "platform/unique_fd.hpp"

namespace tamso {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTemporaryPrefix = "settings-";
// The prefix earlier versions gave their temporaries, which a killed save may have left.
constexpr std::string_view kEarlierTemporaryPrefix = "language-";
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr int kNameAttempts = 100;

// Creates `folder` and its missing parents with mode 0700; folders that exist keep their mode.
Result<void> makeFolders(const fs::path& folder) {
  fs::path partial;
  for (const fs::path& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return failSystem("settings folder", lastSystemError());
  }
  auto info = entryInfo(folder);
  if (!info) return failSystem("settings folder", info.error().cause);
  if (!info->folder()) return failSystem("settings folder", std::make_error_code(std::errc::not_a_directory));
  return {};
}

std::string temporaryName(const fs::path& folder) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::string name = std::string(kTemporaryPrefix) + std::to_string(random()) + std::string(kTemporarySuffix);
  return (folder / name).string();
}

// Removes temporaries that a process killed between naming and renaming left behind. Saves
// into one folder are serialised by their callers, so none of these belongs to a live save.
void sweepTemporaries(const fs::path& folder) {
  auto listing = DirectoryListing::open(folder);
  if (!listing) return;
  while (auto entry = listing->next()) {
    bool temporary = entry->name.starts_with(kTemporaryPrefix) || entry->name.starts_with(kEarlierTemporaryPrefix);
    if (temporary && entry->name.ends_with(kTemporarySuffix)) {
      listing->removeFile(entry->name);
    }
  }
}

// A new, empty temporary file under a fresh "settings-*.tmp" name.
Result<UniqueFd> createNamed(const fs::path& folder, std::string& name) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    name = temporaryName(folder);
    UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd) return fd;
    if (errno != EEXIST) break;
  }
  name.clear();
  return failSystem("settings create", lastSystemError());
}

// Gives a nameless (O_TMPFILE) file its "settings-*.tmp" name once its content is on disk.
Result<void> linkNamed(int fd, const fs::path& folder, std::string& name) {
  std::string source = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    name = temporaryName(folder);
    if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
    if (errno != EEXIST) break;
  }
  name.clear();
  return failSystem("settings create", lastSystemError());
}

Result<void> writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return failSystem("settings write", lastSystemError());
    data.remove_prefix(static_cast<size_t>(written));
  }
  if (::fsync(fd) != 0) return failSystem("settings flush", lastSystemError());
  return {};
}

// Writes `data` to a temporary file in `folder`, flushed and closed, and names it in `name`.
// Where the file system allows, the file stays nameless until it is complete, so a process
// killed while writing leaves nothing behind.
Result<void> writeTemporary(const fs::path& folder, std::string_view data, std::string& name) {
  UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  bool nameless = fd.valid();
  if (!nameless) {
    auto created = createNamed(folder, name);
    if (!created) return std::unexpected(created.error());
    fd = std::move(*created);
  }
  auto result = writeAll(fd.get(), data);
  if (result && nameless) result = linkNamed(fd.get(), folder, name);
  if (::close(fd.release()) != 0 && result) result = failSystem("settings close", lastSystemError());
  return result;
}

}  // namespace

Result<void> savePreferences(const fs::path& path, std::string_view data) {
  if (path.empty()) return failSystem("settings path unavailable", {});
  fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  if (auto made = makeFolders(folder); !made) return made;
  sweepTemporaries(folder);
  std::string temporary;
  auto result = writeTemporary(folder, data, temporary);
  if (result && ::rename(temporary.c_str(), path.c_str()) != 0)
    result = failSystem("settings rename", lastSystemError());
  if (!result && !temporary.empty()) ::unlink(temporary.c_str());
  return result;
}

}  // namespace tamso
