#pragma once

#include <chrono>
#include <memory>

#include "http/handler.hpp"
#include "http/listener.hpp"
#include "platform/error.hpp"

namespace tamso::http {

struct ServerLimits {
  // Reading a request's headers, from the first byte (or the connection's start).
  std::chrono::milliseconds headerRead{5000};
  // Writing a response, counted from the end of the request's headers.
  std::chrono::milliseconds write{30000};
  // A kept-alive connection waiting for its next request.
  std::chrono::milliseconds idle{60000};
  size_t headerLimit = 1 << 20;
  // I/O threads; 0 means one per core.
  unsigned threads = 0;
};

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

  [[nodiscard]] size_t openConnections() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tamso::http
