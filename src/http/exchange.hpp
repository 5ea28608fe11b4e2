#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/request_target.hpp"
#include "http/server.hpp"
#include "platform/error.hpp"
#include "platform/unique_fd.hpp"

namespace tamso::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Status = beast::http::status;
using Field = beast::http::field;
using RequestHeader = beast::http::request_header<>;
using ResponseHeader = beast::http::response_header<>;

class Connection;
struct Worker;

// Cuts one connection from any thread: the cut runs on the connection's own thread, and does
// nothing if the connection has ended meanwhile.
class ConnectionCutter {
 public:
  ConnectionCutter(Worker& worker, uint64_t id) : worker_(&worker), id_(id) {}
  void cut() const;

 private:
  Worker* worker_;
  uint64_t id_;
};

// The line that opens a chunk of `size` bytes in chunked framing ("1a2b\r\n"), kept in `storage`.
using ChunkSizeStorage = std::array<char, 20>;
asio::const_buffer chunkSizeLine(size_t size, ChunkSizeStorage& storage);

inline void setContentLength(ResponseHeader& header, uint64_t length) {
  header.set(Field::content_length, std::to_string(length));
}

// One request and its response on a connection, as a handler sees it. The handler fills in
// the response header, then sends a whole body, a file range, or a stream of pieces; the
// exchange adds the framing (Content-Length or chunked), honours HEAD and bodiless statuses,
// and reads the request body in bounded pieces when asked. Every call returns false (or an
// error) once the connection is lost, and the handler should then give up.
class Exchange {
 public:
  Exchange(Connection& connection, const RequestHeader& request, bool requestHasBody, bool keepAlive);

  [[nodiscard]] const RequestHeader& request() const { return request_; }
  [[nodiscard]] std::string_view method() const { return request_.method_string(); }
  [[nodiscard]] bool isHead() const { return request_.method() == beast::http::verb::head; }
  // The request target as every check and the forwarding read it; nothing when malformed.
  [[nodiscard]] const std::optional<RequestTarget>& target() const { return target_; }
  // The host the client asked for: an absolute-form target's authority, else the Host header
  // (RFC 9112, 3.2.2).
  [[nodiscard]] std::string_view host() const;
  [[nodiscard]] asio::ip::tcp::endpoint remote() const;
  // The client's address as text, written once per connection: a proxied request names it.
  [[nodiscard]] const std::string& remoteAddress() const;
  [[nodiscard]] Scheme scheme() const;
  [[nodiscard]] ResponseHeader& response() { return response_; }
  [[nodiscard]] bool headerSent() const { return headerSent_; }

  // The whole response, with `body` as its body.
  asio::awaitable<bool> send(std::string_view body);
  // The header, then `length` bytes of the open file `fd` from `offset`, copied by the kernel.
  // The caller sets Content-Length (a multipart body consists of several such pieces).
  asio::awaitable<bool> sendHeader();
  asio::awaitable<bool> sendFile(const UniqueFd& file, uint64_t offset, uint64_t length);
  // Body bytes of a streamed response; chunked when no Content-Length was set. The header goes
  // out with the first piece; `last` ends the response in the same write.
  asio::awaitable<bool> write(asio::const_buffer piece, bool last = false);
  // Ends a streamed response.
  asio::awaitable<bool> finish();

  // Reads the next piece of the request body into `into`; 0 at its end. Fails with
  // kMalformedBody when the body's framing is broken (the answer is then 400), else when the
  // client has gone.
  asio::awaitable<Result<size_t>> readBody(asio::mutable_buffer into);
  [[nodiscard]] bool bodyComplete() const;
  static constexpr std::string_view kMalformedBody = "malformed request body";

  [[nodiscard]] const ServerLimits& limits() const;
  // While the handler waits on the back end behind `upstream`, the connection watches its
  // client: should the client go, `upstream` is closed with it and the handler's wait ends.
  // With a `limit`, a wait longer than that closes `upstream` too, and `upstreamTimedOut`
  // then tells why. Call with nullptr before `upstream` is closed, moved or destroyed.
  void watchUpstream(asio::ip::tcp::socket* upstream, std::optional<std::chrono::milliseconds> limit = {});
  [[nodiscard]] bool upstreamTimedOut() const;

  // Gives up on a response whose header has gone out but which cannot be completed honestly,
  // because its source failed: the connection is closed without ending the body, so the client
  // sees it cut short rather than complete.
  void abandon() { abandoned_ = true; }
  // After an upgrade (101) has gone out: relays bytes both ways between the client and
  // `upstream` (`pending` holds what was read from it past its answer's header) until both
  // sides have closed, either fails, or neither moves for the tunnel limit. The connection
  // then closes.
  asio::awaitable<void> tunnel(asio::ip::tcp::socket& upstream, beast::flat_buffer& pending);

  // Asks whoever produces the answer to put `snippet` into its body when that is a whole HTML
  // page (`takesHtmlInsert`); the file server and the proxy both do.
  void insertIntoHtml(std::string snippet) { htmlInsert_ = std::move(snippet); }
  [[nodiscard]] std::string_view htmlInsert() const { return htmlInsert_; }
  // Marks an answer that streams until the client leaves (server-sent events): a shutdown cuts
  // it at once, as it would an idle connection, instead of waiting for an end that never comes.
  void streamsUntilCut();

  // Set by the connection: whether the response may keep the connection open.
  [[nodiscard]] bool keepAlive() const { return keepAlive_; }
  // The connection closes once this response is out (the request's body cannot be read past).
  void closeAfterResponse() { keepAlive_ = false; }
  // The client has gone: the connection was cut while the handler waited.
  [[nodiscard]] bool clientGone() const;
  // What lets another thread cut this exchange's connection (a handler that is closing).
  [[nodiscard]] ConnectionCutter cutter() const;
  [[nodiscard]] bool complete() const;

 private:
  friend class Connection;

  [[nodiscard]] bool bodyAllowed() const;
  std::string prepareHeader();

  Connection& connection_;
  const RequestHeader& request_;
  std::optional<RequestTarget> target_;
  ResponseHeader response_;
  bool requestHasBody_;
  bool keepAlive_;
  bool headerSent_ = false;
  bool chunked_ = false;
  bool finished_ = false;
  bool continueSent_ = false;
  bool abandoned_ = false;
  uint64_t declaredLength_ = 0;  // Content-Length of the response, when set
  bool lengthDeclared_ = false;
  uint64_t bodySent_ = 0;
  std::string htmlInsert_;
};

}  // namespace tamso::http
