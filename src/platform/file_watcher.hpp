#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace tamso {

// What changed in one burst. `everything` when the system lost track (its queue overflowed):
// then any file may have changed.
struct FileChanges {
  std::vector<std::filesystem::path> paths;  // absolute, each once, in the order first seen
  bool everything = false;
};

// Reports changes below the watched places, on a thread of its own. A save touches a file
// several times (write, close, rename from a temporary file) and a build writes many files at
// once, so changes are folded: a burst is reported once it has been quiet for `kQuiet`, or
// after `kLongestBurst` while it goes on. Folders that `skipFolder` names (by their own name)
// are not entered (nor reported), and at most `kWatchLimit` watches are held; folders made later
// are watched as they appear. Linux needs a watch per folder, Windows one per watched place,
// since a watch there covers a folder's whole tree.
class FileWatcher {
 public:
  static constexpr auto kQuiet = std::chrono::milliseconds(100);
  static constexpr auto kLongestBurst = std::chrono::milliseconds(1000);
  static constexpr size_t kWatchLimit = 8192;

  using Listener = std::function<void(const FileChanges&)>;
  using FolderFilter = std::function<bool(std::string_view name)>;

  // Starts watching `places`, each a folder with everything below it or a single file. The
  // listener runs on the watcher's thread and must not call back into it.
  [[nodiscard]] static Result<std::unique_ptr<FileWatcher>> create(const std::vector<std::filesystem::path>& places,
                                                                   FolderFilter skipFolder, Listener listener);
  // Stops the thread; no call of the listener is under way or comes afterwards.
  virtual ~FileWatcher() = default;
  // How many watches are held: at most `kWatchLimit`.
  [[nodiscard]] size_t watchedFolders() const { return watchCount_.load(); }
  // Whether every folder that is not skipped is watched: not once one was left out for a limit
  // (ours, or the system's on watches).
  [[nodiscard]] bool complete() const { return !incomplete_.load(); }

 protected:
  FileWatcher() = default;
  // Kept by each system's watcher, read from any thread.
  std::atomic<size_t> watchCount_ = 0;
  std::atomic<bool> incomplete_ = false;
};

}  // namespace tamso
