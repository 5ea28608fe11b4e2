#include "preview/folder_handler.hpp"

#include <sys/stat.h>

#include <array>
#include <boost/url/url.hpp>

#include "http/content.hpp"
#include "preview/request_path.hpp"

namespace tamso {
namespace {

using http::Field;
using http::Status;

constexpr std::array<std::string_view, 4> kIndexNames = {"index.html", "top.html", "index.htm", "top.htm"};

boost::asio::awaitable<void> notFound(http::Exchange& exchange) {
  co_await http::plainTextError(exchange, Status::not_found, "404 page not found");
}

struct OpenEntry {
  UniqueFd fd;
  struct stat info {};
};

std::optional<OpenEntry> openEntry(const ConfinedDir& root, std::string_view name) {
  auto fd = root.openRead(name);
  if (!fd) return std::nullopt;
  OpenEntry entry{std::move(*fd)};
  if (::fstat(entry.fd.get(), &entry.info) != 0) return std::nullopt;
  return entry;
}

boost::asio::awaitable<void> serveFile(http::Exchange& exchange, std::string_view name, const OpenEntry& entry) {
  http::ContentFile file{name, entry.info.st_mtim.tv_sec, entry.fd.get(), static_cast<uint64_t>(entry.info.st_size)};
  co_await http::serveContent(exchange, file);
}

}  // namespace

class FolderHandler::Reading {
 public:
  explicit Reading(FolderHandler& handler) : handler_(handler) {
    std::lock_guard lock(handler_.mu_);
    // Never wait here: the responses a replace waits for may run on this very thread.
    if (handler_.replacing_ || !handler_.root_) return;
    root_ = &*handler_.root_;
    ++handler_.readers_;
  }
  ~Reading() {
    if (!root_) return;
    std::lock_guard lock(handler_.mu_);
    if (--handler_.readers_ == 0) handler_.readersDone_.notify_all();
  }
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;
  [[nodiscard]] const ConfinedDir* root() const { return root_; }

 private:
  FolderHandler& handler_;
  const ConfinedDir* root_ = nullptr;
};

void FolderHandler::replace(std::optional<ConfinedDir> root) {
  std::optional<ConfinedDir> previous;
  {
    std::unique_lock lock(mu_);
    replacing_ = true;
    readersDone_.wait(lock, [this] { return readers_ == 0; });
    previous = std::exchange(root_, std::move(root));
    replacing_ = false;
  }
}

boost::asio::awaitable<void> FolderHandler::serve(http::Exchange& exchange) {
  auto& response = exchange.response();
  response.set(Field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  std::string_view method = exchange.method();
  if (method != "GET" && method != "HEAD") {
    response.set(Field::allow, "GET, HEAD");
    co_return co_await http::plainTextError(exchange, Status::method_not_allowed, locale_.text("http.previewOnly"));
  }
  const auto& target = exchange.target();
  if (!target) co_return co_await notFound(exchange);
  auto requested = staticRequestPath(target->path);
  if (!requested) co_return co_await notFound(exchange);
  const std::string& path = requested->decoded;
  const std::string& name = requested->name;

  Reading reading(*this);
  if (!reading.root()) {
    co_return co_await http::plainTextError(exchange, Status::service_unavailable, locale_.text("stopped"));
  }
  auto entry = openEntry(*reading.root(), name);
  if (!entry) co_return co_await notFound(exchange);
  if (S_ISDIR(entry->info.st_mode)) {
    if (!path.ends_with('/')) {
      boost::urls::url location;
      location.set_path(path + "/");
      if (target->query) location.set_encoded_query(*target->query);
      response.set(Field::location, location.buffer());
      response.result(Status::moved_permanently);
      co_await exchange.send({});
      co_return;
    }
    for (std::string_view index : kIndexNames) {
      std::string indexName = name == "." ? std::string(index) : name + "/" + std::string(index);
      auto page = openEntry(*reading.root(), indexName);
      if (page && S_ISREG(page->info.st_mode)) {
        co_return co_await serveFile(exchange, indexName, *page);
      }
    }
    co_return co_await http::plainTextError(exchange, Status::not_found, locale_.text("warning.index"));
  }
  if (!S_ISREG(entry->info.st_mode)) co_return co_await notFound(exchange);
  co_await serveFile(exchange, name, *entry);
}

std::string folderWarning(const ConfinedDir& root) {
  for (std::string_view index : kIndexNames) {
    auto info = root.status(index);
    if (info && S_ISREG(info->st_mode)) return {};
  }
  return "warning.index";
}

}  // namespace tamso
