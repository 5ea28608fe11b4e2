#include <array>
#include <atomic>
#include <iterator>
#include <optional>
#include <thread>

#include "platform/burst_folder.hpp"
#include "platform/file_watcher.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "platform/windows_api.hpp"

namespace tamso {
namespace {

namespace fs = std::filesystem;

// What a save or a build does to a folder's entries. Size and write-time changes keep a burst
// open while a large file is still being written, so the change is reported once it is complete.
constexpr DWORD kChanges = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_SIZE |
                           FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_CREATION;
// The completion key that tells the watcher's thread to stop; each watch's key is its index + 1.
constexpr ULONG_PTR kStopKey = 0;
// Larger buffers are refused for folders on other machines (the limit of the network protocol).
constexpr DWORD kBufferBytes = 64 * 1024;

// ReadDirectoryChangesW: one watch covers a folder's whole tree, so a watch is needed per place
// rather than per folder, and folders made later are covered already. A single file is watched
// through its folder (editors replace a file by renaming a new one over it, which a watch on the
// file itself would not survive), keeping only the changes that name it. The watches complete
// on one port, which the watcher's thread waits on.
class DirectoryWatcher final : public FileWatcher {
 public:
  DirectoryWatcher(UniqueHandle port, FolderFilter skipFolder, Listener listener)
      : port_(std::move(port)), skipFolder_(std::move(skipFolder)), burst_(std::move(listener)) {}
  ~DirectoryWatcher() override {
    ::PostQueuedCompletionStatus(port_.get(), 0, kStopKey, nullptr);
    if (thread_.joinable()) thread_.join();
  }

  void add(const fs::path& place) {
    std::error_code error;
    if (fs::is_directory(place, error)) {
      addWatch(place, std::nullopt);
    } else {
      addWatch(place.parent_path(), place);
    }
  }
  void start() {
    thread_ = std::thread([this] { run(); });
  }

 private:
  struct Watch {
    fs::path folder;
    std::optional<fs::path> onlyFile;  // a watched file, as the caller named it
    UniqueHandle handle;
    OVERLAPPED overlapped{};
    alignas(DWORD) std::array<std::byte, kBufferBytes> buffer{};
    bool pending = false;
  };

  void addWatch(const fs::path& folder, std::optional<fs::path> onlyFile) {
    if (watches_.size() >= kWatchLimit) {
      incomplete_ = true;
      return;
    }
    HANDLE opened = ::CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    // A folder gone meanwhile or closed to us has nothing to miss.
    if (opened == INVALID_HANDLE_VALUE) return;
    auto watch = std::make_unique<Watch>();
    watch->folder = folder;
    watch->onlyFile = std::move(onlyFile);
    watch->handle.reset(opened);
    const ULONG_PTR key = watches_.size() + 1;
    if (::CreateIoCompletionPort(opened, port_.get(), key, 0) == nullptr || !arm(*watch)) return;
    watches_.push_back(std::move(watch));
    watchCount_ = watches_.size();
  }

  bool arm(Watch& watch) {
    watch.overlapped = OVERLAPPED{};
    watch.pending =
        ::ReadDirectoryChangesW(watch.handle.get(), watch.buffer.data(), kBufferBytes, watch.onlyFile ? FALSE : TRUE,
                                kChanges, nullptr, &watch.overlapped, nullptr) != FALSE;
    return watch.pending;
  }

  void run() {
    while (true) {
      auto wait = burst_.wait();
      DWORD bytes = 0;
      ULONG_PTR key = kStopKey;
      OVERLAPPED* overlapped = nullptr;
      BOOL got = ::GetQueuedCompletionStatus(port_.get(), &bytes, &key, &overlapped,
                                             wait ? static_cast<DWORD>(wait->count()) : INFINITE);
      // No read's end: told to stop or the port failed, unless the wait for a burst ran out.
      if (overlapped == nullptr && (got != FALSE || ::GetLastError() != WAIT_TIMEOUT)) break;
      if (overlapped != nullptr && taken(*watches_[key - 1], got != FALSE, bytes)) burst_.touch();
      burst_.reportIfDue();
    }
    stopWatches();
  }

  // A watch's read has completed: takes what it says and watches on. Whether any of it was a
  // change worth reporting.
  bool taken(Watch& watch, bool succeeded, DWORD bytes) {
    watch.pending = false;
    if (!succeeded && ::GetLastError() != ERROR_NOTIFY_ENUM_DIR) {
      // The folder went away or closed to us: its watch ends, as an emptied inotify watch does.
      watch.handle.reset();
      watchCount_ = watchCount_ - 1;
      return false;
    }
    bool changed = false;
    if (bytes == 0) {
      // More changed than the buffer held: any file may have.
      burst_.addEverything();
      changed = true;
    } else {
      changed = takeRecords(watch);
    }
    if (!arm(watch)) {
      watch.handle.reset();
      watchCount_ = watchCount_ - 1;
    }
    return changed;
  }

  bool takeRecords(const Watch& watch) {
    bool changed = false;
    for (size_t at = 0;;) {
      const auto* record = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(watch.buffer.data() + at);
      std::wstring_view name(record->FileName, record->FileNameLength / sizeof(wchar_t));
      changed = take(watch, fs::path(name), record->Action) || changed;
      if (record->NextEntryOffset == 0) return changed;
      at += record->NextEntryOffset;
    }
  }

  bool take(const Watch& watch, const fs::path& relative, DWORD action) {
    if (watch.onlyFile) {
      if (::CompareStringOrdinal(relative.c_str(), -1, watch.onlyFile->filename().c_str(), -1, TRUE) != CSTR_EQUAL)
        return false;
      return note(*watch.onlyFile);
    }
    fs::path path = watch.folder / relative;
    std::error_code error;
    const bool folder = fs::is_directory(path, error);
    // A folder's own write time moves whenever an entry in it changes; the entry is reported.
    if (folder && action == FILE_ACTION_MODIFIED) return false;
    for (auto part = relative.begin(); part != relative.end(); ++part) {
      const bool last = std::next(part) == relative.end();
      if ((!last || folder) && skipFolder_(pathText(*part))) return false;
    }
    return note(std::move(path));
  }

  bool note(fs::path path) {
    burst_.add(std::move(path));
    return true;
  }

  // A read in flight writes into its watch until its cancellation has completed, so each one is
  // awaited before the watches go.
  void stopWatches() {
    size_t inFlight = 0;
    for (const auto& watch : watches_) {
      if (watch->pending && ::CancelIoEx(watch->handle.get(), &watch->overlapped) != FALSE) ++inFlight;
    }
    for (; inFlight > 0; --inFlight) {
      DWORD bytes = 0;
      ULONG_PTR key = kStopKey;
      OVERLAPPED* overlapped = nullptr;
      ::GetQueuedCompletionStatus(port_.get(), &bytes, &key, &overlapped, INFINITE);
      if (overlapped == nullptr) ++inFlight;  // not a read's end
    }
  }

  UniqueHandle port_;
  FolderFilter skipFolder_;
  BurstFolder burst_;
  std::vector<std::unique_ptr<Watch>> watches_;  // made by the creating thread, then only the watcher's
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<FileWatcher>> FileWatcher::create(const std::vector<fs::path>& places, FolderFilter skipFolder,
                                                         Listener listener) {
  UniqueHandle port(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
  if (!port) return failSystem("CreateIoCompletionPort", lastWindowsError());
  auto watcher = std::make_unique<DirectoryWatcher>(std::move(port), std::move(skipFolder), std::move(listener));
  for (const fs::path& place : places) watcher->add(place);
  watcher->start();
  return watcher;
}

}  // namespace tamso
