#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/accounts.hpp"
#include "platform/error.hpp"
#include "platform/unique_fd.hpp"

namespace tamso {

enum class EntryKind { kFolder, kFile, kLink, kOther };

// What the system knows of a file, a folder or another entry.
struct EntryInfo {
  EntryKind kind = EntryKind::kOther;
  std::uint64_t size = 0;
  std::time_t modified = 0;
  // With `inode`, the entry's identity: a folder made anew at the same path has another.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  [[nodiscard]] bool folder() const { return kind == EntryKind::kFolder; }
  [[nodiscard]] bool file() const { return kind == EntryKind::kFile; }
};

// Whether a symbolic link as the last step of a path is followed.
enum class Links { kFollow, kDoNotFollow };

[[nodiscard]] Result<EntryInfo> entryInfo(const std::filesystem::path& path, Links links = Links::kFollow);
// The entry behind an open handle.
[[nodiscard]] Result<EntryInfo> entryInfo(const UniqueFd& handle);
[[nodiscard]] bool existsAt(const std::filesystem::path& path);

// Opens a file for reading; pipes and devices open without blocking, so callers check the kind.
[[nodiscard]] Result<UniqueFd> openForReading(const std::filesystem::path& path, Links links = Links::kFollow);
// Reads into `into` from `offset` until it is full or the file ends; the bytes read.
[[nodiscard]] Result<size_t> readAt(const UniqueFd& file, std::span<char> into, std::uint64_t offset);

// Creates `path`, or empties it, with owner-only permissions (also when it existed), owned by
// `owner` when given, and writes `text` into it.
[[nodiscard]] Result<void> writePrivateFile(const std::filesystem::path& path, std::string_view text,
                                            const std::optional<RunAccount>& owner = {});
// Opens `path` for appending, creating it empty (or emptying it) with permissions for everyone
// to read and write, as a log that another account may write through the handle.
[[nodiscard]] Result<UniqueFd> createLog(const std::filesystem::path& path);
// Appends `text` to the log at `path`, if it exists.
void appendToLog(const std::filesystem::path& path, std::string_view text);
// Makes the new folder `path` with owner-only permissions; false when something is there already.
[[nodiscard]] Result<bool> makePrivateFolder(const std::filesystem::path& path);

struct DirectoryEntry {
  std::string name;
  EntryKind kind;  // of the entry itself: a link is a link
};

// A folder's entries one after another in the system's order, "." and ".." left out. A walk
// opens sub-folders relative to their parent's listing, so the path above is not looked up again.
class DirectoryListing {
 public:
  [[nodiscard]] static Result<DirectoryListing> open(const std::filesystem::path& folder, Links links = Links::kFollow);
  // The sub-folder `name`; a link there is refused with `Links::kDoNotFollow`.
  [[nodiscard]] Result<DirectoryListing> openChild(const std::string& name, Links links) const;
  // The next entry; none at the end (or when the listing fails part way).
  [[nodiscard]] std::optional<DirectoryEntry> next();
  // Removes the file `name` of this folder.
  void removeFile(const std::string& name) const;

 private:
  struct Handle;
  explicit DirectoryListing(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<Handle> handle_;
};

// Every entry of `folder` in byte order of the names.
[[nodiscard]] Result<std::vector<DirectoryEntry>> sortedEntries(const std::filesystem::path& folder);

}  // namespace tamso
