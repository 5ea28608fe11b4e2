#include "http/connection.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <charconv>
#include <ctime>
#include <span>
#include <vector>

#include "http/drain_aware_buffer.hpp"
#include "http/file_send.hpp"
#include "http/http_date.hpp"
#include "http/socket_steps.hpp"
#include "http/thread_cache.hpp"
#include "platform/sockets.hpp"
#include "platform/text.hpp"

namespace tamso::http {
namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
namespace bhttp = beast::http;

// Requests whose unread body is at most this large are drained to keep the connection.
constexpr uint64_t kDrainLimit = 256 * 1024;
constexpr size_t kSendfileStep = 1 << 20;
// What an idle connection reads at once: a request's header, or several pipelined ones.
constexpr size_t kIdleReceive = 4096;

// The Date of every answer, formatted once a second per thread.
struct DateCache {
  std::time_t second = 0;
  std::string text;
};

std::string_view httpDateNow() {
  auto& cache = threadCache<DateCache>();
  std::time_t now = std::time(nullptr);
  if (now != cache.second) {
    cache.text = formatHttpDate(now);
    cache.second = now;
  }
  return cache.text;
}

bool statusHasBody(unsigned status) { return status >= 200 && status != 204 && status != 304; }

std::string serialize(const ResponseHeader& header) {
  std::string out;
  out.reserve(256);
  out += "HTTP/1.1 ";
  out += std::to_string(header.result_int());
  out += ' ';
  std::string_view reason = header.reason();
  out += reason.empty() ? std::string_view(bhttp::obsolete_reason(header.result())) : reason;
  out += "\r\n";
  for (const auto& field : header) {
    out += field.name_string();
    out += ": ";
    out += field.value();
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

bool isQuietEnd(const boost::system::error_code& error) {
  return error == bhttp::error::end_of_stream || error == asio::error::eof || error == asio::error::operation_aborted ||
         error == asio::error::connection_reset || error == asio::error::bad_descriptor ||
         error == bhttp::error::partial_message;
}

// The parser refused the bytes (a bad chunk size, say), rather than the client leaving.
bool malformed(const boost::system::error_code& error) {
  return error.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category() &&
         error != bhttp::error::end_of_stream && error != bhttp::error::partial_message;
}

}  // namespace

// ---- Exchange ------------------------------------------------------------------------------

asio::const_buffer chunkSizeLine(size_t size, ChunkSizeStorage& storage) {
  char* end = std::to_chars(storage.data(), storage.data() + storage.size() - 2, size, 16).ptr;
  *end++ = '\r';
  *end++ = '\n';
  return {storage.data(), static_cast<size_t>(end - storage.data())};
}

Exchange::Exchange(Connection& connection, const RequestHeader& request, bool requestHasBody, bool keepAlive)
    : connection_(connection),
      request_(request),
      target_(readRequestTarget(request.target())),
      requestHasBody_(requestHasBody),
      keepAlive_(keepAlive) {
  response_.result(Status::ok);
}

std::string_view Exchange::host() const {
  if (target_ && !target_->authority.empty()) return target_->authority;
  return request_[Field::host];
}

asio::ip::tcp::endpoint Exchange::remote() const { return connection_.remote_; }

const std::string& Exchange::remoteAddress() const {
  if (connection_.remoteText_.empty()) connection_.remoteText_ = connection_.remote_.address().to_string();
  return connection_.remoteText_;
}

Scheme Exchange::scheme() const { return connection_.scheme_; }

bool Exchange::bodyAllowed() const { return !isHead() && statusHasBody(response_.result_int()); }

std::string Exchange::prepareHeader() {
  headerSent_ = true;
  response_.version(11);
  if (!response_.count(Field::date)) response_.set(Field::date, httpDateNow());
  // An upgrade keeps its own Connection and Upgrade fields, and the connection ends as HTTP.
  if (response_.result() == Status::switching_protocols) {
    keepAlive_ = false;
    return serialize(response_);
  }
  if (auto length = response_[Field::content_length]; !length.empty()) {
    lengthDeclared_ = std::from_chars(length.data(), length.data() + length.size(), declaredLength_).ec == std::errc{};
  }
  if (statusHasBody(response_.result_int()) && !lengthDeclared_ && !isHead()) {
    if (request_.version() >= 11) {
      response_.set(Field::transfer_encoding, "chunked");
      chunked_ = true;
    } else {
      keepAlive_ = false;  // the end of the body is the end of the connection
    }
  }
  if (!keepAlive_) {
    response_.set(Field::connection, "close");
  } else if (request_.version() < 11) {
    response_.set(Field::connection, "keep-alive");
  }
  return serialize(response_);
}

asio::awaitable<bool> Exchange::sendHeader() { co_return co_await write({}); }

asio::awaitable<bool> Exchange::send(std::string_view body) {
  if (!headerSent_ && statusHasBody(response_.result_int())) setContentLength(response_, body.size());
  co_return co_await write(asio::buffer(body), true);
}

asio::awaitable<bool> Exchange::sendFile(const UniqueFd& file, uint64_t offset, uint64_t length) {
  if (!co_await sendHeader()) co_return false;
  if (!bodyAllowed() || length == 0) co_return true;
  // Counted only once sent: a file that shrank meanwhile leaves the body short, and the
  // connection must then close rather than wait for the rest with the client.
  bool sent = co_await connection_.sendFile(file, offset, length);
  if (sent) bodySent_ += length;
  co_return sent;
}

// Whatever is due goes out in one gathered write (header, chunk framing, body, end of body):
// a small answer is then one send and one packet.
asio::awaitable<bool> Exchange::write(asio::const_buffer piece, bool last) {
  std::string head = headerSent_ ? std::string() : prepareHeader();
  std::array<asio::const_buffer, 5> pieces;
  size_t count = 0;
  auto add = [&](asio::const_buffer bytes) {
    if (bytes.size() > 0) pieces[count++] = bytes;
  };
  add(asio::buffer(head));
  ChunkSizeStorage size;
  if (bodyAllowed() && piece.size() > 0) {
    bodySent_ += piece.size();
    if (chunked_) add(chunkSizeLine(piece.size(), size));
    add(piece);
    if (chunked_) add(asio::const_buffer("\r\n", 2));
  }
  if (last && !finished_) {
    finished_ = true;
    if (chunked_ && bodyAllowed()) add(asio::const_buffer("0\r\n\r\n", 5));
  }
  if (count == 0) co_return true;
  co_return co_await connection_.writeAll(std::span<const asio::const_buffer>(pieces.data(), count));
}

asio::awaitable<bool> Exchange::finish() { co_return co_await write({}, true); }

bool Exchange::complete() const {
  if (!headerSent_) return false;
  if (!bodyAllowed()) return true;
  if (chunked_) return finished_;
  return !lengthDeclared_ || bodySent_ == declaredLength_;
}

asio::awaitable<Result<size_t>> Exchange::readBody(asio::mutable_buffer into) {
  if (!requestHasBody_ || bodyComplete()) co_return 0;
  if (!continueSent_ && !headerSent_ && beast::iequals(request_[Field::expect], "100-continue")) {
    continueSent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    bool sent = co_await connection_.writeAll(asio::buffer(kContinue));
    if (!sent) co_return failSystem("connection lost", {});
  }
  co_return co_await connection_.readBody(into);
}

bool Exchange::bodyComplete() const { return connection_.parser_->is_done(); }

const ServerLimits& Exchange::limits() const { return connection_.worker_.limits; }

void Exchange::watchUpstream(asio::ip::tcp::socket* upstream, std::optional<std::chrono::milliseconds> limit) {
  connection_.upstream_ = upstream;
  connection_.upstreamTimedOut_ = false;
  connection_.upstreamDeadline_.reset();
  if (upstream && limit) connection_.upstreamDeadline_ = Clock::now() + *limit;
}

bool Exchange::upstreamTimedOut() const { return connection_.upstreamTimedOut_; }

void Exchange::streamsUntilCut() {
  connection_.endless_ = true;
  // Its comments now and then are unacknowledged by a client that vanished; past this, the
  // connection fails and the sweep cuts it, instead of the stream holding its place for good.
  giveUpUnacknowledgedAfter(connection_.socket_.native_handle(), connection_.worker_.limits.vanishedClient);
}

bool Exchange::clientGone() const { return !connection_.socket_.is_open(); }

ConnectionCutter Exchange::cutter() const { return {connection_.worker_, connection_.id_}; }

void ConnectionCutter::cut() const {
  asio::post(worker_->context, [worker = worker_, id = id_] {
    for (Connection* connection : worker->connections) {
      if (connection->id_ == id) connection->cut();
    }
  });
}

asio::awaitable<void> Exchange::tunnel(asio::ip::tcp::socket& upstream, beast::flat_buffer& pending) {
  keepAlive_ = false;
  co_await connection_.tunnel(upstream, pending);
}

// ---- Connection ----------------------------------------------------------------------------

Connection::Connection(Worker& worker, asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& remote,
                       Scheme scheme)
    : worker_(worker),
      id_(worker.nextConnectionId++),
      socket_(std::move(socket)),
      remote_(remote),
      scheme_(scheme),
      buffer_(worker.limits.headerLimit + 64 * 1024) {}

void Connection::cut() {
  boost::system::error_code ignored;
  socket_.close(ignored);
  if (upstream_) upstream_->close(ignored);
}

bool Connection::clientGone() const { return peerClosed(const_cast<asio::ip::tcp::socket&>(socket_).native_handle()); }

void Connection::sweep(Clock::time_point now) {
  // A stream that runs until cut writes rarely, so a client that left would keep its place (and
  // count against the caps) until a write failed; it is cut as soon as the client closes instead.
  if (endless_ && clientGone()) {
    cut();
    return;
  }
  if (upstream_ && !tunneling_) {
    if (upstreamDeadline_ && now > *upstreamDeadline_) {
      upstreamTimedOut_ = true;
      upstreamDeadline_.reset();
      boost::system::error_code ignored;
      upstream_->close(ignored);
    } else if (clientGone()) {
      cut();
      return;
    }
  }
  if (!armed_) return;
  // A socket may stay unwritable for a while although its reader takes data (the kernel waits
  // for room to free up); what matters is whether anything was taken. Each sweep looks, and
  // moves the deadline on when the client took some since the last: the limit then counts from
  // the last progress seen, and a wait costs no system call of its own to measure it.
  if (waitingToWrite_) {
    size_t queued = unacknowledgedBytes(socket_.native_handle());
    if (writeQueue_ && queued < *writeQueue_) deadline_ = now + worker_.limits.write;
    writeQueue_ = queued;
  }
  if (now > deadline_) cut();
}

void Connection::armWrite() {
  arm(worker_.limits.write);
  waitingToWrite_ = true;
}

void Connection::closeIfIdle() {
  if (phase_ == Phase::kIdle || (phase_ == Phase::kHeader && buffer_.size() == 0) || endless_) cut();
}

asio::awaitable<void> Connection::run() {
  auto self = worker_.connections.insert(worker_.connections.end(), this);
  boost::system::error_code ignored;
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  // Reads and writes are tried at once before waiting in the loop (socket_steps.hpp), and
  // files are sent with sendfile: neither may block the thread.
  socket_.non_blocking(true, ignored);
  reportWhatReadsLeave(socket_.native_handle());
  arm(worker_.limits.headerRead);
  bool first = true;
  while (!worker_.draining) {
    if (!first && buffer_.size() == 0) {
      phase_ = Phase::kIdle;
      arm(worker_.limits.idle);
      // A receive rather than a wait for readability: the event loop tries the read at once when the
      // socket had an event since its last read (a pipelined request is then taken without a loop
      // turn) and waits without a system call when the last read emptied the socket, where a wait
      // always costs one to re-arm the socket.
      auto [error, received] = co_await socket_.async_receive(DrainAwareBuffer(buffer_.prepare(kIdleReceive)), kAwait);
      buffer_.commit(received);
      if (error || worker_.draining) break;
    }
    if (!first) arm(worker_.limits.headerRead);
    first = false;
    bool haveRequest = co_await readRequestHeader();
    if (!haveRequest) break;
    bool keepGoing = co_await serveRequest();
    if (!keepGoing) break;
    // A large header once should not pin its buffer for the rest of the connection.
    if (buffer_.size() == 0 && buffer_.capacity() > 64 * 1024) buffer_.shrink_to_fit();
  }
  boost::system::error_code error;
  socket_.shutdown(asio::socket_base::shutdown_send, error);
  socket_.close(error);
  worker_.connections.erase(self);
  worker_.count.remove(remote_.address());
}

asio::awaitable<bool> Connection::readRequestHeader() {
  phase_ = Phase::kHeader;
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(worker_.limits.headerLimit));
  parser_->body_limit(boost::none);
  auto error = co_await readMessage<ReadUntil::kHeader>(socket_, buffer_, *parser_);
  if (!error) co_return true;
  if (error == bhttp::error::header_limit || error == bhttp::error::buffer_overflow) {
    co_await answerAndClose("431 Request Header Fields Too Large");
  } else if (!isQuietEnd(error)) {
    co_await answerAndClose("400 Bad Request");
  }
  co_return false;
}

asio::awaitable<void> Connection::answerAndClose(std::string_view statusLine) {
  std::string answer = "HTTP/1.1 " + std::string(statusLine) +
                       "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                       std::string(statusLine);
  phase_ = Phase::kServing;
  co_await writeAll(asio::buffer(answer));
}

std::string_view Connection::framingError() const {
  const auto& request = parser_->header();
  // RFC 9112, 3.2: an HTTP/1.1 request names exactly one host.
  size_t hosts = request.count(Field::host);
  if (hosts > 1 || (hosts == 0 && request.version() >= 11)) return "400 Bad Request";
  // RFC 9112, 6.1: a transfer coding we cannot decode is 501; only chunked is ours.
  if (auto coding = request[Field::transfer_encoding]; !coding.empty() && !beast::iequals(coding, "chunked")) {
    return "501 Not Implemented";
  }
  // RFC 9110, 8.6: a list of lengths, even of equal ones, is not a length we trust.
  auto length = request[Field::content_length];
  if (request.count(Field::content_length) > 1 || !digitsOnly(length)) return "400 Bad Request";
  return {};
}

asio::awaitable<bool> Connection::serveRequest() {
  phase_ = Phase::kServing;
  endless_ = false;
  armed_ = false;
  if (std::string_view refusal = framingError(); !refusal.empty()) {
    co_await answerAndClose(refusal);
    co_return false;
  }
  const auto& request = parser_->header();
  bool hasBody = !parser_->is_done();
  bodyBudget_ = worker_.limits.bodyProgress;
  bodySinceRenewal_ = 0;
  Exchange exchange(*this, request, hasBody, parser_->keep_alive());
  bool failed = false;
  try {
    co_await worker_.handler.serve(exchange);
  } catch (const std::exception&) {
    failed = true;  // a handler fault costs this connection, never the I/O thread
  }
  upstream_ = nullptr;
  armed_ = false;
  if (exchange.abandoned_) co_return false;
  if (failed && !exchange.headerSent()) {
    exchange.response() = {};
    exchange.response().result(Status::internal_server_error);
    exchange.response().set(Field::content_type, "text/plain; charset=utf-8");
    exchange.keepAlive_ = false;
    co_await exchange.send("Internal Server Error\n");
    co_return false;
  }
  if (failed) co_return false;
  bool finished = co_await exchange.finish();
  if (!finished || !exchange.complete() || !exchange.keepAlive()) co_return false;
  if (!exchange.bodyComplete()) co_return co_await discardBody();
  co_return true;
}

asio::awaitable<bool> Connection::discardBody() {
  auto remaining = parser_->content_length_remaining();
  if (!remaining || *remaining > kDrainLimit) co_return false;
  std::vector<char> sink(8192);
  while (!parser_->is_done()) {
    auto read = co_await readBody(asio::buffer(sink));
    if (!read || *read == 0) co_return parser_->is_done();
  }
  co_return true;
}

asio::awaitable<Result<size_t>> Connection::readBody(asio::mutable_buffer into) {
  parser_->lend(into.data(), into.size());
  // A read may consume only chunk framing; 0 must mean the end of the body, so read on.
  while (parser_->left() == into.size() && !parser_->is_done()) {
    auto waitStart = Clock::now();
    armUntil(waitStart + bodyBudget_);
    auto error = co_await readMessage<ReadUntil::kSome>(socket_, buffer_, *parser_);
    armed_ = false;
    if (error == bhttp::error::need_buffer) error = {};
    if (error)
      co_return fail("error.system", std::string(malformed(error) ? Exchange::kMalformedBody : "connection lost"),
                     error);
    bodyBudget_ -= Clock::now() - waitStart;
    bodySinceRenewal_ += into.size() - parser_->left();
    if (bodySinceRenewal_ >= kBodyProgressBytes) {
      bodySinceRenewal_ = 0;
      bodyBudget_ = worker_.limits.bodyProgress;
    }
  }
  co_return into.size() - parser_->left();
}

// What the socket takes at once goes at once; the rest in steps, each of which must make some
// progress within the write limit.
asio::awaitable<bool> Connection::writeAll(std::span<const asio::const_buffer> pieces) {
  co_return co_await http::writeAll(socket_, pieces, [this](bool waiting) {
    if (waiting) {
      armWrite();
    } else {
      armed_ = false;
    }
  });
}

asio::awaitable<bool> Connection::writeAll(asio::const_buffer piece) {
  co_return co_await writeAll(std::span<const asio::const_buffer>(&piece, 1));
}

asio::awaitable<bool> Connection::sendFile(const UniqueFd& file, uint64_t offset, uint64_t length) {
  uint64_t left = length;
  // Once the socket was found full, the rest goes through the event loop's send, which knows
  // when the socket is full again and then waits without trying first.
  bool throughLoop = false;
  while (left > 0) {
    if (detail::stepFails()) co_return false;
    size_t step = std::min<uint64_t>(left, kSendfileStep);
    Result<size_t> sent;
    if (throughLoop) {
      armWrite();
      sent = co_await sendFileWhenWritable(socket_, file, offset, step);
      armed_ = false;
    } else {
      sent = sendFilePart(socket_.native_handle(), file, offset, step);
    }
    if (!sent) co_return false;
    offset += *sent;
    left -= *sent;
    throughLoop = throughLoop || *sent < step;
  }
  co_return true;
}

// One direction of a tunnel: what `pending` holds, then whatever arrives. The end of the
// stream is passed on as a half close, so the other direction can still finish its goodbye;
// from then on it must keep moving within the write limit, not the tunnel's idle time, or a
// back end that never closes (a WebSocket server waiting for more) would hold the place.
asio::awaitable<void> Connection::relay(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to,
                                        beast::flat_buffer& pending) {
  boost::system::error_code error;
  if (pending.size() > 0) {
    asio::write(to, pending.data(), error);
    if (error == asio::error::would_block)
      std::tie(error, std::ignore) = co_await asio::async_write(to, pending.data(), kAwait);
    if (error) co_return cut();
  }
  std::array<char, 16 * 1024> piece;
  for (;;) {
    auto [readError, got] = co_await from.async_receive(DrainAwareBuffer(asio::buffer(piece)), kAwait);
    if (readError) {
      if (readError == asio::error::eof) {
        to.shutdown(asio::socket_base::shutdown_send, error);
        goodbye_ = true;
        arm(worker_.limits.write);
      } else {
        cut();
      }
      co_return;
    }
    arm(goodbye_ ? worker_.limits.write : worker_.limits.tunnelIdle);
    auto [writeError, sent] = co_await asio::async_write(to, asio::buffer(piece.data(), got), kAwait);
    if (writeError) co_return cut();
  }
}

asio::awaitable<void> Connection::tunnel(asio::ip::tcp::socket& upstream, beast::flat_buffer& upstreamPending) {
  using namespace asio::experimental::awaitable_operators;
  upstream_ = &upstream;  // a cut closes both ends
  tunneling_ = true;
  arm(worker_.limits.tunnelIdle);
  co_await (relay(socket_, upstream, buffer_) && relay(upstream, socket_, upstreamPending));
  tunneling_ = false;
  upstream_ = nullptr;
  armed_ = false;
}

}  // namespace tamso::http
