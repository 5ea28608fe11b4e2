#include <algorithm>
#include <array>
#include <vector>

#include "platform/confined_dir.hpp"
#include "platform/path_segments.hpp"
#include "platform/text.hpp"
#include "platform/windows_api.hpp"

namespace tamso {

namespace {

std::unexpected<Error> escape() {
  return failSystem("outside folder", std::make_error_code(std::errc::cross_device_link));
}

// Names that Windows would read as something else than a file of the folder: device names
// ("nul", "COM1.txt"), which open the device from any folder; a segment that ends in a dot or a
// space, which Windows strips ("page.php." would open "page.php" past its name's rules); and a
// colon (a drive or an alternate data stream, "page.html::$DATA").
bool foreignSegment(std::string_view segment) {
  if (segment.ends_with('.') && segment != "." && segment != "..") return true;
  if (segment.ends_with(' ') || segment.find(':') != std::string_view::npos) return true;
  std::string_view stem = trimmed(segment.substr(0, segment.find('.')), " ");
  static constexpr std::array<std::string_view, 4> kDevices = {"con", "prn", "aux", "nul"};
  if (std::ranges::any_of(kDevices, [&](std::string_view device) { return equalsIgnoringCase(stem, device); }))
    return true;
  // COM1 to COM9 and LPT1 to LPT9, and their superscript forms ¹ ² ³.
  bool port = startsWithIgnoringCase(stem, "com") || startsWithIgnoringCase(stem, "lpt");
  std::string_view number = port ? stem.substr(3) : std::string_view();
  return port && ((number.size() == 1 && number[0] >= '1' && number[0] <= '9') || number == "\xC2\xB9" ||
                  number == "\xC2\xB2" || number == "\xC2\xB3");
}

// `name` as a path below the folder ("a\\b"), with "." and ".." worked out; none when it would
// leave the folder or names something that is not a file of it. A backslash separates on
// Windows, so it is refused like any absolute or drive form.
std::optional<std::wstring> belowFolder(std::string_view name) {
  if (name.starts_with('/') || name.find('\\') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> kept;
  for (std::string_view segment : pathSegments(name)) {
    if (segment.empty() || segment == ".") continue;
    if (foreignSegment(segment)) return std::nullopt;
    if (segment != "..") {
      kept.push_back(segment);
    } else if (kept.empty()) {
      return std::nullopt;
    } else {
      kept.pop_back();
    }
  }
  std::wstring below;
  for (std::string_view segment : kept) below += L"\\" + wideText(segment);
  return below;
}

// The folder or file behind `handle` as the system resolved it, links and junctions followed,
// in the "\\?\C:\..." form.
std::wstring finalPath(HANDLE handle) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = ::GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                               FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return {};
    if (length < path.size()) return path.substr(0, length);
    path.resize(length);
  }
}

std::error_code openFailure() {
  DWORD error = ::GetLastError();
  // A missing folder on the way is as missing as the file.
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
    return std::make_error_code(std::errc::no_such_file_or_directory);
  return lastWindowsError();
}

// Opens `name` below the folder of `root` with `access`, following links, and then makes sure
// that what was opened is inside: a link or junction that leads out is refused after the fact,
// from the opened handle itself, so nothing can be swapped in between.
Result<UniqueFd> openConfined(const UniqueFd& root, std::string_view name, DWORD access) {
  auto below = belowFolder(name);
  if (!below) return escape();
  std::wstring rootPath = finalPath(handleOf(root));
  if (rootPath.empty()) return failSystem("open failed", lastWindowsError());
  // A drive's root ("\\?\D:\", a site on a USB stick) ends in the separator that begins a name below.
  std::wstring_view base(rootPath);
  if (base.ends_with(L'\\')) base.remove_suffix(1);
  // The "\\?\" form is taken as it is: no device names, no stripped dots.
  std::wstring path = below->empty() ? rootPath : std::wstring(base) + *below;
  HANDLE handle =
      ::CreateFileW(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return failSystem("open failed", openFailure());
  std::wstring opened = finalPath(handle);
  bool inside =
      opened == rootPath || (opened.starts_with(base) && opened.size() > base.size() && opened[base.size()] == L'\\');
  // A short (8.3) alias, which Windows makes for long names and which always holds a "~"
  // ("_ENV~3EE" opens ".env"), names a file by what is not its own name, past the callers' rules
  // on names: what opened must carry the name asked for. (A name with a "~" reached through a
  // link inside the folder is refused as well; the two cannot be told apart from the handle.)
  bool alias = below->find(L'~') != std::wstring::npos &&
               ::CompareStringOrdinal(opened.c_str(), -1, path.c_str(), -1, TRUE) != CSTR_EQUAL;
  if (!inside || alias) {
    ::CloseHandle(handle);
    return escape();
  }
  // "page.html/" names a folder, as on Linux; Windows drops the final separator and would open the
  // file (whose page would then find its relative links below "page.html/").
  BY_HANDLE_FILE_INFORMATION info{};
  if (name.ends_with('/') &&
      (!::GetFileInformationByHandle(handle, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)) {
    ::CloseHandle(handle);
    return failSystem("open failed", std::make_error_code(std::errc::not_a_directory));
  }
  return adoptHandle(handle, "open failed");
}

}  // namespace

// Windows resolves names one way only; the choice exists for Linux kernels without openat2.
void ConfinedDir::forceResolver(Resolver) {}

Result<ConfinedDir> ConfinedDir::open(const std::filesystem::path& folder) {
  auto info = entryInfo(folder);
  if (!info) return std::unexpected(info.error());
  if (!info->folder()) return failSystem("open failed", std::make_error_code(std::errc::not_a_directory));
  auto handle = openForReading(folder);
  if (!handle) return std::unexpected(handle.error());
  return ConfinedDir(std::move(*handle));
}

Result<UniqueFd> ConfinedDir::openRead(std::string_view name) const { return openConfined(fd_, name, GENERIC_READ); }

Result<EntryInfo> ConfinedDir::status(std::string_view name) const {
  auto handle = openConfined(fd_, name, FILE_READ_ATTRIBUTES);
  if (!handle) return std::unexpected(handle.error());
  return entryInfo(*handle);
}

Result<void> ConfinedDir::reach(std::string_view name) const {
  auto handle = openConfined(fd_, name, FILE_READ_ATTRIBUTES);
  if (!handle) return std::unexpected(handle.error());
  return {};
}

// Windows tells a file's identity only through an open handle, which is the cost to be saved.
Result<EntryInfo> ConfinedDir::confirm(std::string_view, const EntryInfo&) const {
  return failSystem("confirm", std::make_error_code(std::errc::function_not_supported));
}

bool ConfinedDir::confirms() { return false; }

}  // namespace tamso
