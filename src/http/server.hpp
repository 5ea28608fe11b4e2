#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>

#include "http/handler.hpp"
#include "http/listener.hpp"
#include "platform/error.hpp"

namespace tamso::http {

struct ServerLimits {
  // Reading a request's headers, from the first byte (or the connection's start).
  std::chrono::milliseconds headerRead{5000};
  // A response that the client takes nothing of for this long is cut; one that keeps moving,
  // however slowly, never is (a video on a slow phone).
  std::chrono::milliseconds write{30000};
  // A request body must bring at least kBodyProgressBytes per this much time spent waiting for
  // it, or the connection is cut: a trickle of a byte now and then cannot hold it.
  std::chrono::milliseconds bodyProgress{10000};
  // A kept-alive connection waiting for its next request.
  std::chrono::milliseconds idle{60000};
  // A back end's answer must begin within this (the handler then answers 504).
  std::chrono::milliseconds upstreamHeader{60000};
  // A WebSocket (or other upgraded) connection with no traffic either way for this long.
  std::chrono::milliseconds tunnelIdle{600000};
  // Data sent to a client that streams until it leaves (server-sent events), or over TLS, that
  // goes unacknowledged this long: the client vanished (a phone left the network).
  std::chrono::milliseconds vanishedClient{30000};
  size_t headerLimit = 1 << 20;
  // Connections open at once, in all and from one client address; past either the server
  // answers 503 and closes. 0 in all: as many as the open-files limit leaves room for.
  size_t maxConnections = 0;
  size_t maxPerClient = 256;
  // I/O threads; 0 means one per core.
  unsigned threads = 0;
};

inline constexpr size_t kBodyProgressBytes = 1024;

// How a client reached the server: a back end is told, so that the links it makes match.
enum class Scheme { kHttp, kHttps };

// A plain HTTP/1.1 server with one handler. Each I/O thread runs its own event loop and owns its
// connections outright, so no locks or strands sit on the request path; deadlines are checked
// by a coarse sweep per thread instead of a timer per I/O step.
class HttpServer {
 public:
  HttpServer(Handler& handler, ServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves connections from `listener` until the server is shut down or closed (success), or
  // the listener fails (its error). Connections in progress go on until shutdown or close.
  Result<void> serve(Listener listener);
  // Stops accepting, lets responses in progress finish and closes idle connections; after
  // `deadline` cuts whatever remains. False when it had to cut.
  bool shutdown(std::chrono::milliseconds deadline);
  // Cuts every connection at once.
  void close();
  // Serves `stream`, a connected stream socket whose far end relays a client at `remote` (TLS
  // taken off by then), as one of this server's own connections: the same handler, caps and
  // deadlines. Closes it when the server is not serving.
  void adopt(UniqueSocket stream, const boost::asio::ip::tcp::endpoint& remote, Scheme scheme);

  [[nodiscard]] size_t openConnections() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tamso::http
