#pragma once

#include <boost/asio/awaitable.hpp>

namespace tamso::http {

class Exchange;

// Answers requests. `serve` runs on the server's I/O threads, many at once, and must not block
// for long: slow work belongs on other threads.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual boost::asio::awaitable<void> serve(Exchange& exchange) = 0;
};

// A project's request handler. `close` releases what it holds (files, a back end's process) and
// returns once they are released; requests that still arrive afterwards are answered without
// failing.
class ManagedHandler : public Handler {
 public:
  virtual void close() = 0;
};

}  // namespace tamso::http
