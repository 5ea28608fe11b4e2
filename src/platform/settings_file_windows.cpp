/*
 * Saves settings by writing a complete new file beside the target and moving it over the old one,
 * so a failure before the move leaves the old content in place. A save makes the folder, clears
 * leftovers, writes the temporary and then renames it. The sweep has to precede the write, because
 * it deletes by name pattern and would take the new temporary as well.
 */
#include <random>
#include <string>

#include "platform/settings_file.hpp"
#include "platform/windows_api.hpp"

namespace tamso {

namespace fs = std::filesystem;

namespace {

constexpr std::wstring_view kTemporaryPrefix = L"settings-";
constexpr std::wstring_view kTemporarySuffix = L".tmp";
constexpr int kNameAttempts = 100;

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { close(); }
  [[nodiscard]] HANDLE get() const { return handle_; }
  [[nodiscard]] bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  // The member is emptied before the handle is closed, so a later call, such as the destructor's,
  // does nothing and returns true.
  bool close() { return !valid() || ::CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE)) != 0; }

 private:
  HANDLE handle_;
};

// Removes temporaries that a process killed between creating and renaming left behind. Saves
// into one folder are serialised by their callers, so none of these belongs to a live save.
void sweepTemporaries(const fs::path& folder) {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) {
    std::wstring name = entry.path().filename().native();
    if (name.starts_with(kTemporaryPrefix) && name.ends_with(kTemporarySuffix)) fs::remove(entry.path(), ignored);
  }
}

// Writes `data` to a new temporary file in `folder`, flushed to the disk and closed.
Result<fs::path> writeTemporary(const fs::path& folder, std::string_view data) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    fs::path name =
        folder / (std::wstring(kTemporaryPrefix) + std::to_wstring(random()) + std::wstring(kTemporarySuffix));
    // CREATE_NEW refuses a name that exists, so no other file is overwritten; the loop then draws
    // another number. Share mode 0 keeps others from opening the file while it is written.
    Handle file(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
      if (::GetLastError() == ERROR_FILE_EXISTS) continue;
      return failSystem("settings create", lastWindowsError());
    }
    std::string_view left = data;
    while (!left.empty()) {
      DWORD written = 0;
      // A DWORD cannot hold every size_t, so one call takes at most 1 MiB: 2.5 MiB goes as 1, 1
      // and 0.5 when each write is complete.
      auto piece = static_cast<DWORD>(std::min<size_t>(left.size(), 1 << 20));
      if (::WriteFile(file.get(), left.data(), piece, &written, nullptr) == 0) break;
      left.remove_prefix(written);
    }
    bool complete = left.empty() && ::FlushFileBuffers(file.get()) != 0;
    // Taken before the close and the delete, either of which may replace the thread's last error.
    std::error_code why = lastWindowsError();
    // The close stands first so that && cannot skip it: with share mode 0, the file can be neither
    // renamed nor deleted while open.
    complete = file.close() && complete;
    if (complete) return name;
    ::DeleteFileW(name.c_str());
    return failSystem("settings write", why);
  }
  return failSystem("settings create", std::make_error_code(std::errc::file_exists));
}

}  // namespace

Result<void> savePreferences(const fs::path& path, std::string_view data) {
  if (path.empty()) return failSystem("settings path unavailable", {});
  fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  std::error_code made;
  fs::create_directories(folder, made);
  if (made) return failSystem("settings folder", made);
  sweepTemporaries(folder);
  auto temporary = writeTemporary(folder, data);
  if (!temporary) return std::unexpected(temporary.error());
  // Write-through: the rename itself reaches the disk before the call returns.
  if (::MoveFileExW(temporary->c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
    std::error_code why = lastWindowsError();
    ::DeleteFileW(temporary->c_str());
    return failSystem("settings rename", why);
  }
  return {};
}

}  // namespace tamso
