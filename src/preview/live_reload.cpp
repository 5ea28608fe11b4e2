#include "preview/live_reload.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <nlohmann/json.hpp>
#include <span>

#include "http/content.hpp"
#include "http/exchange.hpp"
#include "platform/embedded.hpp"
#include "platform/path_segments.hpp"
#include "platform/path_text.hpp"
#include "platform/text.hpp"

namespace tamso {

std::span<const EmbeddedFile> embeddedLiveReload();

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using http::Field;
using http::Status;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kScriptTag = R"(<script src="/.tamso/live-reload.js" async></script>)";
// After a form's answer the page must not be reloaded as such: that would send the form again.
constexpr std::string_view kScriptTagAfterPost =
    R"(<script src="/.tamso/live-reload.js" data-after-post async></script>)";
// How often a waiting stream looks whether its connection was cut (a shutdown, the client gone);
// events themselves wake it at once.
constexpr auto kLookInterval = std::chrono::milliseconds(250);

// Folders that change without the pages changing: those never served (version control,
// dependencies) and tools' caches.
bool skipFolder(std::string_view name) { return hiddenOrDependency(name) || name == "__pycache__"; }

// The source that serves `file`, and the file's path below it ("" for the source itself).
std::optional<std::pair<const ReloadSource*, fs::path>> sourceOf(const fs::path& file,
                                                                 const std::vector<ReloadSource>& sources) {
  for (const ReloadSource& source : sources) {
    if (file == source.path) return std::pair{&source, fs::path()};
    auto relative = file.lexically_relative(source.path);
    if (relative.empty() || *relative.begin() == "..") continue;
    return std::pair{&source, relative};
  }
  return std::nullopt;
}

// Files that editors and tools write beside the one being saved, which no page shows: dot files
// (swap and lock files; never served), backups ("name~", ".bak", ".orig"), auto-saves
// ("#name#"), temporaries, and the file vim writes to test a folder ("4913").
bool unseen(const fs::path& file) {
  const std::string name = pathText(file.filename());
  if (name.starts_with('.') || name.ends_with('~') || name == "4913") return true;
  if (name.size() > 1 && name.starts_with('#') && name.ends_with('#')) return true;
  return std::ranges::any_of(std::array<std::string_view, 4>{".bak", ".orig", ".tmp", ".crswap"},
                             [&](std::string_view suffix) { return endsWithIgnoringCase(name, suffix); });
}

}  // namespace

std::optional<std::string> reloadEvent(const FileChanges& changes, const std::vector<ReloadSource>& sources) {
  if (!changes.everything && std::ranges::all_of(changes.paths, unseen)) return std::nullopt;
  nlohmann::json sheets = nlohmann::json::array();
  bool onlyStyles = !changes.everything;
  for (const fs::path& path : changes.paths) {
    if (unseen(path)) continue;
    auto served = sourceOf(path, sources);
    if (!endsWithIgnoringCase(pathText(path), ".css") || !served) {
      onlyStyles = false;
      break;
    }
    const auto& [source, relative] = *served;
    if (!source->url) continue;
    sheets.push_back(relative.empty() ? *source->url : *source->url + "/" + genericPathText(relative));
  }
  if (!onlyStyles) return "event: reload\ndata: {}\n\n";
  return "event: css\ndata: " + sheets.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n\n";
}

// One open page's event stream: what is due to it, and the timer it waits on, which a new event
// cancels from the watcher's thread through the stream's own executor.
struct LiveReloadHandler::Stream {
  Stream(const asio::any_io_executor& executor, asio::ip::address client)
      : executor(executor), client(std::move(client)), timer(executor) {}
  asio::any_io_executor executor;
  asio::ip::address client;
  asio::steady_timer timer;
  std::deque<std::string> due;  // guarded by the handler's lock
  bool ended = false;           // likewise

  void wake(std::shared_ptr<Stream> self) {
    asio::post(executor, [self = std::move(self)] { self->timer.cancel(); });
  }
};

LiveReloadHandler::LiveReloadHandler(std::shared_ptr<http::ManagedHandler> project, std::vector<ReloadSource> sources)
    : project_(std::move(project)),
      sources_(std::move(sources)),
      runName_(std::to_string(std::chrono::steady_clock::now().time_since_epoch().count())) {
  std::vector<fs::path> places;
  places.reserve(sources_.size());
  for (const ReloadSource& source : sources_) places.push_back(source.path);
  // Without a watcher (the system's limit on them reached) the pages still load; they only
  // never hear of a change, which is no reason to refuse the preview.
  auto watcher = FileWatcher::create(places, skipFolder, [this](const FileChanges& changes) {
    if (auto event = reloadEvent(changes, sources_)) broadcast(*event);
  });
  if (watcher) watcher_ = std::move(*watcher);
}

LiveReloadHandler::~LiveReloadHandler() { watcher_.reset(); }

void LiveReloadHandler::broadcast(const std::string& event) {
  std::lock_guard lock(mu_);
  // Pages pass events on to the site's other pages; the id lets a page that hears one twice act
  // once. It names this handler too, as counts start again with the next one.
  const std::string numbered = "id: " + runName_ + "-" + std::to_string(++sent_) + "\n" + event;
  for (const auto& stream : streams_) {
    stream->due.push_back(numbered);
    stream->wake(stream);
  }
}

void LiveReloadHandler::close() {
  watcher_.reset();  // outside the lock: its last report may be taking it
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (const auto& stream : streams_) {
      stream->ended = true;
      stream->wake(stream);
    }
  }
  project_->close();
}

std::shared_ptr<LiveReloadHandler::Stream> LiveReloadHandler::open(const asio::any_io_executor& executor,
                                                                   const asio::ip::address& client) {
  std::lock_guard lock(mu_);
  if (closed_ || streams_.size() >= kMaxStreams) return nullptr;
  auto fromClient = std::ranges::count_if(streams_, [&](const auto& stream) { return stream->client == client; });
  if (static_cast<size_t>(fromClient) >= kMaxStreamsPerClient) return nullptr;
  return streams_.emplace_back(std::make_shared<Stream>(executor, client));
}

boost::asio::awaitable<void> LiveReloadHandler::streamEvents(http::Exchange& exchange) {
  auto stream = open(co_await asio::this_coro::executor, exchange.remote().address());
  if (!stream) {
    // The page retries later on a new connection; this one would only hold a place meanwhile.
    exchange.closeAfterResponse();
    co_return co_await http::plainTextError(exchange, Status::service_unavailable, "Busy");
  }
  auto& response = exchange.response();
  response.set(Field::content_type, "text/event-stream");
  exchange.streamsUntilCut();
  // The first line opens the stream at once, so the page knows it is connected.
  bool open = co_await exchange.write(asio::buffer(std::string_view(": live reload\n\n")));
  auto lastWrite = std::chrono::steady_clock::now();
  bool ended = false;
  while (open && !ended && !exchange.clientGone()) {
    stream->timer.expires_after(kLookInterval);
    co_await stream->timer.async_wait(kAwait);
    std::deque<std::string> due;
    {
      std::lock_guard lock(mu_);
      due.swap(stream->due);
      ended = stream->ended;
    }
    for (const std::string& event : due) {
      if (open) open = co_await exchange.write(asio::buffer(event));
    }
    if (!due.empty()) lastWrite = std::chrono::steady_clock::now();
    if (open && std::chrono::steady_clock::now() - lastWrite >= kHeartbeat) {
      open = co_await exchange.write(asio::buffer(std::string_view(":\n\n")));
      lastWrite = std::chrono::steady_clock::now();
    }
  }
  {
    std::lock_guard lock(mu_);
    streams_.remove(stream);
  }
  // A stream the handler ended closes cleanly, and the page reconnects to whatever is served next.
  if (open && ended) {
    co_await exchange.finish();
  } else {
    exchange.abandon();
  }
}

boost::asio::awaitable<void> LiveReloadHandler::serve(http::Exchange& exchange) {
  const auto& target = exchange.target();
  if (!target || !target->path.starts_with("/.tamso/")) {
    const bool page = exchange.method() == "GET" || exchange.isHead();
    exchange.insertIntoHtml(std::string(page ? kScriptTag : kScriptTagAfterPost));
    co_return co_await project_->serve(exchange);
  }
  auto& response = exchange.response();
  response.set(Field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  // The script is a file like any other; the event stream is only ever opened by EventSource.
  const bool script = target->path == kLiveReloadScriptPath;
  if (exchange.method() != "GET" && !(script && exchange.isHead())) {
    response.set(Field::allow, script ? "GET, HEAD" : "GET");
    co_return co_await http::plainTextError(exchange, Status::method_not_allowed, "Method not allowed");
  }
  if (target->path == kLiveReloadEventsPath) co_return co_await streamEvents(exchange);
  if (script) {
    response.set(Field::content_type, "text/javascript; charset=utf-8");
    co_await exchange.send(embeddedLiveReload().front().data);
    co_return;
  }
  co_await http::plainTextError(exchange, Status::not_found, "404 page not found");
}

}  // namespace tamso
