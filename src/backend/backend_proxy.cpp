#include "backend/backend_proxy.hpp"

#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/content.hpp"
#include "http/socket_steps.hpp"

namespace tamso {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using http::Field;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr size_t kPieceSize = 64 * 1024;
constexpr size_t kFirstReadSize = 16 * 1024;
constexpr std::string_view kUnavailable = "Backend unavailable. See the application log.";

// Headers of one hop that a proxy must not pass on (RFC 9110, 7.6.1), plus the framing we
// set ourselves and the forwarding headers we replace.
bool hopHeader(std::string_view name) {
  static constexpr std::array<std::string_view, 10> kNames = {
      "connection", "keep-alive",        "proxy-connection", "te",     "trailer",
      "upgrade",    "transfer-encoding", "content-length",   "expect", "forwarded"};
  for (std::string_view hop : kNames) {
    if (beast::iequals(name, hop)) return true;
  }
  return name.size() >= 12 && beast::iequals(name.substr(0, 12), "x-forwarded-");
}

std::string outgoingHeader(const http::Exchange& exchange, bool chunked) {
  const auto& request = exchange.request();
  std::string head;
  // Only the checked path is ever forwarded, never the raw target the checks did not read.
  head.append(request.method_string()).append(" ").append(exchange.target()->originForm()).append(" HTTP/1.1\r\n");
  for (const auto& field : request) {
    if (hopHeader(field.name_string()) || field.name() == Field::host) continue;
    head.append(field.name_string()).append(": ").append(field.value()).append("\r\n");
  }
  if (chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (auto length = request[Field::content_length]; !length.empty()) {
    head.append("Content-Length: ").append(length).append("\r\n");
  }
  std::string host(exchange.host());
  if (!host.empty()) head += "Host: " + host + "\r\n";
  head += "X-Forwarded-For: " + exchange.remote().address().to_string() + "\r\n";
  head += "X-Forwarded-Host: " + host + "\r\n";
  head += "X-Forwarded-Proto: http\r\n\r\n";
  return head;
}

// Kept-alive connections to the run times, per I/O thread: each thread runs its own event loop,
// so its sockets never cross threads and need no lock. Setting up a connection per request
// would cost a run time such as Apache more than the request itself.
class UpstreamPool {
 public:
  static constexpr size_t kIdlePerPort = 32;

  std::optional<tcp::socket> take(int port) {
    auto found = idle_.find(port);
    if (found == idle_.end() || found->second.empty()) return std::nullopt;
    tcp::socket socket = std::move(found->second.back());
    found->second.pop_back();
    return socket;
  }
  void give(int port, tcp::socket socket) {
    dropClosed(port);
    auto& sockets = idle_[port];
    if (sockets.size() < kIdlePerPort) sockets.push_back(std::move(socket));
  }

 private:
  // After a swap the old run time has ended and closed its side of every pooled connection;
  // they are let go at the next use of the pool rather than held until the thread ends.
  void dropClosed(int keep) {
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (it->first != keep) std::erase_if(it->second, peerClosed);
      it = it->second.empty() && it->first != keep ? idle_.erase(it) : std::next(it);
    }
  }
  static bool peerClosed(tcp::socket& socket) {
    char byte = 0;
    ssize_t got = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

  std::unordered_map<int, std::vector<tcp::socket>> idle_;
};

UpstreamPool& upstreamPool() {
  thread_local UpstreamPool pool;
  return pool;
}

asio::awaitable<std::optional<tcp::socket>> connectTo(int port) {
  tcp::socket socket(co_await asio::this_coro::executor);
  tcp::endpoint backend(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  auto [error] = co_await socket.async_connect(backend, kAwait);
  if (error) co_return std::nullopt;
  socket.set_option(tcp::no_delay(true), error);
  socket.non_blocking(true, error);
  co_return socket;
}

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
  static std::vector<std::unique_ptr<char[]>>& spares() {
    thread_local std::vector<std::unique_ptr<char[]>> list;
    return list;
  }
  std::unique_ptr<char[]> bytes_;
};

// Streams the request body to the back end, re-framed in chunks when it came chunked (the
// exchange hands us the decoded bytes). False when either side failed.
asio::awaitable<bool> relayRequestBody(http::Exchange& exchange, tcp::socket& socket, bool chunked) {
  RelayBuffer piece;
  while (true) {
    auto read = co_await exchange.readBody(asio::buffer(piece.data(), piece.size()));
    if (!read) co_return false;
    if (*read == 0) break;
    http::ChunkSizeStorage size;
    std::array<asio::const_buffer, 3> frame{chunked ? http::chunkSizeLine(*read, size) : asio::const_buffer(),
                                            asio::buffer(piece.data(), *read), asio::buffer("\r\n", chunked ? 2 : 0)};
    bool sent = co_await http::writeAll(socket, frame);
    if (!sent) co_return false;
  }
  if (!chunked) co_return true;
  co_return co_await http::writeAll(socket, asio::const_buffer("0\r\n\r\n", 5));
}

asio::awaitable<void> badGateway(http::Exchange& exchange) {
  co_await http::plainTextError(exchange, http::Status::bad_gateway, kUnavailable);
}

// Copies the back end's status and headers after those the handler set already.
void copyResponseHeader(const bhttp::response_header<>& from, http::ResponseHeader& to) {
  to.result(from.result_int());
  for (const auto& field : from) {
    if (hopHeader(field.name_string()) && !beast::iequals(field.name_string(), "content-length")) continue;
    to.insert(field.name(), field.name_string(), field.value());
  }
}

// Relays the response body as it arrives. False when either side failed.
asio::awaitable<bool> relayResponseBody(http::Exchange& exchange, tcp::socket& socket, beast::flat_buffer& buffer,
                                        bhttp::response_parser<bhttp::buffer_body>& parser) {
  RelayBuffer piece;
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    auto error = co_await http::readMessage<http::ReadUntil::kMessage>(socket, buffer, parser);
    if (error && error != bhttp::error::need_buffer) co_return false;
    size_t got = piece.size() - parser.get().body().size;
    if (got == 0 && !parser.is_done()) continue;
    // The last piece carries the end of the response: a small answer leaves in one write.
    bool sent = co_await exchange.write(asio::buffer(piece.data(), got), parser.is_done());
    if (!sent) co_return false;
  }
  co_return co_await exchange.finish();
}

// Sends the request's header on `socket` and reads the response's header. A kept-alive socket
// may have been closed by the run time meanwhile; that shows as an error before any byte of
// the response, and the caller may then try a fresh connection.
asio::awaitable<bool> exchangeHeaders(http::Exchange& exchange, tcp::socket& socket, std::string_view head,
                                      bool chunked, beast::flat_buffer& buffer,
                                      bhttp::response_parser<bhttp::buffer_body>& parser) {
  bool sent = co_await http::writeAll(socket, asio::buffer(head));
  if (sent) sent = co_await relayRequestBody(exchange, socket, chunked);
  if (!sent) co_return false;
  // Straight to waiting: the answer cannot be there yet, so an attempt at once would be wasted.
  auto [error, ignored] = co_await bhttp::async_read_header(socket, buffer, parser, kAwait);
  co_return !error;
}

}  // namespace

asio::awaitable<void> forwardRequest(http::Exchange& exchange, int port) {
  bool chunked = !exchange.request()[Field::transfer_encoding].empty();
  bool hasBody = chunked || !exchange.request()[Field::content_length].empty();
  std::string head = outgoingHeader(exchange, chunked);
  beast::flat_buffer buffer;
  // Room for a typical header and a small body in one read; an empty buffer reads 512 bytes at a time.
  buffer.reserve(kFirstReadSize);
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
  auto freshParser = [&] {
    parser.emplace();
    parser->body_limit(boost::none);
    parser->skip(exchange.isHead());
  };

  // A pooled connection first; a request whose body was already streamed cannot be sent again.
  std::optional<tcp::socket> socket = upstreamPool().take(port);
  bool answered = false;
  if (socket) {
    freshParser();
    answered = co_await exchangeHeaders(exchange, *socket, head, chunked, buffer, *parser);
    if (!answered && hasBody) co_return co_await badGateway(exchange);
  }
  if (!answered) {
    socket = co_await connectTo(port);
    if (!socket) co_return co_await badGateway(exchange);
    buffer.clear();
    freshParser();
    answered = co_await exchangeHeaders(exchange, *socket, head, chunked, buffer, *parser);
    if (!answered) co_return co_await badGateway(exchange);
  }
  copyResponseHeader(parser->get().base(), exchange.response());
  // A cut after the header has gone out can only end the client's connection.
  bool relayed = co_await relayResponseBody(exchange, *socket, buffer, *parser);
  if (relayed && parser->is_done() && parser->keep_alive() && buffer.size() == 0) {
    upstreamPool().give(port, std::move(*socket));
  }
}

Result<int> probeBackend(int port, std::chrono::milliseconds limit) {
  asio::io_context context;
  Result<int> outcome = fail("probe did not run");
  auto probe = [&]() -> asio::awaitable<void> {
    beast::tcp_stream stream(context);
    stream.expires_after(limit);
    tcp::endpoint backend(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
    auto [connectError] = co_await stream.async_connect(backend, kAwait);
    if (connectError) {
      outcome = fail(connectError.message());
      co_return;
    }
    std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    auto [writeError, written] = co_await asio::async_write(stream, asio::buffer(request), kAwait);
    if (writeError) {
      outcome = fail(writeError.message());
      co_return;
    }
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::buffer_body> parser;
    auto [readError, read] = co_await bhttp::async_read_header(stream, buffer, parser, kAwait);
    if (readError) {
      outcome = fail(readError.message());
      co_return;
    }
    std::array<char, 4096> sink{};
    parser.get().body().data = sink.data();
    parser.get().body().size = sink.size();
    co_await bhttp::async_read(stream, buffer, parser, kAwait);
    outcome = parser.get().result_int();
  };
  asio::co_spawn(context, probe, asio::detached);
  context.run();
  return outcome;
}

}  // namespace tamso
