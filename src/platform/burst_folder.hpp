#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <unordered_set>
#include <utility>

#include "platform/file_watcher.hpp"

namespace tamso {

// The folding both systems' watchers share: the changes of one burst are gathered, each path
// once, and handed to the listener once the burst has been quiet for `FileWatcher::kQuiet` or has
// lasted `FileWatcher::kLongestBurst`. Used by the watcher's thread only.
class BurstFolder {
 public:
  using Clock = std::chrono::steady_clock;

  explicit BurstFolder(FileWatcher::Listener listener) : listener_(std::move(listener)) {}

  void add(std::filesystem::path path) {
    if (seen_.insert(path.native()).second) pending_.paths.push_back(std::move(path));
  }
  void addEverything() { pending_.everything = true; }
  // A change worth reporting was just added: the burst starts or goes on.
  void touch() {
    lastChange_ = Clock::now();
    if (!start_) start_ = lastChange_;
  }

  // How long the watcher may wait for more before the burst is due; none while no burst is open.
  [[nodiscard]] std::optional<std::chrono::milliseconds> wait() const {
    if (!start_) return std::nullopt;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(due() - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
  }

  // Hands the burst to the listener once it is due.
  void reportIfDue() {
    if (!start_ || Clock::now() < due()) return;
    start_.reset();
    FileChanges changes = std::exchange(pending_, {});
    seen_.clear();
    listener_(changes);
  }

 private:
  [[nodiscard]] Clock::time_point due() const {
    return std::min(lastChange_ + FileWatcher::kQuiet, *start_ + FileWatcher::kLongestBurst);
  }

  FileWatcher::Listener listener_;
  FileChanges pending_;
  std::unordered_set<std::filesystem::path::string_type> seen_;
  std::optional<Clock::time_point> start_;
  Clock::time_point lastChange_;
};

}  // namespace tamso
