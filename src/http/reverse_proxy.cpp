#include "http/reverse_proxy.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "http/content.hpp"
#include "http/html_insert.hpp"
#include "http/lending_parser.hpp"
#include "http/socket_steps.hpp"
#include "http/thread_cache.hpp"
#include "platform/sockets.hpp"
#include "platform/text.hpp"

namespace tamso::http {

namespace {

namespace bhttp = boost::beast::http;
using asio::ip::tcp;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;
constexpr size_t kPieceSize = 64 * 1024;
constexpr size_t kFirstReadSize = 16 * 1024;
// Bodies up to one piece are read whole before they are sent, so that a request that met a
// kept-alive connection the back end had just closed can be sent again on a new one.
constexpr uint64_t kBufferedBodyLimit = kPieceSize;
// Apache and Node.js close a kept-alive connection after 5 idle seconds; one that has waited
// longer than this in the pool is not worth the try.
constexpr auto kPoolIdle = std::chrono::seconds(3);
constexpr std::string_view kUnavailable = "Backend unavailable. See the application log.";
constexpr std::string_view kTimedOut = "Backend did not answer in time. See the application log.";
constexpr std::string_view kMalformed = "Bad request body.";

// Adds the tokens of a comma-separated field `value` to `tokens`, in lower case: a Connection
// field's are the options of this hop and the names of the fields that belong to it alone
// (RFC 9110, 7.6.1); an Upgrade field's, the protocols offered.
void addTokens(std::string_view value, std::vector<std::string>& tokens) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view token = trimmed(value.substr(0, comma));
    if (!token.empty()) tokens.push_back(lowerCase(token));
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
  }
}

// Whether a back end may read the field `name` as `claim` (lower case, with '-'): some take
// "X_Real_IP" for "X-Real-IP".
bool readsAs(std::string_view name, std::string_view claim) {
  return std::ranges::equal(name, claim, [](char x, char y) { return (x == '_' ? '-' : lowerLetter(x)) == y; });
}

// What a client may claim only through a proxy (the address it came from, the scheme it used):
// the back end gets ours or none, so no client can pass for another or for one on TLS.
bool forwardingClaim(std::string_view name) {
  static constexpr std::string_view kPrefix = "x-forwarded-";
  static constexpr std::array<std::string_view, 6> kNames = {"forwarded",      "x-real-ip",       "x-client-ip",
                                                             "true-client-ip", "front-end-https", "x-url-scheme"};
  return (name.size() >= kPrefix.size() && readsAs(name.substr(0, kPrefix.size()), kPrefix)) ||
         std::ranges::any_of(kNames, [&](std::string_view claim) { return readsAs(name, claim); });
}

// Fields of one hop that a proxy must not pass on whatever the Connection field says (RFC 9110,
// 7.6.1), plus the framing fields we write ourselves and forwarding claims. The parser has named
// every field it knows, so only the names it does not know are read as text.
bool fixedHopField(Field field, std::string_view name) {
  switch (field) {
    case Field::connection:
    case Field::keep_alive:
    case Field::proxy_connection:
    case Field::te:
    case Field::trailer:
    case Field::upgrade:
    case Field::transfer_encoding:
    case Field::content_length:
    case Field::expect:
    case Field::host:
    case Field::forwarded:
      return true;
    case Field::unknown:
      return forwardingClaim(name);
    default:
      return false;
  }
}

bool namedIn(std::string_view name, const std::vector<std::string>& options) {
  return std::ranges::any_of(options, [&](const std::string& option) { return equalsIgnoringCase(name, option); });
}

// Whether sending the request twice has the effect of sending it once (RFC 9110, 9.2.2). A back
// end may act on a request and close the connection without answering it (one that ends kept-
// alive connections, or a crash), so any other request (a form's POST) is never sent again: it
// goes out on a new connection, which no idle time can have closed before it arrives.
bool idempotent(bhttp::verb method) {
  switch (method) {
    case bhttp::verb::get:
    case bhttp::verb::head:
    case bhttp::verb::options:
    case bhttp::verb::trace:
    case bhttp::verb::put:
    case bhttp::verb::delete_:
      return true;
    default:
      return false;
  }
}

// How the request's body travels to the back end.
enum class Body { kNone, kBuffered, kStreamed };

struct Outgoing {
  Body body = Body::kNone;
  bool chunked = false;
  bool upgrade = false;  // a WebSocket or other protocol switch, which gets a connection of its own
  std::string head;
};

Outgoing prepareRequest(const Exchange& exchange, bool hasBody) {
  const auto& request = exchange.request();
  Outgoing out;
  std::vector<std::string> named;
  for (const auto& field : request) {
    if (field.name() == Field::connection) addTokens(field.value(), named);
  }
  out.upgrade = !request[Field::upgrade].empty() && std::ranges::find(named, "upgrade") != named.end();
  out.chunked = !request[Field::transfer_encoding].empty();
  auto length = request[Field::content_length];
  if (hasBody) {
    uint64_t size = 0;
    std::from_chars(length.data(), length.data() + length.size(), size);
    out.body = out.chunked || size > kBufferedBodyLimit ? Body::kStreamed : Body::kBuffered;
  }
  std::string& head = out.head;
  // Built in place, in one allocation for a typical browser's header.
  head.reserve(1024);
  // Only the checked path is ever forwarded, never the raw target the checks did not read.
  head.append(request.method_string()).append(" ").append(exchange.target()->originForm()).append(" HTTP/1.1\r\n");
  for (const auto& field : request) {
    if (fixedHopField(field.name(), field.name_string()) || namedIn(field.name_string(), named)) continue;
    head.append(field.name_string()).append(": ").append(field.value()).append("\r\n");
  }
  if (out.upgrade) head.append("Connection: Upgrade\r\nUpgrade: ").append(request[Field::upgrade]).append("\r\n");
  if (out.chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (!length.empty()) {
    head.append("Content-Length: ").append(length).append("\r\n");
  }
  std::string_view host = exchange.host();
  if (!host.empty()) head.append("Host: ").append(host).append("\r\n");
  head.append("X-Forwarded-For: ").append(exchange.remoteAddress()).append("\r\n");
  head.append("X-Forwarded-Host: ").append(host).append("\r\n");
  head += exchange.scheme() == Scheme::kHttps ? "X-Forwarded-Proto: https\r\n\r\n" : "X-Forwarded-Proto: http\r\n\r\n";
  return out;
}

// A back end behind the TLS side still takes itself to be served over http, so its absolute
// redirects to this same site (Apache's for a folder named without its final slash, among
// others) would send the browser to http on the TLS port, which it cannot open: they get the
// scheme the client used.
std::string locationForClient(std::string_view location, const Exchange& exchange) {
  std::string self = "http://" + std::string(exchange.host());
  if (exchange.scheme() != Scheme::kHttps || !startsWithIgnoringCase(location, self)) return std::string(location);
  std::string_view rest = location.substr(self.size());
  // "http://host:80" is not "http://host:8080": the site's name must end where the path begins.
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return std::string(location);
  return "https://" + std::string(exchange.host()) + std::string(rest);
}

// Parses a back end's answer straight into the exchange's response, after the fields the
// handler set there: no field of this hop passes, and an interim answer (1xx, but a switch of
// protocols) passes nothing. The body goes into buffers the caller lends.
class AnswerParser final : public LendingParser<false> {
 public:
  explicit AnswerParser(const Exchange& exchange, ResponseHeader& response)
      : exchange_(exchange), response_(response), handlerFields_(fieldCount(response)) {}

  [[nodiscard]] unsigned status() const { return status_; }
  [[nodiscard]] bool interim() const { return status_ / 100 == 1 && status_ != 101; }
  // Takes back what an answer that failed part way had put into the response.
  void discard() {
    for (auto field = firstOfTheAnswer(); field != response_.end();) field = response_.erase(field);
  }

 private:
  // The first field the back end's answer added, after those the handler set.
  [[nodiscard]] ResponseHeader::const_iterator firstOfTheAnswer() const {
    return std::next(response_.begin(), static_cast<ptrdiff_t>(handlerFields_));
  }
  static size_t fieldCount(const ResponseHeader& header) {
    return static_cast<size_t>(std::distance(header.begin(), header.end()));
  }

  void on_request_impl(bhttp::verb, beast::string_view, beast::string_view, int, error_code&) override {}
  void on_response_impl(int status, beast::string_view, int, error_code&) override {
    status_ = static_cast<unsigned>(status);
    if (!interim()) response_.result(status_);
  }
  void on_field_impl(Field name, beast::string_view nameText, beast::string_view value, error_code& error) override {
    if (interim() || !storable(nameText, value, error)) return;
    if (name == Field::connection) addTokens(value, named_);
    // The body is sent on as it was decoded, re-framed in chunks: another coding (gzip) would
    // reach the client undeclared, as if it were the content.
    if (name == Field::transfer_encoding && !equalsIgnoringCase(trimmed(value), "chunked")) {
      error = bhttp::error::bad_transfer_encoding;
      return;
    }
    // A length given twice or as a list ("8, 8") passes as the one number it stands for.
    if (name == Field::content_length) {
      lengthToWrite_ = lengthSeen_ || !digitsOnly(value);
      lengthSeen_ = true;
      if (lengthToWrite_) return;
    }
    if (!passes(name) && fixedHopField(name, nameText)) return;
    if (name == Field::location) {
      response_.insert(name, nameText, locationForClient(value, exchange_));
    } else {
      response_.insert(name, nameText, value);
    }
  }
  // The Connection field may come after the fields it names.
  void on_header_impl(error_code&) override {
    if (interim()) return;
    if (lengthToWrite_ && content_length()) response_.set(Field::content_length, std::to_string(*content_length()));
    if (named_.empty()) return;
    for (auto field = firstOfTheAnswer(); field != response_.end();) {
      bool hop = !passes(field->name()) && namedIn(field->name_string(), named_);
      field = hop ? response_.erase(field) : std::next(field);
    }
  }
  // Fields that pass even where this hop's rules would hold them back: the length of the body,
  // and in a switch of protocols, the fields that name the new one.
  [[nodiscard]] bool passes(Field name) const {
    return name == Field::content_length || (status_ == 101 && (name == Field::upgrade || name == Field::connection));
  }

  const Exchange& exchange_;
  ResponseHeader& response_;
  size_t handlerFields_;
  unsigned status_ = 0;
  std::vector<std::string> named_;
  bool lengthSeen_ = false;
  bool lengthToWrite_ = false;
};

// One connection to the back end for one request, and what was read of the answer.
struct Upstream {
  explicit Upstream(const asio::any_io_executor& executor) : socket(executor) {}
  tcp::socket socket;
  beast::flat_buffer buffer;
  std::optional<AnswerParser> parser;
  bool reused = false;
};

// The back ends caught sending more than their answers, for every thread: once any thread has
// caught one, none reuses its connections.
class Distrusted {
 public:
  void add(int port) {
    std::lock_guard lock(mu_);
    ports_.insert(port);
    any_.store(true, std::memory_order_release);
  }
  [[nodiscard]] bool contains(int port) const {
    if (!any_.load(std::memory_order_acquire)) return false;  // as good as always: no lock
    std::lock_guard lock(mu_);
    return ports_.contains(port);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_set<int> ports_;
  std::atomic<bool> any_ = false;
};

Distrusted& distrusted() {
  static Distrusted ports;
  return ports;
}

// Kept-alive connections to the run times, per I/O thread: each thread runs its own event loop,
// so its sockets never cross threads and need no lock. Setting up a connection per request
// would cost a run time such as Apache more than the request itself.
class UpstreamPool {
 public:
  static constexpr size_t kIdlePerPort = 32;

  // Moves a kept-alive connection to `port` into `upstream`, with the read buffer it had:
  // its 16 KiB are not allocated again for every request.
  bool take(int port, Upstream& upstream) {
    if (distrusted().contains(port)) {
      idle_.erase(port);
      return false;
    }
    auto found = idle_.find(port);
    if (found == idle_.end()) return false;
    auto& sockets = found->second;
    while (!sockets.empty()) {
      Idle last = std::move(sockets.back());
      sockets.pop_back();
      State state = stateOf(last, Clock::now());
      if (state == State::kSurplus) {
        distrust(port);
        return false;
      }
      if (state == State::kUsable) {
        upstream.socket = std::move(last.socket);
        upstream.buffer = std::move(last.buffer);
        return true;
      }
    }
    return false;
  }
  void give(int port, Upstream& upstream) {
    // After a swap the old run time has ended and closed its side of every pooled connection:
    // they go at once, not at the next sweep.
    releaseUnusable(port);
    if (distrusted().contains(port)) return;
    auto& sockets = idle_[port];
    if (sockets.size() < kIdlePerPort)
      sockets.push_back({std::move(upstream.socket), std::move(upstream.buffer), Clock::now()});
  }
  // Lets go of the connections that can serve no further request, those to `skip` aside: a run
  // time closes its idle connections after a while, and all of them when it ends (a swap).
  void releaseUnusable(std::optional<int> skip = std::nullopt) {
    auto now = Clock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (it->first == skip) {
        ++it;
        continue;
      }
      bool surplus = false;
      std::erase_if(it->second, [&](Idle& idle) {
        State state = stateOf(idle, now);
        surplus = surplus || state == State::kSurplus;
        return state != State::kUsable;
      });
      if (surplus) distrusted().add(it->first);
      it = surplus || it->second.empty() ? idle_.erase(it) : std::next(it);
    }
  }
  // The back end on `port` sent more than its answer (a body after a 204, bytes past its
  // length), which would be read as the next request's answer. Such bytes are seen only when
  // they come before the connection is used again; later ones cannot be told from the next
  // answer, and would reach another request, maybe another client's. So from then on none of
  // its connections is reused, on any thread.
  void distrust(int port) {
    distrusted().add(port);
    idle_.erase(port);
  }

 private:
  struct Idle {
    tcp::socket socket;
    beast::flat_buffer buffer;
    Clock::time_point since;
  };
  // What an idle connection can still be: of use, of none (past its age, or closed by the back
  // end), or the sign that its back end sent more than its answer.
  enum class State { kUsable, kUnusable, kSurplus };
  static State stateOf(Idle& idle, Clock::time_point now) {
    if (now - idle.since > kPoolIdle) return State::kUnusable;
    switch (pendingInput(idle.socket.native_handle())) {
      case PendingInput::kNothing:
        return State::kUsable;
      case PendingInput::kBytes:
        return State::kSurplus;
      case PendingInput::kEnd:
        break;
    }
    return State::kUnusable;
  }

  std::unordered_map<int, std::vector<Idle>> idle_;
};

UpstreamPool& upstreamPool() { return threadCache<UpstreamPool>(); }

// 64 KiB relay buffers, reused per thread: allocating and zero-filling a fresh one for each
// request cost more than everything else a small proxied answer needs. A lease gives its
// buffer back to the thread that ends it; each thread's list is touched by that thread only.
class RelayBuffer {
 public:
  RelayBuffer() {
    if (spares().empty()) {
      bytes_ = std::make_unique_for_overwrite<char[]>(kPieceSize);
    } else {
      bytes_ = std::move(spares().back());
      spares().pop_back();
    }
  }
  ~RelayBuffer() {
    if (spares().size() < kSparesPerThread) spares().push_back(std::move(bytes_));
  }
  RelayBuffer(const RelayBuffer&) = delete;
  RelayBuffer& operator=(const RelayBuffer&) = delete;

  [[nodiscard]] char* data() const { return bytes_.get(); }
  [[nodiscard]] static constexpr size_t size() { return kPieceSize; }

 private:
  static constexpr size_t kSparesPerThread = 16;
  static std::vector<std::unique_ptr<char[]>>& spares() { return threadCache<std::vector<std::unique_ptr<char[]>>>(); }
  std::unique_ptr<char[]> bytes_;
};

// Why a request could not be answered from the back end.
enum class Failure { kNone, kUnreachable, kTimedOut, kMalformedBody, kClientGone };

asio::awaitable<bool> connectTo(tcp::socket& socket, int port) {
  tcp::endpoint backend(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  boost::system::error_code error;
  socket.open(tcp::v4(), error);
  if (error) co_return false;
  keepFromChildren(socket.native_handle());
  std::tie(error) = co_await socket.async_connect(backend, kAwait);
  if (error) co_return false;
  socket.set_option(tcp::no_delay(true), error);
  socket.non_blocking(true, error);
  reportWhatReadsLeave(socket.native_handle());
  co_return true;
}

// Reads the whole (small) request body into `into`.
asio::awaitable<Result<size_t>> readWholeBody(Exchange& exchange, RelayBuffer& into) {
  size_t size = 0;
  while (true) {
    auto read = co_await exchange.readBody(asio::buffer(into.data() + size, into.size() - size));
    if (!read) co_return std::unexpected(read.error());
    if (*read == 0) co_return size;
    size += *read;
  }
}

// Streams the request body to the back end, re-framed in chunks when it came chunked (the
// exchange hands us the decoded bytes). Each piece sent renews the back end's time limit.
asio::awaitable<Failure> relayRequestBody(Exchange& exchange, tcp::socket& socket, bool chunked) {
  RelayBuffer piece;
  while (true) {
    auto read = co_await exchange.readBody(asio::buffer(piece.data(), piece.size()));
    if (!read)
      co_return read.error().detail == Exchange::kMalformedBody ? Failure::kMalformedBody : Failure::kClientGone;
    if (*read == 0) break;
    ChunkSizeStorage size;
    std::array<asio::const_buffer, 3> frame{chunked ? chunkSizeLine(*read, size) : asio::const_buffer(),
                                            asio::buffer(piece.data(), *read), asio::buffer("\r\n", chunked ? 2 : 0)};
    exchange.watchUpstream(&socket, exchange.limits().upstreamHeader);
    if (!co_await writeAll(socket, frame)) co_return Failure::kUnreachable;
  }
  if (!chunked) co_return Failure::kNone;
  co_return co_await writeAll(socket, asio::const_buffer("0\r\n\r\n", 5)) ? Failure::kNone : Failure::kUnreachable;
}

// Whether a back end's switch of protocols goes to one the client offered: a switch nobody
// asked for, or to another protocol, would tunnel what neither side expects.
bool switchOffered(const RequestHeader& request, const ResponseHeader& answer, const Outgoing& out) {
  if (!out.upgrade) return false;
  std::vector<std::string> offered;
  addTokens(request[Field::upgrade], offered);
  return std::ranges::find(offered, lowerCase(trimmed(answer[Field::upgrade]))) != offered.end();
}

// Sends the request on `upstream` and reads the answer's header, all within the back end's
// time limit and while the client stays.
asio::awaitable<Failure> exchangeHeaders(Exchange& exchange, Upstream& upstream, const Outgoing& out,
                                         std::string_view body) {
  auto& socket = upstream.socket;
  exchange.watchUpstream(&socket, exchange.limits().upstreamHeader);
  std::array<asio::const_buffer, 2> first{asio::buffer(out.head), asio::buffer(body)};
  bool sent = co_await writeAll(socket, first);
  Failure failure = sent ? Failure::kNone : Failure::kUnreachable;
  if (sent && out.body == Body::kStreamed) failure = co_await relayRequestBody(exchange, socket, out.chunked);
  exchange.watchUpstream(&socket, exchange.limits().upstreamHeader);
  // Interim answers (103 Early Hints and the like) are not passed on; a switch of protocols is final.
  while (failure == Failure::kNone) {
    upstream.parser.emplace(exchange, exchange.response());
    upstream.parser->body_limit(boost::none);
    upstream.parser->skip(exchange.isHead());
    // Nothing to read first unless an interim answer came with more: the answer cannot be there yet.
    auto error = upstream.buffer.size() == 0
                     ? co_await awaitMessage<ReadUntil::kHeader>(socket, upstream.buffer, *upstream.parser)
                     : co_await readMessage<ReadUntil::kHeader>(socket, upstream.buffer, *upstream.parser);
    if (error || detail::stepFails()) failure = Failure::kUnreachable;
    if (error || !upstream.parser->interim()) break;
  }
  if (failure == Failure::kNone && upstream.parser->status() == 101 &&
      !switchOffered(exchange.request(), exchange.response(), out)) {
    failure = Failure::kUnreachable;
  }
  if (exchange.upstreamTimedOut()) failure = Failure::kTimedOut;
  if (exchange.clientGone()) failure = Failure::kClientGone;
  if (failure != Failure::kNone && upstream.parser) upstream.parser->discard();
  co_return failure;
}

// The exchange's snippet for an HTML answer of the back end, with the header made to fit: a
// declared length grows by the snippet's, and an entity tag goes, since it names other bytes.
std::optional<HtmlInsert> htmlInsertFor(Exchange& exchange) {
  auto& response = exchange.response();
  if (exchange.htmlInsert().empty() || !takesHtmlInsert(response)) return std::nullopt;
  if (auto length = response[Field::content_length]; !length.empty()) {
    uint64_t size = 0;
    if (std::from_chars(length.data(), length.data() + length.size(), size).ec != std::errc{}) return std::nullopt;
    setContentLength(response, size + exchange.htmlInsert().size());
  }
  response.erase(Field::etag);
  return HtmlInsert(exchange.htmlInsert());
}

// Relays the answer's body as it arrives, each piece written before the next is read, so a
// slow client slows the back end instead of filling memory. When nothing more has arrived, what
// the client is owed goes out before the wait: a stream's header or its latest event is never
// held back. With `insert`, each piece passes through it on its way. False when either side
// failed.
asio::awaitable<bool> relayResponseBody(Exchange& exchange, Upstream& upstream, std::optional<HtmlInsert>& insert) {
  auto& parser = *upstream.parser;
  RelayBuffer piece;
  std::string edited;
  while (!parser.is_done()) {
    if (detail::stepFails()) co_return false;
    if (detail::loopTurnDue()) co_await asio::post(upstream.socket.get_executor(), asio::use_awaitable);
    parser.lend(piece.data(), piece.size());
    boost::system::error_code error;
    bhttp::read_some(upstream.socket, upstream.buffer, parser, error);
    size_t got = piece.size() - parser.left();
    if (error == bhttp::error::need_buffer || (error == asio::error::would_block && got > 0)) error = {};
    if (error == asio::error::would_block) {
      detail::stepsWithoutLoop() = 0;
      if (!exchange.headerSent() && !co_await exchange.sendHeader()) co_return false;
      auto [waitError] = co_await upstream.socket.async_wait(asio::socket_base::wait_read, kAwait);
      if (waitError) co_return false;
      continue;
    }
    if (error && !parser.is_done()) co_return false;
    if (got == 0 && !parser.is_done()) continue;
    std::string_view bytes(piece.data(), got);
    if (insert) {
      edited.clear();
      insert->feed(bytes, edited);
      bytes = edited;
    }
    // The last piece carries the end of the response: a small answer leaves in one write.
    if (!co_await exchange.write(asio::buffer(bytes), parser.is_done() && !insert)) co_return false;
  }
  if (insert) {
    edited.clear();
    insert->finish(edited);
    if (!co_await exchange.write(asio::buffer(edited), true)) co_return false;
  }
  co_return co_await exchange.finish();
}

asio::awaitable<void> answerFailure(Exchange& exchange, Failure failure) {
  switch (failure) {
    case Failure::kTimedOut:
      co_return co_await plainTextError(exchange, Status::gateway_timeout, kTimedOut);
    case Failure::kMalformedBody:
      exchange.closeAfterResponse();
      co_return co_await plainTextError(exchange, Status::bad_request, kMalformed);
    case Failure::kClientGone:
      co_return exchange.abandon();
    default:
      co_return co_await plainTextError(exchange, Status::bad_gateway, kUnavailable);
  }
}

}  // namespace

void releaseIdleUpstreams() { upstreamPool().releaseUnusable(); }

asio::awaitable<void> forwardRequest(Exchange& exchange, int port) {
  Outgoing out = prepareRequest(exchange, !exchange.bodyComplete());
  RelayBuffer body;
  size_t bodySize = 0;
  if (out.body == Body::kBuffered) {
    auto read = co_await readWholeBody(exchange, body);
    if (!read) {
      co_return co_await answerFailure(
          exchange, read.error().detail == Exchange::kMalformedBody ? Failure::kMalformedBody : Failure::kClientGone);
    }
    bodySize = *read;
  }
  Upstream upstream(co_await asio::this_coro::executor);
  // A kept-alive connection first, when the request can be sent again should the back end have
  // closed it meanwhile: that shows as a failure before any byte of the answer.
  bool resendable = out.body != Body::kStreamed && !out.upgrade && idempotent(exchange.request().method());
  Failure failure = Failure::kUnreachable;
  for (int attempt = 0; attempt < 2 && failure == Failure::kUnreachable; ++attempt) {
    upstream.reused = attempt == 0 && resendable && upstreamPool().take(port, upstream);
    if (!upstream.reused) {
      upstream.socket = tcp::socket(co_await asio::this_coro::executor);
      if (!co_await connectTo(upstream.socket, port)) break;
      // Room for a typical header and a small body in one read; an empty buffer reads 512 bytes at a time.
      upstream.buffer.reserve(kFirstReadSize);
    }
    upstream.buffer.clear();
    failure = co_await exchangeHeaders(exchange, upstream, out, std::string_view(body.data(), bodySize));
    // Only a connection that failed before any byte of an answer may have been closed idle.
    if (!upstream.reused || (upstream.parser && upstream.parser->got_some())) break;
  }
  // An answer that began on a connection used before and broke is most likely bytes the back
  // end sent past an earlier answer.
  if (failure == Failure::kUnreachable && upstream.reused && upstream.parser && upstream.parser->got_some()) {
    upstreamPool().distrust(port);
  }
  if (failure != Failure::kNone) {
    exchange.watchUpstream(nullptr);
    co_return co_await answerFailure(exchange, failure);
  }
  exchange.watchUpstream(&upstream.socket);
  if (out.upgrade && upstream.parser->status() == 101) {
    exchange.watchUpstream(nullptr);
    if (co_await exchange.sendHeader()) co_await exchange.tunnel(upstream.socket, upstream.buffer);
    co_return;
  }
  std::optional<HtmlInsert> insert = htmlInsertFor(exchange);
  bool relayed = co_await relayResponseBody(exchange, upstream, insert);
  exchange.watchUpstream(nullptr);
  if (!relayed && !exchange.headerSent() && !exchange.clientGone()) {
    // Broken before any of it went out (a bad first chunk): an answer of our own instead.
    upstream.parser->discard();
    co_return co_await answerFailure(exchange, Failure::kUnreachable);
  }
  // Cut after the header went out: the client must see the answer end early, never complete.
  if (!relayed) co_return exchange.abandon();
  // After a HEAD, a back end that answers every method alike may still send the body it left
  // out, after the answer and too late to be seen here: its connection is not reused.
  if (!upstream.parser->keep_alive() || out.upgrade || exchange.isHead()) co_return;
  if (upstream.buffer.size() == 0) {
    upstreamPool().give(port, upstream);
  } else {
    upstreamPool().distrust(port);
  }
}

}  // namespace tamso::http
