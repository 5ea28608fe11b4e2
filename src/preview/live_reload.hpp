#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.hpp"
#include "platform/file_watcher.hpp"

namespace tamso {

// The reserved paths of live reload. A project's dot paths are refused in every mode, so these
// never hide one of its files.
inline constexpr std::string_view kLiveReloadScriptPath = "/.tamso/live-reload.js";
inline constexpr std::string_view kLiveReloadEventsPath = "/.tamso/live-reload";

// A place whose files the pages show: a folder or file, and the URL path it is served under
// ("" for the project itself, a mapping's URL otherwise); none when a back end routes its URLs
// itself, so that a file's URL cannot be told from its place.
struct ReloadSource {
  std::filesystem::path path;
  std::optional<std::string> url;
};

// The server-sent event a burst of changes becomes: "css" with the URL paths of the style
// sheets when nothing else changed (an empty list when their URLs are unknown), else "reload";
// nothing when only files no page can show changed (dot files, editors' backups).
[[nodiscard]] std::optional<std::string> reloadEvent(const FileChanges& changes,
                                                     const std::vector<ReloadSource>& sources);

// Wraps a project's handler while live reload is on: every HTML answer of the project gets a
// small script, which listens on `kLiveReloadEventsPath` for the changes a watcher sees in the
// project's folders and reloads the page or swaps its style sheets. Without this handler the
// project's answers are exactly as they would be.
class LiveReloadHandler final : public http::ManagedHandler {
 public:
  // Open pages listening at once; past that a page is told to try later (it retries with back-off).
  static constexpr size_t kMaxStreams = 64;
  // A browser holds one stream for all its pages of the site; one device may not take them all.
  static constexpr size_t kMaxStreamsPerClient = 8;
  // A comment line now and then finds out pages that went without a word (a phone put away).
  static constexpr auto kHeartbeat = std::chrono::seconds(20);

  LiveReloadHandler(std::shared_ptr<http::ManagedHandler> project, std::vector<ReloadSource> sources);
  ~LiveReloadHandler() override;

  boost::asio::awaitable<void> serve(http::Exchange& exchange) override;
  // Ends the event streams, stops watching, then closes the project's handler.
  void close() override;
  // Sends an event (its full text) to every open page.
  void broadcast(const std::string& event);
  // Whether a save anywhere in the project's folders reaches the pages: not when the system
  // refused a watcher or a limit left folders out.
  [[nodiscard]] bool watchesEverything() const { return watcher_ && watcher_->complete(); }

 private:
  struct Stream;
  boost::asio::awaitable<void> streamEvents(http::Exchange& exchange);
  // A place for a page's stream, with the events after `since` (the id of the last one the page
  // knows of) already due; none when there is no place.
  std::shared_ptr<Stream> open(const boost::asio::any_io_executor& executor, const boost::asio::ip::address& client,
                               std::string_view since);
  [[nodiscard]] std::string eventId(std::uint64_t number) const;
  // The tag put into a page: the script, and the id of the last event before the page.
  std::string scriptTag(bool afterPost);

  std::shared_ptr<http::ManagedHandler> project_;
  std::vector<ReloadSource> sources_;
  std::mutex mu_;  // guards the streams and `closed_`
  std::list<std::shared_ptr<Stream>> streams_;
  bool closed_ = false;
  const std::string runName_;  // tells this handler's event ids from those of the one before
  std::uint64_t sent_ = 0;
  std::deque<std::string> recent_;        // the last events sent, numbered
  std::unique_ptr<FileWatcher> watcher_;  // last, so that it stops before the rest goes
};

}  // namespace tamso
