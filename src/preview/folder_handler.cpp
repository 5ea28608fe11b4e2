#include "preview/folder_handler.hpp"

#include <array>
#include <boost/url/url.hpp>

#include "http/content.hpp"
#include "platform/text.hpp"
#include "preview/request_path.hpp"

namespace tamso {
namespace {

using http::Field;
using http::Status;

constexpr std::array<std::string_view, 4> kIndexNames = {"index.html", "top.html", "index.htm", "top.htm"};

boost::asio::awaitable<void> notFound(http::Exchange& exchange) {
  co_await http::plainTextError(exchange, Status::not_found, "404 page not found");
}

// Files up to this size stay open for a moment after their answer, since for them the confined
// opening cost more than the sending; a larger one is closed at once, so that deleting it frees
// its space at once.
constexpr uint64_t kKeptOpenLimit = 256 * 1024;

struct OpenEntry {
  std::shared_ptr<const UniqueFd> fd;
  EntryInfo info;
};

std::optional<OpenEntry> openEntry(OpenFiles& kept, const ConfinedDir& root, std::string_view name) {
  if (auto found = kept.find(root, name)) return OpenEntry{std::move(found->kept), found->info};
  auto fd = root.openRead(name);
  if (!fd) return std::nullopt;
  auto info = entryInfo(*fd);
  if (!info) return std::nullopt;
  OpenEntry entry{std::make_shared<const UniqueFd>(std::move(*fd)), *info};
  if (info->file() && info->size <= kKeptOpenLimit) kept.remember(name, *info, entry.fd);
  return entry;
}

boost::asio::awaitable<void> serveFile(http::Exchange& exchange, std::string_view name, const OpenEntry& entry) {
  http::ContentFile file{name, entry.info.modified, *entry.fd, entry.info.size};
  co_await http::serveContent(exchange, file);
}

struct NamedEntry {
  std::string name;
  OpenEntry entry;
};

// The first index page of the folder `name` ("." for the top) that is a regular file.
std::optional<NamedEntry> indexPage(OpenFiles& kept, const ConfinedDir& root, std::string_view name) {
  for (std::string_view index : kIndexNames) {
    std::string indexName = name == "." ? std::string(index) : std::string(name) + "/" + std::string(index);
    auto page = openEntry(kept, root, indexName);
    if (page && page->info.file()) return NamedEntry{std::move(indexName), std::move(*page)};
  }
  return std::nullopt;
}

// The project's entry page, or its index page when it names none; nothing when that is no file.
std::optional<NamedEntry> entryPage(OpenFiles& kept, const ConfinedDir& root, const std::string& entryPath) {
  if (entryPath.empty()) return indexPage(kept, root, ".");
  auto page = openEntry(kept, root, entryPath);
  if (!page || !page->info.file()) return std::nullopt;
  return NamedEntry{entryPath, std::move(*page)};
}

// The pieces of `text` between `separator`s, in order.
template <typename Visit>
void forEachPiece(std::string_view text, char separator, Visit visit) {
  while (!text.empty()) {
    size_t end = text.find(separator);
    visit(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
}

// A media range's parameters with a weight of zero ("q=0", "q=0.000"): the type is refused.
bool weighsNothing(std::string_view parameters) {
  bool nothing = false;
  forEachPiece(parameters, ';', [&](std::string_view parameter) {
    parameter = trimmed(parameter);
    if (parameter.size() < 3 || !equalsIgnoringCase(parameter.substr(0, 2), "q=")) return;
    std::string_view weight = parameter.substr(2);
    nothing = weight.starts_with('0') && weight.find_first_not_of("0.") == std::string_view::npos;
  });
  return nothing;
}

// Whether the Accept field names text/html itself: a script's fetch sends "*/*" and must see
// its 404, a browser navigating sends "text/html".
bool acceptsHtml(std::string_view accept) {
  bool html = false;
  forEachPiece(accept, ',', [&](std::string_view range) {
    size_t semicolon = range.find(';');
    if (!equalsIgnoringCase(trimmed(range.substr(0, semicolon)), "text/html")) return;
    html = semicolon == std::string_view::npos || !weighsNothing(range.substr(semicolon + 1));
  });
  return html;
}

// A route of a single-page app rather than a missing file: read by a browser, and without an
// extension in its last segment (so "/about" qualifies, "/app.js" does not).
bool pageRoute(const http::Exchange& exchange, std::string_view name) {
  std::string_view last = name.substr(name.rfind('/') + 1);
  return last.find('.') == std::string_view::npos && acceptsHtml(exchange.request()[http::Field::accept]);
}

}  // namespace

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLookInterval = std::chrono::seconds(1);
constexpr auto kCutWait = std::chrono::seconds(1);

}  // namespace

class FolderHandler::Reading {
 public:
  Reading(FolderHandler& handler, const http::Exchange& exchange) : handler_(handler) {
    std::lock_guard lock(handler_.mu_);
    if (handler_.closed_ || !handler_.served_.root) return;
    root_ = handler_.served_.root;
    self_ = handler_.readers_.insert(handler_.readers_.end(), exchange.cutter());
  }
  ~Reading() {
    if (!root_) return;
    std::lock_guard lock(handler_.mu_);
    handler_.readers_.erase(self_);
    if (handler_.readers_.empty()) handler_.readersDone_.notify_all();
  }
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;
  [[nodiscard]] const ConfinedDir* root() const { return root_.get(); }

 private:
  FolderHandler& handler_;
  std::shared_ptr<const ConfinedDir> root_;
  std::list<http::ConnectionCutter>::iterator self_;
};

FolderHandler::Served FolderHandler::identityOf(std::shared_ptr<const ConfinedDir> root) {
  auto info = root->status(".");
  return {std::move(root), info ? info->device : 0, info ? info->inode : 0};
}

FolderHandler::FolderHandler(std::filesystem::path folder, ConfinedDir root, const Localizer& locale,
                             MissingPages missing)
    : folder_(std::move(folder)),
      locale_(locale),
      missing_(std::move(missing)),
      served_(identityOf(std::make_shared<const ConfinedDir>(std::move(root)))),
      lookedAt_(Clock::now().time_since_epoch().count()) {}

void FolderHandler::close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  // A slow phone must not hold a swap (and the window waiting on it) for the length of a video.
  if (!readersDone_.wait_for(lock, kCloseGrace, [this] { return readers_.empty(); })) {
    for (const http::ConnectionCutter& reader : readers_) reader.cut();
    readersDone_.wait_for(lock, kCutWait, [this] { return readers_.empty(); });
  }
  served_.root.reset();  // a response still unwinding keeps its own share of the folder
  openFiles_.clear();
}

bool FolderHandler::folderPresent() {
  followPath();
  return !gone_;
}

// Called on I/O threads, so it never waits: one caller at a time looks, the others go on.
void FolderHandler::followPath() {
  auto last = lookedAt_.load();
  auto now = Clock::now().time_since_epoch().count();
  if (Clock::duration(now - last) < kLookInterval || !lookedAt_.compare_exchange_strong(last, now)) return;
  // Files kept open past their time are closed here too, so a deleted one frees its space while
  // nobody asks for it (the page asks for the state every few seconds).
  openFiles_.forgetExpired();
  auto info = entryInfo(folder_);
  if (!info || !info->folder()) {
    gone_ = true;
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (info->device == served_.device && info->inode == served_.inode) {
      gone_ = false;
      return;
    }
  }
  auto reopened = ConfinedDir::open(folder_);
  if (!reopened) {
    gone_ = true;
    return;
  }
  Served next = identityOf(std::make_shared<const ConfinedDir>(std::move(*reopened)));
  std::lock_guard lock(mu_);
  if (!closed_) served_ = std::move(next);
  openFiles_.clear();  // names of the folder that was there
  gone_ = false;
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

  followPath();
  Reading reading(*this, exchange);
  if (!reading.root()) {
    co_return co_await http::plainTextError(exchange, Status::service_unavailable, locale_.text("stopped"));
  }
  if (gone_) co_return co_await http::plainTextError(exchange, Status::not_found, locale_.text("warning.folderGone"));
  auto entry = openEntry(openFiles_, *reading.root(), name);
  if (!entry) {
    if (missing_.serveEntry && pageRoute(exchange, name)) {
      auto page = entryPage(openFiles_, *reading.root(), missing_.entryPath);
      if (page) co_return co_await serveFile(exchange, page->name, page->entry);
    }
    co_return co_await notFound(exchange);
  }
  if (entry->info.folder()) {
    if (!path.ends_with('/')) {
      boost::urls::url location;
      location.set_path(path + "/");
      if (target->query) location.set_encoded_query(*target->query);
      response.set(Field::location, location.buffer());
      response.result(Status::moved_permanently);
      co_await exchange.send({});
      co_return;
    }
    if (auto page = indexPage(openFiles_, *reading.root(), name))
      co_return co_await serveFile(exchange, page->name, page->entry);
    co_return co_await http::plainTextError(exchange, Status::not_found, locale_.text("warning.index"));
  }
  if (!entry->info.file()) co_return co_await notFound(exchange);
  co_await serveFile(exchange, name, *entry);
}

std::string folderWarning(const ConfinedDir& root) {
  for (std::string_view index : kIndexNames) {
    auto info = root.status(index);
    if (info && info->file()) return {};
  }
  return "warning.index";
}

}  // namespace tamso
