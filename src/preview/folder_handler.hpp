#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "locale/localizer.hpp"
#include "platform/confined_dir.hpp"
#include "preview/switch_handler.hpp"

namespace tamso {

// A read-only file server confined to a project folder, made for previewing: GET and HEAD only,
// never cached, no hidden files, dependency folders, server code, keys or database dumps.
class FolderHandler final : public ManagedHandler {
 public:
  FolderHandler(ConfinedDir root, const Localizer& locale) : root_(std::move(root)), locale_(locale) {}

  boost::asio::awaitable<void> serve(http::Exchange& exchange) override;
  // Puts `root` in place of the current folder once every response in progress has been sent.
  void replace(std::optional<ConfinedDir> root);
  void close() override { replace(std::nullopt); }

 private:
  // Responses hold a reader's share from the moment they consult the folder until they are
  // complete. A coroutine may resume on another thread, so this is a count, not a lock.
  class Reading;

  std::mutex mu_;
  std::condition_variable readersDone_;
  int readers_ = 0;
  bool replacing_ = false;
  std::optional<ConfinedDir> root_;
  const Localizer& locale_;
};

// "warning.index" when the folder's top level has none of the index pages, else empty.
[[nodiscard]] std::string folderWarning(const ConfinedDir& root);

}  // namespace tamso
