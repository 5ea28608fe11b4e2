#include "shell/test_bridge.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <fstream>
#include <sstream>

#include "http/content.hpp"
#include "http/exchange.hpp"
#include "platform/confined_dir.hpp"
#include "platform/hex.hpp"

namespace tamso {

namespace asio = boost::asio;
using http::Field;
using http::Status;
using Json = nlohmann::json;

namespace {

constexpr std::string_view kTokenCookie = "tamso-token";
constexpr size_t kBodyLimit = 1 << 20;
// A comment line now and then tells a vanished event reader from a quiet App.
constexpr auto kKeepAlive = std::chrono::seconds(15);

// Provides the binding the desktop shell injects, over this bridge's HTTP routes. `@TOKEN@` is
// replaced by the token as a JSON string.
constexpr std::string_view kBindingScript = R"(<script>
(() => {
  const token = @TOKEN@;
  const post = (path, value) => fetch(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Tamso-Token': token },
    body: JSON.stringify(value),
  });
  const handlers = new Map();
  const events = new EventSource('/events?token=' + encodeURIComponent(token));
  events.onmessage = (message) => {
    const event = JSON.parse(message.data);
    for (const handler of handlers.get(event.name) || []) handler(event.data);
  };
  const listen = (name, handler) => {
    if (!handlers.has(name)) handlers.set(name, []);
    handlers.get(name).push(handler);
  };
  window.tamso = {
    async call(operation, ...args) {
      const response = await post('/call/' + encodeURIComponent(operation), args);
      const body = await response.json();
      if (!response.ok) throw new Error(body.error);
      return body;
    },
    on: listen,
    onFileDrop: (handler) => listen('drop', handler),
    openURL: (url) => { post('/open', url); },
  };
})();
</script>
)";

std::string dumped(const nlohmann::ordered_json& value) {
  // Paths need not be UTF-8; a replaced byte beats a failed answer.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

asio::awaitable<void> sendJson(http::Exchange& exchange, Status status, const nlohmann::ordered_json& value) {
  exchange.response().result(status);
  exchange.response().set(Field::content_type, "application/json");
  exchange.response().set(Field::cache_control, "no-store");
  co_await exchange.send(dumped(value));
}

asio::awaitable<void> refuse(http::Exchange& exchange, Status status, std::string_view text) {
  co_await http::plainTextError(exchange, status, text);
}

// The request body, at most kBodyLimit bytes; nothing when it is larger or the peer went away.
asio::awaitable<std::optional<std::string>> readBody(http::Exchange& exchange) {
  std::string body;
  std::array<char, 8192> piece{};
  while (true) {
    auto read = co_await exchange.readBody(asio::buffer(piece));
    if (!read) co_return std::nullopt;
    if (*read == 0) co_return body;
    body.append(piece.data(), *read);
    if (body.size() > kBodyLimit) co_return std::nullopt;
  }
}

asio::awaitable<std::optional<Json>> readJson(http::Exchange& exchange) {
  auto body = co_await readBody(exchange);
  if (!body) co_return std::nullopt;
  Json value = Json::parse(*body, nullptr, false);
  if (value.is_discarded()) co_return std::nullopt;
  co_return value;
}

std::string cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    size_t end = std::min(header.find(';'), header.size());
    std::string_view pair = header.substr(0, end);
    pair.remove_prefix(std::min(pair.find_first_not_of(' '), pair.size()));
    if (pair.starts_with(name) && pair.substr(name.size()).starts_with('='))
      return std::string(pair.substr(name.size() + 1));
    header.remove_prefix(std::min(end + 1, header.size()));
  }
  return {};
}

Result<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return fail("error.folderRead");
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

bool loopbackPeer(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
  return address.is_loopback();
}

bool tokenMatches(std::string_view presented, std::string_view expected) {
  // The length of a random token is no secret; only its content is compared in constant time.
  return presented.size() == expected.size() && !expected.empty() &&
         CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

Result<std::string> newBridgeToken() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return fail("error.generic", "no random bytes");
  return hexText(bytes);
}

struct TestBridge::Subscriber {
  explicit Subscriber(const asio::any_io_executor& executor) : wake(executor) {}
  asio::steady_timer wake;
  std::string pending;  // guarded by the bridge's mutex
  bool closed = false;  // likewise
  // Wakes the stream on its own I/O thread; a wake that finds no wait is harmless, because the
  // stream looks at `pending` before every wait.
  void poke(const std::shared_ptr<Subscriber>& self) {
    asio::post(wake.get_executor(), [self] { self->wake.cancel(); });
  }
};

TestBridge::TestBridge(App& app, std::filesystem::path page, std::string token, int port, std::function<void()> onQuit)
    : app_(app),
      page_(std::move(page)),
      token_(std::move(token)),
      host_("127.0.0.1:" + std::to_string(port)),
      onQuit_(std::move(onQuit)) {}

TestBridge::~TestBridge() {
  close();
  drainCalls();
}

void TestBridge::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (const auto& subscriber : subscribers_) {
    subscriber->closed = true;
    subscriber->poke(subscriber);
  }
}

void TestBridge::drainCalls() { calls_.join(); }

bool TestBridge::closing() {
  std::lock_guard lock(mu_);
  return closed_;
}

bool TestBridge::allowed(const http::Exchange& exchange) const {
  const auto& request = exchange.request();
  if (!loopbackPeer(exchange.remote().address()) || request[Field::host] != host_) return false;
  auto target = boost::urls::parse_origin_form(request.target());
  if (!target) return false;
  std::string presented;
  if (auto found = target->params().find("token"); found != target->params().end()) {
    presented = (*found).value;
  } else if (request.count("X-Tamso-Token")) {
    presented = std::string(request["X-Tamso-Token"]);
  } else {
    presented = cookieValue(request[Field::cookie], kTokenCookie);
  }
  return tokenMatches(presented, token_);
}

asio::awaitable<void> TestBridge::serve(http::Exchange& exchange) {
  if (!allowed(exchange)) co_return co_await refuse(exchange, Status::forbidden, "403 forbidden");
  auto target = boost::urls::parse_origin_form(exchange.request().target());
  std::string path = target->path();
  co_await route(exchange, path);
}

asio::awaitable<void> TestBridge::route(http::Exchange& exchange, std::string_view path) {
  const bool get = exchange.method() == "GET";
  const bool post = exchange.method() == "POST";
  if (get && path == "/") co_return co_await servePage(exchange);
  if (get && path.starts_with("/assets/")) co_return co_await serveAsset(exchange, path.substr(1));
  if (post && path.starts_with("/call/")) co_return co_await serveCall(exchange, path.substr(6));
  if (get && path == "/events") co_return co_await streamEvents(exchange);
  if (post && path == "/open") co_return co_await recordOpened(exchange);
  if (post && path == "/test/drop") co_return co_await raiseDrop(exchange);
  if (post && path == "/test/dialog") co_return co_await scriptDialog(exchange);
  if (get && path == "/test/clipboard") {
    std::unique_lock lock(mu_);
    nlohmann::ordered_json text = clipboard_;
    lock.unlock();
    co_return co_await sendJson(exchange, Status::ok, text);
  }
  if (get && path == "/test/opened") {
    std::unique_lock lock(mu_);
    nlohmann::ordered_json urls = opened_;
    lock.unlock();
    co_return co_await sendJson(exchange, Status::ok, urls);
  }
  co_await refuse(exchange, Status::not_found, "404 page not found");
}

asio::awaitable<void> TestBridge::servePage(http::Exchange& exchange) {
  auto page = readFile(page_ / "index.html");
  if (!page) co_return co_await refuse(exchange, Status::service_unavailable, "the page is not built");
  // Before the page's first script, so the binding exists when the page decides its mode.
  std::string script(kBindingScript);
  script.replace(script.find("@TOKEN@"), 7, Json(token_).dump());
  size_t at = page->find("<script");
  page->insert(at == std::string::npos ? 0 : at, script);
  auto& response = exchange.response();
  response.set(Field::content_type, "text/html; charset=utf-8");
  response.set(Field::cache_control, "no-store");
  // The page's assets are fetched by the browser without the query, so the token rides along
  // as a cookie that no other site can send.
  response.set(Field::set_cookie, std::string(kTokenCookie) + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");
  co_await exchange.send(*page);
}

asio::awaitable<void> TestBridge::serveAsset(http::Exchange& exchange, std::string_view name) {
  auto root = ConfinedDir::open(page_);
  Result<UniqueFd> fd = root ? root->openRead(name) : fail("error.folderRead");
  auto info = fd ? entryInfo(*fd) : Result<EntryInfo>(fail("error.folderRead"));
  if (!info || !info->file()) co_return co_await refuse(exchange, Status::not_found, "404 page not found");
  exchange.response().set(Field::cache_control, "no-store");
  http::ContentFile file{name, info->modified, *fd, info->size};
  co_await http::serveContent(exchange, file);
}

asio::awaitable<void> TestBridge::serveCall(http::Exchange& exchange, std::string_view operation) {
  auto arguments = co_await readJson(exchange);
  if (!arguments) {
    nlohmann::ordered_json error = {{"error", "error.generic: the arguments are not a JSON array"}};
    co_return co_await sendJson(exchange, Status::unprocessable_entity, error);
  }
  if (closing()) co_return co_await refuse(exchange, Status::service_unavailable, "the bridge is closing");
  // Calls may block for seconds (a back end's start), so they run on the bridge's own threads;
  // the answer wakes this coroutine on its I/O thread, which only ever waits.
  struct Pending {
    explicit Pending(const asio::any_io_executor& executor) : done(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer done;
    CallResult result;
  };
  auto pending = std::make_shared<Pending>(co_await asio::this_coro::executor);
  asio::post(calls_, [this, pending, name = std::string(operation), args = std::move(*arguments)] {
    pending->result = app_.call(name, args);
    // Runs once this coroutine waits: nothing between the post and the wait lets it run sooner.
    asio::post(pending->done.get_executor(), [pending] { pending->done.cancel(); });
  });
  boost::system::error_code woken;
  co_await pending->done.async_wait(asio::redirect_error(asio::use_awaitable, woken));
  CallResult result = std::move(pending->result);
  if (!result.ok) {
    nlohmann::ordered_json error = {{"error", result.error}};
    co_return co_await sendJson(exchange, Status::unprocessable_entity, error);
  }
  co_await sendJson(exchange, Status::ok, result.value);
}

asio::awaitable<void> TestBridge::streamEvents(http::Exchange& exchange) {
  auto subscriber = std::make_shared<Subscriber>(co_await asio::this_coro::executor);
  bool subscribed = false;
  {
    std::lock_guard lock(mu_);
    if (!closed_) subscribers_.push_back(subscriber);
    subscribed = !closed_;
  }
  if (!subscribed) co_return co_await refuse(exchange, Status::service_unavailable, "the bridge is closing");
  auto& response = exchange.response();
  response.set(Field::content_type, "text/event-stream");
  response.set(Field::cache_control, "no-store");
  constexpr std::string_view kComment = ": tamso\n\n";
  bool sent = co_await exchange.write(asio::buffer(kComment));
  while (sent) {
    std::string batch;
    bool closed = false;
    {
      std::lock_guard lock(mu_);
      batch = std::exchange(subscriber->pending, {});
      closed = subscriber->closed;
    }
    if (closed) break;
    if (!batch.empty()) {
      sent = co_await exchange.write(asio::buffer(batch));
      continue;
    }
    subscriber->wake.expires_after(kKeepAlive);
    boost::system::error_code woken;
    co_await subscriber->wake.async_wait(asio::redirect_error(asio::use_awaitable, woken));
    if (!woken) sent = co_await exchange.write(asio::buffer(kComment));
  }
  {
    std::lock_guard lock(mu_);
    std::erase(subscribers_, subscriber);
  }
  if (sent) co_await exchange.finish();
}

void TestBridge::emit(std::string_view event, const nlohmann::ordered_json& data) {
  nlohmann::ordered_json message = {{"name", event}, {"data", data}};
  std::string text = "data: " + dumped(message) + "\n\n";
  std::lock_guard lock(mu_);
  for (const auto& subscriber : subscribers_) {
    subscriber->pending += text;
    subscriber->poke(subscriber);
  }
}

asio::awaitable<void> TestBridge::raiseDrop(http::Exchange& exchange) {
  auto paths = co_await readJson(exchange);
  bool valid =
      paths && paths->is_array() && std::ranges::all_of(*paths, [](const Json& path) { return path.is_string(); });
  if (!valid) co_return co_await refuse(exchange, Status::bad_request, "a JSON array of paths is expected");
  emit("drop", nlohmann::ordered_json(*paths));
  exchange.response().result(Status::no_content);
  co_await exchange.send("");
}

asio::awaitable<void> TestBridge::scriptDialog(http::Exchange& exchange) {
  auto answer = co_await readJson(exchange);
  Result<std::string> next;
  if (answer && answer->is_string()) {
    next = answer->get<std::string>();
  } else if (answer && answer->is_object() && answer->contains("error") && (*answer)["error"].is_string()) {
    next = fail((*answer)["error"].get<std::string>());
  } else {
    co_return co_await refuse(exchange, Status::bad_request, R"(a path, "" to cancel, or {"error": text} is expected)");
  }
  {
    std::lock_guard lock(mu_);
    dialogAnswers_.push_back(std::move(next));
  }
  exchange.response().result(Status::no_content);
  co_await exchange.send("");
}

asio::awaitable<void> TestBridge::recordOpened(http::Exchange& exchange) {
  auto url = co_await readJson(exchange);
  if (!url || !url->is_string()) co_return co_await refuse(exchange, Status::bad_request, "a URL text is expected");
  (void)openURL(url->get<std::string>());
  exchange.response().result(Status::no_content);
  co_await exchange.send("");
}

Result<std::string> TestBridge::nextDialogAnswer() {
  std::lock_guard lock(mu_);
  // With nothing scripted, the user cancels.
  if (dialogAnswers_.empty()) return std::string{};
  auto next = std::move(dialogAnswers_.front());
  dialogAnswers_.pop_front();
  return next;
}

Result<std::string> TestBridge::chooseFolder(std::string_view, std::string_view) { return nextDialogAnswer(); }

Result<std::string> TestBridge::chooseFile(std::string_view) { return nextDialogAnswer(); }

Result<void> TestBridge::copyText(std::string_view text) {
  std::lock_guard lock(mu_);
  clipboard_ = text;
  return {};
}

Result<void> TestBridge::openURL(std::string_view url) {
  std::lock_guard lock(mu_);
  opened_.emplace_back(url);
  return {};
}

}  // namespace tamso
