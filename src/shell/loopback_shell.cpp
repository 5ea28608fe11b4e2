/*
 * Serves a browser page and the HTTP channel through which it drives the App. A request enters at
 * serve, where access grades it by peer address, Host and token, and route hands it to the page,
 * file, call, event or URL handler. Calls run on the calls_ pool while their coroutine waits on a
 * timer; events go the other way, from emit into each subscriber's pending text, which
 * streamEvents writes out. mu_ guards the subscriber list and the closed flags, since emit and
 * close may run on other threads. Shutting down needs close first, to turn new calls away, and
 * drainCalls after it.
 */
#include "shell/loopback_shell.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "http/content.hpp"
#include "http/media_types.hpp"
#include "platform/confined_dir.hpp"
#include "platform/files.hpp"
#include "platform/hex.hpp"

namespace tamso {

namespace asio = boost::asio;
using http::Field;
using http::Status;
using Json = nlohmann::json;

namespace {

constexpr std::string_view kTokenCookie = "tamso-token";
// 1048576 bytes; a body of exactly that size still passes, one byte more is refused.
constexpr size_t kBodyLimit = 1 << 20;
// A comment line now and then tells a vanished event reader from a quiet App.
constexpr auto kKeepAlive = std::chrono::seconds(15);

// Provides the binding the desktop shell injects, over this channel's HTTP routes. `@TOKEN@`
// is replaced by the token as a JSON string, `@IN_TAB@` by true or false.
constexpr std::string_view kBindingScript = R"(<script>
(() => {
  const token = @TOKEN@;
  // The token has done its work once the page is here (its cookie serves the page's files and
  // a reload); it need not stay in the address bar or the history.
  history.replaceState(null, '', '/');
  const post = (path, value) => fetch(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Tamso-Token': token },
    body: JSON.stringify(value),
  });
  const handlers = new Map();
  const notify = (name, data) => {
    for (const handler of handlers.get(name) || []) handler(data);
  };
  const events = new EventSource('/events?token=' + encodeURIComponent(token));
  events.onmessage = (message) => {
    const event = JSON.parse(message.data);
    notify(event.name, event.data);
  };
  const listen = (name, handler) => {
    if (!handlers.has(name)) handlers.set(name, []);
    handlers.get(name).push(handler);
  };
  const binding = {
    async call(operation, ...args) {
      const response = await post('/call/' + encodeURIComponent(operation), args);
      const body = await response.json();
      if (!response.ok) throw new Error(body.error);
      // The App is gone: the stream would only try again and again.
      if (operation === 'QuitApp') events.close();
      return body;
    },
    on: listen,
    onFileDrop: (handler) => listen('drop', handler),
    openURL: (url) => { post('/open', url); },
    inBrowserTab: @IN_TAB@,
  };
  if (binding.inBrowserTab) {
    window.addEventListener('drop', (event) => {
      if (!event.dataTransfer || !event.dataTransfer.types.includes('Files')) return;
      binding.call('PickFolder').then((path) => { if (path) notify('drop', [path]); }, () => {});
    });
  }
  window.tamso = binding;
})();
</script>
)";

// Indent -1 keeps the whole value on one line, and line breaks inside strings are escaped; emit
// relies on this, because an event must fit on a single "data:" line.
std::string dumped(const nlohmann::ordered_json& value) {
  // Paths need not be UTF-8; a replaced byte beats a failed answer.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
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

// Returns the first cookie with that name, or an empty text. For "a=1; tamso-token=xyz" the first
// round drops "a=1;", the second strips the space and returns "xyz". The '=' must follow the name
// directly, so "tamso-token2=q" does not match.
std::string cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    size_t end = std::min(header.find(';'), header.size());
    std::string_view pair = header.substr(0, end);
    pair.remove_prefix(std::min(pair.find_first_not_of(' '), pair.size()));
    if (pair.starts_with(name) && pair.substr(name.size()).starts_with('='))
      return std::string(pair.substr(name.size() + 1));
    // The last pair has no ';', so end is already the header's size; capping end + 1 empties the
    // header and ends the loop.
    header.remove_prefix(std::min(end + 1, header.size()));
  }
  return {};
}

// Reads exactly the size measured beforehand, looping because one read may return less. A file
// that ends early gives nothing, rather than a text padded with zero bytes.
std::optional<std::string> readWhole(const UniqueFd& file, uint64_t size) {
  std::string text(size, '\0');
  size_t done = 0;
  while (done < text.size()) {
    auto read = readAt(file, std::span(text).subspan(done), done);
    if (!read || *read == 0) return std::nullopt;
    done += *read;
  }
  return text;
}

// The requests the cookie alone may make. They mirror the first two branches of route; a path
// added here becomes reachable without the token in query or header.
bool pageFileRequest(std::string_view method, std::string_view path) {
  return method == "GET" && (path == "/" || path.starts_with("/assets/"));
}

}  // namespace

bool loopbackPeer(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
  return address.is_loopback();
}

// An empty expected token matches nothing; otherwise a request without the cookie, for which
// cookieValue returns an empty text, would be let in.
bool tokenMatches(std::string_view presented, std::string_view expected) {
  // The length of a random token is no secret; only its content is compared in constant time.
  return presented.size() == expected.size() && !expected.empty() &&
         CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

Result<std::string> newBridgeToken() {
  std::array<unsigned char, 32> bytes{};
  // On failure the array may still hold its zeros, so the result must be checked before it becomes
  // a token.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return fail("error.generic", "no random bytes");
  return hexText(bytes);
}

PageFiles pageFolder(std::filesystem::path folder) {
  // The folder is opened anew for each name, so rebuilt files show up without a restart. Every
  // failure along the chain, and an entry that is not a file, ends as the same empty result.
  return [folder = std::move(folder)](std::string_view name) -> std::optional<std::string> {
    auto root = ConfinedDir::open(folder);
    Result<UniqueFd> file = root ? root->openRead(name) : fail("error.folderRead");
    auto info = file ? entryInfo(*file) : Result<EntryInfo>(fail("error.folderRead"));
    if (!info || !info->file()) return std::nullopt;
    return readWhole(*file, info->size);
  };
}

PageFiles embeddedPageFiles(std::span<const EmbeddedFile> files, std::string_view folder) {
  // Captures views, not copies: the file table and the folder text must outlive the returned
  // function. Only the content found is copied.
  return [files, folder](std::string_view name) -> std::optional<std::string> {
    auto found = findEmbedded(files, folder, name);
    if (!found) return std::nullopt;
    return std::string(*found);
  };
}

// One open event stream. The shell's list, the stream's coroutine and each posted wake share
// ownership, so it lasts until the last of them lets go.
struct LoopbackShell::Subscriber {
  explicit Subscriber(const asio::any_io_executor& executor) : wake(executor) {}
  asio::steady_timer wake;
  std::string pending;  // guarded by the shell's mutex
  bool closed = false;  // likewise
  // Wakes the stream on its own I/O thread; a wake that finds no wait is harmless, because the
  // stream looks at `pending` before every wait.
  void poke(const std::shared_ptr<Subscriber>& self) {
    // The timer is not thread-safe, so the cancel is posted to its executor instead of being made
    // on the caller's thread. Holding self keeps the timer alive if the stream ends before the
    // post runs.
    asio::post(wake.get_executor(), [self] { self->wake.cancel(); });
  }
};

LoopbackShell::LoopbackShell(App& app, Setup setup)
    : app_(app), setup_(std::move(setup)), host_("127.0.0.1:" + std::to_string(setup_.port)) {}

// mu_ and subscribers_ are declared after calls_ and so destroyed before it. Draining here keeps a
// call that still emits from touching them once they are gone.
LoopbackShell::~LoopbackShell() {
  close();
  drainCalls();
}

// The token goes in unescaped, which suits the hexadecimal digits of newBridgeToken; other
// characters could need percent-encoding.
std::string LoopbackShell::pageAddress() const { return "http://" + host_ + "/?token=" + setup_.token; }

// Both flags are set under one lock, so a stream being opened either sees closed_ and is refused
// or is already in the list and gets told to end.
void LoopbackShell::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (const auto& subscriber : subscribers_) {
    subscriber->closed = true;
    subscriber->poke(subscriber);
  }
}

void LoopbackShell::drainCalls() { calls_.join(); }

bool LoopbackShell::closing() {
  std::lock_guard lock(mu_);
  return closed_;
}

// The first credential found decides, in the order query, header, cookie. A wrong token in the
// query is refused even when the cookie is right.
LoopbackShell::Access LoopbackShell::access(const http::Exchange& exchange) const {
  const auto& request = exchange.request();
  // The Host must match to the letter, port included, so "localhost" with the right port is
  // refused too.
  if (!loopbackPeer(exchange.remote().address()) || request[Field::host] != host_) return Access::kNone;
  auto target = boost::urls::parse_origin_form(request.target());
  if (!target) return Access::kNone;
  if (auto found = target->params().find("token"); found != target->params().end())
    return tokenMatches((*found).value, setup_.token) ? Access::kAll : Access::kNone;
  if (request.count("X-Tamso-Token"))
    return tokenMatches(request["X-Tamso-Token"], setup_.token) ? Access::kAll : Access::kNone;
  return tokenMatches(cookieValue(request[Field::cookie], kTokenCookie), setup_.token) ? Access::kPageFiles
                                                                                       : Access::kNone;
}

asio::awaitable<void> LoopbackShell::serve(http::Exchange& exchange) {
  const Access granted = access(exchange);
  if (granted == Access::kNone) co_return co_await refuse(exchange, Status::forbidden, "403 forbidden");
  // Needs no check: access has already refused any target that does not parse.
  auto target = boost::urls::parse_origin_form(exchange.request().target());
  // The path is percent-decoded once, and both the cookie's limit and route judge this same text,
  // so an encoded spelling cannot pass one and mean something else to the other.
  std::string path = target->path();
  if (granted == Access::kPageFiles && !pageFileRequest(exchange.method(), path))
    co_return co_await refuse(exchange, Status::forbidden, "403 forbidden");
  co_await route(exchange, path);
}

// Handlers get the path without its prefix: "/assets/index.js" becomes "assets/index.js", the name
// PageFiles expects, and "/call/QuitApp" becomes "QuitApp". A known path with the wrong method
// falls through to serveMore and then the 404.
asio::awaitable<void> LoopbackShell::route(http::Exchange& exchange, std::string_view path) {
  const bool get = exchange.method() == "GET";
  const bool post = exchange.method() == "POST";
  if (get && path == "/") co_return co_await servePage(exchange);
  if (get && path.starts_with("/assets/")) co_return co_await serveFile(exchange, path.substr(1));
  if (post && path.starts_with("/call/")) co_return co_await serveCall(exchange, path.substr(6));
  if (get && path == "/events") co_return co_await streamEvents(exchange);
  if (post && path == "/open") co_return co_await openAsked(exchange);
  if (co_await serveMore(exchange, path)) co_return;
  co_await refuse(exchange, Status::not_found, "404 page not found");
}

asio::awaitable<bool> LoopbackShell::serveMore(http::Exchange&, std::string_view) { co_return false; }

asio::awaitable<void> LoopbackShell::servePage(http::Exchange& exchange) {
  auto page = setup_.page("index.html");
  if (!page) co_return co_await refuse(exchange, Status::service_unavailable, "the page is not built");
  // Before the page's first script, so the binding exists when the page decides its mode.
  std::string script(kBindingScript);
  // 7 and 8 are the lengths of the two placeholders and must change with them. Dumping the token
  // as JSON adds the quotes the script needs.
  script.replace(script.find("@TOKEN@"), 7, Json(setup_.token).dump());
  script.replace(script.find("@IN_TAB@"), 8, setup_.inBrowserTab ? "true" : "false");
  // The tag is left open in the search so that one with attributes matches as well; a page without
  // scripts gets the binding at its very start.
  size_t at = page->find("<script");
  page->insert(at == std::string::npos ? 0 : at, script);
  auto& response = exchange.response();
  response.set(Field::content_type, "text/html; charset=utf-8");
  response.set(Field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  // A site previewed on 127.0.0.1 is the same site as this page (ports do not count), so it could
  // frame the page, cookie and all, under a decoy and have the user click its buttons.
  response.set("Content-Security-Policy", "frame-ancestors 'none'");
  response.set("X-Frame-Options", "DENY");
  // The page's assets are fetched by the browser without the query, so the token rides along
  // as a cookie that no other site can send.
  response.set(Field::set_cookie,
               std::string(kTokenCookie) + "=" + setup_.token + "; Path=/; HttpOnly; SameSite=Strict");
  co_await exchange.send(*page);
}

asio::awaitable<void> LoopbackShell::serveFile(http::Exchange& exchange, std::string_view name) {
  auto content = setup_.page(name);
  if (!content) co_return co_await refuse(exchange, Status::not_found, "404 page not found");
  auto& response = exchange.response();
  // With nosniff set the browser trusts this type instead of guessing, and would refuse a script
  // served under a wrong one.
  response.set(Field::content_type, http::typeByExtension(name));
  response.set(Field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  co_await exchange.send(*content);
}

asio::awaitable<void> LoopbackShell::serveCall(http::Exchange& exchange, std::string_view operation) {
  auto arguments = co_await readJson(exchange);
  if (!arguments) {
    nlohmann::ordered_json error = {{"error", "error.generic: the arguments are not a JSON array"}};
    co_return co_await sendJson(exchange, Status::unprocessable_entity, error);
  }
  // Checked after the body has arrived, since close may have run while it was being read.
  if (closing()) co_return co_await refuse(exchange, Status::service_unavailable, "the shell is closing");
  // Calls may block for seconds (a back end's start), so they run on the shell's own threads;
  // the answer wakes this coroutine on its I/O thread, which only ever waits.
  struct Pending {
    // Set to the end of time, the timer never expires by itself; only the worker's cancel ends the
    // wait.
    explicit Pending(const asio::any_io_executor& executor) : done(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer done;
    CallResult result;
  };
  auto pending = std::make_shared<Pending>(co_await asio::this_coro::executor);
  // The operation's name is copied, being a view of the request's path, and pending is shared so
  // that the timer and the result exist for whichever side finishes last.
  asio::post(calls_, [this, pending, name = std::string(operation), args = std::move(*arguments)] {
    pending->result = app_.call(name, args);
    // Runs once this coroutine waits: nothing between the post and the wait lets it run sooner.
    asio::post(pending->done.get_executor(), [pending] { pending->done.cancel(); });
  });
  boost::system::error_code woken;
  // The cancel arrives as an error code; without the redirect it would be thrown as an exception.
  co_await pending->done.async_wait(asio::redirect_error(asio::use_awaitable, woken));
  CallResult result = std::move(pending->result);
  if (!result.ok) {
    // The binding's call turns this field into the Error it throws, for any status outside the
    // 200s.
    nlohmann::ordered_json error = {{"error", result.error}};
    co_return co_await sendJson(exchange, Status::unprocessable_entity, error);
  }
  co_await sendJson(exchange, Status::ok, result.value);
}

asio::awaitable<void> LoopbackShell::streamEvents(http::Exchange& exchange) {
  auto subscriber = std::make_shared<Subscriber>(co_await asio::this_coro::executor);
  bool subscribed = false;
  {
    std::lock_guard lock(mu_);
    // The test and the insertion share one lock, so close cannot slip between them and leave a
    // stream that nobody ends.
    if (!closed_) subscribers_.push_back(subscriber);
    subscribed = !closed_;
  }
  if (!subscribed) co_return co_await refuse(exchange, Status::service_unavailable, "the shell is closing");
  auto& response = exchange.response();
  response.set(Field::content_type, "text/event-stream");
  response.set(Field::cache_control, "no-store");
  constexpr std::string_view kComment = ": tamso\n\n";
  // A line starting with a colon is ignored by EventSource; sending one now gets the response's
  // headers out before any event exists.
  bool sent = co_await exchange.write(asio::buffer(kComment));
  while (sent) {
    std::string batch;
    bool closed = false;
    {
      std::lock_guard lock(mu_);
      // Takes all waiting events at once, to go out in one write. The lock ends with this block,
      // because holding it across a co_await would stall emit and close.
      batch = std::exchange(subscriber->pending, {});
      closed = subscriber->closed;
    }
    if (closed) break;
    if (!batch.empty()) {
      sent = co_await exchange.write(asio::buffer(batch));
      // Back to the top without waiting: events may have been added during the write, and their
      // wake found no wait to cancel.
      continue;
    }
    subscriber->wake.expires_after(kKeepAlive);
    boost::system::error_code woken;
    co_await subscriber->wake.async_wait(asio::redirect_error(asio::use_awaitable, woken));
    // No error means 15 seconds passed in silence, so a keep-alive is due; a failed write then
    // ends the loop. An error means a poke, and the next round looks at what changed.
    if (!woken) sent = co_await exchange.write(asio::buffer(kComment));
  }
  {
    std::lock_guard lock(mu_);
    std::erase(subscribers_, subscriber);
  }
  if (sent) co_await exchange.finish();
}

// An event "drop" with ["/a"] becomes the line data: {"name":"drop","data":["/a"]} and a blank
// line, which ends it. With no stream open the event is lost, not kept for later.
void LoopbackShell::emit(std::string_view event, const nlohmann::ordered_json& data) {
  nlohmann::ordered_json message = {{"name", event}, {"data", data}};
  std::string text = "data: " + dumped(message) + "\n\n";
  std::lock_guard lock(mu_);
  for (const auto& subscriber : subscribers_) {
    subscriber->pending += text;
    subscriber->poke(subscriber);
  }
}

asio::awaitable<void> LoopbackShell::openAsked(http::Exchange& exchange) {
  auto url = co_await readJson(exchange);
  if (!url || !url->is_string()) co_return co_await refuse(exchange, Status::bad_request, "a URL text is expected");
  (void)openURL(url->get<std::string>());
  co_await answerDone(exchange);
}

// Too large, cut off and malformed bodies all give nothing, as does an empty one. A body of null
// is valid JSON and comes back as a value.
asio::awaitable<std::optional<Json>> LoopbackShell::readJson(http::Exchange& exchange) {
  auto body = co_await readBody(exchange);
  if (!body) co_return std::nullopt;
  // The false turns exceptions off; bad input then yields a discarded value, tested next.
  Json value = Json::parse(*body, nullptr, false);
  if (value.is_discarded()) co_return std::nullopt;
  co_return value;
}

asio::awaitable<void> LoopbackShell::sendJson(http::Exchange& exchange, Status status,
                                              const nlohmann::ordered_json& value) {
  exchange.response().result(status);
  exchange.response().set(Field::content_type, "application/json");
  exchange.response().set(Field::cache_control, "no-store");
  co_await exchange.send(dumped(value));
}

asio::awaitable<void> LoopbackShell::refuse(http::Exchange& exchange, Status status, std::string_view text) {
  co_await http::plainTextError(exchange, status, text);
}

asio::awaitable<void> LoopbackShell::answerDone(http::Exchange& exchange) {
  exchange.response().result(Status::no_content);
  co_await exchange.send("");
}

}  // namespace tamso
