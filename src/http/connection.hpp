#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <list>
#include <optional>
#include <span>

#include "http/exchange.hpp"
#include "http/handler.hpp"
#include "http/request_parser.hpp"
#include "http/server.hpp"

namespace tamso::http {

using Clock = std::chrono::steady_clock;

struct Worker;

// One accepted connection: reads requests one after another and hands each to the handler.
// Lives entirely on its worker's thread.
class Connection {
 public:
  enum class Phase { kIdle, kHeader, kServing };

  Connection(Worker& worker, asio::ip::tcp::socket socket);

  asio::awaitable<void> run();
  // Called by the worker's sweep: closes the connection if its current step is overdue.
  void closeIfOverdue(Clock::time_point now);
  // Called on shutdown: closes the connection if it is between requests.
  void closeIfIdle();
  void cut();

 private:
  friend class Exchange;
  asio::awaitable<bool> readRequestHeader();
  asio::awaitable<bool> serveRequest();
  asio::awaitable<bool> writeAll(std::span<const asio::const_buffer> pieces);
  asio::awaitable<bool> writeAll(asio::const_buffer piece);
  asio::awaitable<bool> sendFile(int fd, uint64_t offset, uint64_t length);
  asio::awaitable<Result<size_t>> readBody(asio::mutable_buffer into);
  asio::awaitable<bool> discardBody();
  asio::awaitable<void> answerAndClose(std::string_view statusLine);

  Worker& worker_;
  asio::ip::tcp::socket socket_;
  asio::ip::tcp::endpoint remote_;  // asked once: every proxied request names it
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  Phase phase_ = Phase::kHeader;
  bool readingBody_ = false;
  Clock::time_point deadline_;
};

// Counts live connections across workers so that a shutdown can wait for them.
struct ConnectionCount {
  std::mutex mutex;
  std::condition_variable changed;
  size_t live = 0;
  void add() {
    std::lock_guard lock(mutex);
    ++live;
  }
  void remove() {
    std::lock_guard lock(mutex);
    if (--live == 0) changed.notify_all();
  }
};

struct Worker {
  Worker(const ServerLimits& limits, Handler& handler, ConnectionCount& count)
      : limits(limits), handler(handler), count(count) {}
  const ServerLimits& limits;
  Handler& handler;
  ConnectionCount& count;
  asio::io_context context{1};
  asio::steady_timer sweeper{context};
  std::list<Connection*> connections;  // touched only on this worker's thread
  bool draining = false;
};

}  // namespace tamso::http
