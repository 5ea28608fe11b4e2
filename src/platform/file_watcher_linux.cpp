#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <map>
#include <optional>
#include <thread>

#include "platform/burst_folder.hpp"
#include "platform/file_watcher.hpp"
#include "platform/unique_fd.hpp"

namespace tamso {
namespace {

namespace fs = std::filesystem;

// What a save or a build does to a folder's entries. IN_MODIFY keeps a burst open while a large
// file is still being written, so the change is reported once it is complete.
constexpr uint32_t kFolderEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_ATTRIB | IN_DELETE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

// inotify on Linux: one watch per folder, since it does not watch a tree by itself. A single
// file is watched through its folder (editors replace a file by renaming a new one over it,
// which a watch on the file itself would not survive), keeping only the events that name it.
class InotifyWatcher final : public FileWatcher {
 public:
  InotifyWatcher(UniqueFd inotify, UniqueFd wake, FolderFilter skipFolder, Listener listener)
      : inotify_(std::move(inotify)),
        wake_(std::move(wake)),
        skipFolder_(std::move(skipFolder)),
        burst_(std::move(listener)) {}
  ~InotifyWatcher() override {
    uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_.get(), &one, sizeof one);
    if (thread_.joinable()) thread_.join();
  }

  void add(const fs::path& place) {
    std::error_code error;
    if (fs::is_directory(place, error)) {
      addTree(place);
    } else {
      addFolder(place.parent_path(), place.filename().native());
    }
  }
  void start() {
    thread_ = std::thread([this] { run(); });
  }

 private:
  struct Watch {
    fs::path folder;
    std::optional<std::string> onlyName;  // a watched file's name in its folder
  };

  // The folder and every folder below it that is not skipped, as far as the limit allows.
  void addTree(const fs::path& root) {
    if (!addFolder(root, std::nullopt)) return;
    std::error_code error;
    auto options = fs::directory_options::skip_permission_denied;
    for (auto it = fs::recursive_directory_iterator(root, options, error); !error && it != fs::end(it);
         it.increment(error)) {
      if (!it->is_directory(error) || it->is_symlink(error)) continue;
      if (skipFolder_(it->path().filename().native()) || !addFolder(it->path(), std::nullopt)) {
        it.disable_recursion_pending();
      }
    }
  }

  bool addFolder(const fs::path& folder, std::optional<std::string> onlyName) {
    if (watches_.size() >= kWatchLimit) {
      incomplete_ = true;
      return false;
    }
    int descriptor = ::inotify_add_watch(inotify_.get(), folder.c_str(), kFolderEvents);
    if (descriptor < 0) {
      // A folder gone meanwhile or closed to us has nothing to miss; the system's own limit does.
      if (errno == ENOSPC || errno == ENOMEM) incomplete_ = true;
      return false;
    }
    auto& watch = watches_[descriptor];
    // A folder watched whole and also for a file of its own stays watched whole.
    if (watch.folder.empty() || !onlyName) watch = Watch{folder, std::move(onlyName)};
    watchCount_ = watches_.size();
    return true;
  }

  void run() {
    std::array<pollfd, 2> waits{{{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}}};
    while (true) {
      auto wait = burst_.wait();
      int ready = ::poll(waits.data(), waits.size(), wait ? static_cast<int>(wait->count()) : -1);
      if (ready < 0 && errno != EINTR) return;
      if (waits[1].revents != 0) return;
      if (ready > 0 && (waits[0].revents & POLLIN) != 0 && readEvents()) burst_.touch();
      burst_.reportIfDue();
    }
  }

  // Reads what is queued; whether any of it was a change worth reporting.
  bool readEvents() {
    alignas(inotify_event) std::array<char, 64 * 1024> buffer;
    bool changed = false;
    while (true) {
      ssize_t got = ::read(inotify_.get(), buffer.data(), buffer.size());
      if (got <= 0) return changed;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        changed = take(*event) || changed;
      }
    }
  }

  bool take(const inotify_event& event) {
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
      burst_.addEverything();
      return true;
    }
    auto found = watches_.find(event.wd);
    if (found == watches_.end()) return false;
    if ((event.mask & IN_IGNORED) != 0) {
      watches_.erase(found);
      watchCount_ = watches_.size();
      return false;
    }
    std::string_view name = event.len > 0 ? std::string_view(event.name) : std::string_view();
    const Watch& watch = found->second;
    if (watch.onlyName && name != *watch.onlyName) return false;
    bool folder = (event.mask & IN_ISDIR) != 0;
    if (folder && skipFolder_(name)) return false;
    fs::path path = name.empty() ? watch.folder : watch.folder / name;
    if (folder && (event.mask & (IN_CREATE | IN_MOVED_TO)) != 0 && !watch.onlyName) addTree(path);
    burst_.add(std::move(path));
    return true;
  }

  UniqueFd inotify_;
  UniqueFd wake_;
  FolderFilter skipFolder_;
  BurstFolder burst_;
  std::map<int, Watch> watches_;  // touched by the creating thread, then only by the watcher's
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<FileWatcher>> FileWatcher::create(const std::vector<fs::path>& places, FolderFilter skipFolder,
                                                         Listener listener) {
  UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify) return failSystem("inotify_init1");
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake) return failSystem("eventfd");
  auto watcher =
      std::make_unique<InotifyWatcher>(std::move(inotify), std::move(wake), std::move(skipFolder), std::move(listener));
  for (const fs::path& place : places) watcher->add(place);
  watcher->start();
  return watcher;
}

}  // namespace tamso
