#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "http/exchange.hpp"
#include "locale/localizer.hpp"
#include "platform/confined_dir.hpp"
#include "platform/remembered_names.hpp"
#include "preview/switch_handler.hpp"

namespace tamso {

// Small files of the served folder, kept open for a moment after they were served.
using OpenFiles = RememberedNames<std::shared_ptr<const UniqueFd>>;

// How a static site answers a request for a page that does not exist.
struct MissingPages {
  // A single-page app: a GET for an extension-less path from a client that accepts HTML gets
  // the entry page (200), since the app's script routes it; missing assets stay 404.
  bool serveEntry = false;
  std::string entryPath;  // "/"-separated, relative; empty for the folder's index page
};

// A read-only file server confined to a project folder, made for previewing: GET and HEAD only,
// never cached, no hidden files, dependency folders, server code, keys or database dumps.
//
// The folder is followed by its path: build tools delete and make their output folder anew, so
// at most once a second a request looks whether the path names another folder than the one
// served, and serves that one from then on; while nothing is at the path, requests are told
// that the folder is gone.
class FolderHandler final : public ManagedHandler {
 public:
  // Responses in progress when the handler closes get this long to finish before they are cut.
  static constexpr auto kCloseGrace = std::chrono::seconds(2);

  FolderHandler(std::filesystem::path folder, ConfinedDir root, const Localizer& locale, MissingPages missing = {});

  boost::asio::awaitable<void> serve(http::Exchange& exchange) override;
  // Refuses new requests (503), lets responses in progress finish for `kCloseGrace`, then cuts
  // those that have not and releases the folder.
  void close() override;
  // Looks at the folder's path again (at most once a second) and tells whether a folder is there.
  [[nodiscard]] bool folderPresent();

 private:
  // A response holds a reader's share, with the folder it reads, from the moment it consults
  // the folder until it is complete. A coroutine may resume on another thread, so this is a
  // count, not a lock.
  class Reading;
  // The folder served, and its identity, which a folder made anew at the same path does not share.
  struct Served {
    std::shared_ptr<const ConfinedDir> root;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
  };
  static Served identityOf(std::shared_ptr<const ConfinedDir> root);

  void followPath();

  const std::filesystem::path folder_;
  const Localizer& locale_;
  const MissingPages missing_;
  std::mutex mu_;  // guards the fields below
  std::condition_variable readersDone_;
  std::list<http::ConnectionCutter> readers_;
  bool closed_ = false;
  Served served_;
  std::atomic<bool> gone_ = false;
  OpenFiles openFiles_;
  std::atomic<std::chrono::steady_clock::rep> lookedAt_;
};

// "warning.index" when the folder's top level has none of the index pages, else empty.
[[nodiscard]] std::string folderWarning(const ConfinedDir& root);

}  // namespace tamso
