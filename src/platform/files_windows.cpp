#include <algorithm>

#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/windows_api.hpp"

namespace tamso {

namespace fs = std::filesystem;

namespace {

// Seconds between the epochs of FILETIME (1601) and time_t (1970), in FILETIME's 100 ns steps.
constexpr std::uint64_t kUnixEpoch = 116444736000000000ULL;
constexpr std::uint64_t kTicksPerSecond = 10000000ULL;

std::uint64_t joined(DWORD high, DWORD low) { return (std::uint64_t{high} << 32) | low; }

// Symbolic links and junctions are what Linux calls links; other reparse points (cloud files,
// deduplicated files) are the files they stand for.
bool linkTag(DWORD tag) { return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT; }

EntryKind kindOf(DWORD attributes, DWORD reparseTag) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && linkTag(reparseTag)) return EntryKind::kLink;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryKind::kFolder;
  return EntryKind::kFile;
}

Result<EntryInfo> describe(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(handle, &info) == 0) return failSystem("stat failed", lastWindowsError());
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    ::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag);
  EntryKind kind = kindOf(info.dwFileAttributes, tag.ReparseTag);
  // Pipes and devices have no file information; anything else that is not on a disk is other.
  if (kind == EntryKind::kFile && ::GetFileType(handle) != FILE_TYPE_DISK) kind = EntryKind::kOther;
  std::uint64_t written = joined(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime);
  return EntryInfo{kind, joined(info.nFileSizeHigh, info.nFileSizeLow),
                   static_cast<std::time_t>(written > kUnixEpoch ? (written - kUnixEpoch) / kTicksPerSecond : 0),
                   info.dwVolumeSerialNumber, joined(info.nFileIndexHigh, info.nFileIndexLow)};
}

// Opens `path` with `access`; folders open too (backup semantics), and with
// `Links::kDoNotFollow` a link is opened itself instead of what it leads to.
HANDLE openHandle(const fs::path& path, DWORD access, DWORD disposition, Links links) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (links == Links::kDoNotFollow ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  return ::CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition, flags, nullptr);
}

// `handle` as a descriptor; one that did not open fails with the system's reason.
Result<UniqueFd> adopt(HANDLE handle, int flags, const fs::path& path) {
  if (handle == INVALID_HANDLE_VALUE) return failSystem(pathText(path), lastWindowsError());
  return adoptHandle(handle, pathText(path), flags);
}

Result<void> writeAll(HANDLE file, std::string_view text, const fs::path& path) {
  while (!text.empty()) {
    DWORD written = 0;
    auto piece = static_cast<DWORD>(std::min<size_t>(text.size(), 1 << 20));
    if (::WriteFile(file, text.data(), piece, &written, nullptr) == 0 || written == 0)
      return failSystem(pathText(path), lastWindowsError());
    text.remove_prefix(written);
  }
  return {};
}

}  // namespace

Result<EntryInfo> entryInfo(const fs::path& path, Links links) {
  HANDLE handle = openHandle(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, links);
  if (handle == INVALID_HANDLE_VALUE) return failSystem(pathText(path), lastWindowsError());
  auto info = describe(handle);
  ::CloseHandle(handle);
  return info;
}

Result<EntryInfo> entryInfo(const UniqueFd& handle) { return describe(handleOf(handle)); }

Result<UniqueFd> openForReading(const fs::path& path, Links links) {
  return adopt(openHandle(path, GENERIC_READ, OPEN_EXISTING, links), _O_RDONLY, path);
}

Result<size_t> readAt(const UniqueFd& file, std::span<char> into, std::uint64_t offset) {
  size_t filled = 0;
  while (filled < into.size()) {
    OVERLAPPED at{};
    std::uint64_t position = offset + filled;
    at.Offset = static_cast<DWORD>(position);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    DWORD got = 0;
    auto piece = static_cast<DWORD>(std::min<size_t>(into.size() - filled, 1 << 20));
    if (::ReadFile(handleOf(file), into.data() + filled, piece, &got, &at) == 0) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      if (filled == 0) return failSystem("read failed", lastWindowsError());
      break;
    }
    if (got == 0) break;
    filled += got;
  }
  return filled;
}

// Files made in the user's data folder inherit its owner-only access; run times run under the
// user's own account, so `owner` has nothing to change.
Result<void> writePrivateFile(const fs::path& path, std::string_view text, const std::optional<RunAccount>&) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return failSystem(pathText(path), lastWindowsError());
  auto written = writeAll(file, text, path);
  ::CloseHandle(file);
  return written;
}

Result<UniqueFd> createLog(const fs::path& path) {
  return adopt(
      ::CreateFileW(path.c_str(), FILE_APPEND_DATA, kShareAll, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr),
      _O_WRONLY | _O_APPEND, path);
}

void appendToLog(const fs::path& path, std::string_view text) {
  HANDLE file = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  (void)writeAll(file, text, path);
  ::CloseHandle(file);
}

Result<bool> makePrivateFolder(const fs::path& path) {
  if (::CreateDirectoryW(path.c_str(), nullptr) != 0) return true;
  if (::GetLastError() == ERROR_ALREADY_EXISTS) return false;
  return failSystem(pathText(path), lastWindowsError());
}

// Windows lists a folder by its path; the listing keeps the path for its children.
struct DirectoryListing::Handle {
  Handle(fs::path folder, HANDLE search, const WIN32_FIND_DATAW& first)
      : folder(std::move(folder)), search(search), pending(first), hasPending(search != INVALID_HANDLE_VALUE) {}
  ~Handle() {
    if (search != INVALID_HANDLE_VALUE) ::FindClose(search);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  fs::path folder;
  HANDLE search;
  WIN32_FIND_DATAW pending;
  bool hasPending;
};

Result<DirectoryListing> DirectoryListing::open(const fs::path& folder, Links links) {
  auto info = entryInfo(folder, links);
  if (!info) return std::unexpected(info.error());
  if (!info->folder()) return failSystem(pathText(folder), std::make_error_code(std::errc::not_a_directory));
  WIN32_FIND_DATAW first{};
  HANDLE search = ::FindFirstFileExW((folder / L"*").c_str(), FindExInfoBasic, &first, FindExSearchNameMatch, nullptr,
                                     FIND_FIRST_EX_LARGE_FETCH);
  // An empty folder still lists "." and "..": no entry at all means it could not be read.
  if (search == INVALID_HANDLE_VALUE) return failSystem(pathText(folder), lastWindowsError());
  return DirectoryListing(std::make_shared<Handle>(folder, search, first));
}

Result<DirectoryListing> DirectoryListing::openChild(const std::string& name, Links links) const {
  return open(handle_->folder / textPath(name), links);
}

std::optional<DirectoryEntry> DirectoryListing::next() {
  Handle& listing = *handle_;
  while (listing.hasPending) {
    WIN32_FIND_DATAW found = listing.pending;
    listing.hasPending = ::FindNextFileW(listing.search, &listing.pending) != 0;
    std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    return DirectoryEntry{narrowText(name), kindOf(found.dwFileAttributes, found.dwReserved0)};
  }
  return std::nullopt;
}

void DirectoryListing::removeFile(const std::string& name) const {
  ::DeleteFileW((handle_->folder / textPath(name)).c_str());
}

}  // namespace tamso
