#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>

#include "http/exchange.hpp"
#include "http/handler.hpp"
#include "http/request_parser.hpp"
#include "http/server.hpp"

namespace tamso::http {

using Clock = std::chrono::steady_clock;

struct Worker;

// One accepted connection: reads requests one after another and hands each to the handler.
// Lives entirely on its worker's thread.
//
// Deadlines apply only while the connection waits on its client (for a header, a body, room to
// write, the next request), and a step that makes progress moves its deadline on; waiting on a
// back end is bounded by the handler's own limit (`Exchange::watchUpstream`).
class Connection {
 public:
  enum class Phase { kIdle, kHeader, kServing };

  Connection(Worker& worker, asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& remote, Scheme scheme);

  asio::awaitable<void> run();
  // Called by the worker's sweep: closes the connection if the step it waits on is overdue or,
  // while its handler waits on a back end, if the client has gone.
  void sweep(Clock::time_point now);
  // Called on shutdown: closes the connection if it is between requests.
  void closeIfIdle();
  void cut();

 private:
  friend class Exchange;
  friend class ConnectionCutter;
  asio::awaitable<bool> readRequestHeader();
  asio::awaitable<bool> serveRequest();
  asio::awaitable<bool> writeAll(std::span<const asio::const_buffer> pieces);
  asio::awaitable<bool> writeAll(asio::const_buffer piece);
  asio::awaitable<bool> sendFile(const UniqueFd& file, uint64_t offset, uint64_t length);
  asio::awaitable<Result<size_t>> readBody(asio::mutable_buffer into);
  asio::awaitable<bool> discardBody();
  asio::awaitable<void> answerAndClose(std::string_view statusLine);
  asio::awaitable<void> tunnel(asio::ip::tcp::socket& upstream, beast::flat_buffer& upstreamPending);
  asio::awaitable<void> relay(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to, beast::flat_buffer& pending);
  // The host and the framing of the request body, checked before any handler sees it: the error answer
  // ("400 Bad Request", "501 Not Implemented"), or empty.
  [[nodiscard]] std::string_view framingError() const;
  void arm(Clock::duration limit) { armUntil(Clock::now() + limit); }
  // Arms the write limit; the sweep renews it while the client keeps taking what was sent.
  void armWrite();
  void armUntil(Clock::time_point deadline) {
    deadline_ = deadline;
    armed_ = true;
    waitingToWrite_ = false;
    writeQueue_.reset();
  }
  [[nodiscard]] bool clientGone() const;

  Worker& worker_;
  uint64_t id_;  // unique on its worker, so a cut sent from elsewhere finds no other connection
  asio::ip::tcp::socket socket_;
  asio::ip::tcp::endpoint remote_;  // asked once: every proxied request names it
  mutable std::string remoteText_;  // likewise, written when first asked for
  Scheme scheme_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  Phase phase_ = Phase::kHeader;
  Clock::time_point deadline_;        // when the wait on the client is overdue
  bool armed_ = false;                // the connection waits on its client now
  bool waitingToWrite_ = false;       // the wait on the client is one for room to write
  std::optional<size_t> writeQueue_;  // the bytes the client had yet to take at the last sweep of that wait
  // Waiting for the request body counts against a budget that 1 KiB of it renews.
  Clock::duration bodyBudget_{};
  size_t bodySinceRenewal_ = 0;
  // The back end the handler waits on, closed with the client; a wait past its deadline closes it.
  asio::ip::tcp::socket* upstream_ = nullptr;
  std::optional<Clock::time_point> upstreamDeadline_;
  bool upstreamTimedOut_ = false;
  bool tunneling_ = false;  // the client's end of the stream is then its goodbye, not its leaving
  bool goodbye_ = false;    // one side of the tunnel has ended its stream
  bool endless_ = false;    // the answer streams until cut, so a shutdown need not wait for it
};

// Counts live connections across workers, in all and per client address, so that a shutdown
// can wait for them and the caps can be kept.
struct ConnectionCount {
  std::mutex mutex;
  std::condition_variable changed;
  size_t live = 0;
  std::unordered_map<asio::ip::address_v4::uint_type, size_t> perClient;

  // Counts a new connection unless a cap is reached.
  bool tryAdd(const asio::ip::address& client, const ServerLimits& limits, size_t maxConnections) {
    std::lock_guard lock(mutex);
    size_t& fromClient = perClient[key(client)];
    if (live >= maxConnections || fromClient >= limits.maxPerClient) {
      if (fromClient == 0) perClient.erase(key(client));
      return false;
    }
    ++fromClient;
    ++live;
    return true;
  }
  void remove(const asio::ip::address& client) {
    std::lock_guard lock(mutex);
    if (auto found = perClient.find(key(client)); found != perClient.end() && --found->second == 0) {
      perClient.erase(found);
    }
    if (--live == 0) changed.notify_all();
  }

 private:
  static asio::ip::address_v4::uint_type key(const asio::ip::address& client) {
    return client.is_v4() ? client.to_v4().to_uint() : 0;  // the server listens on IPv4 only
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
  uint64_t nextConnectionId = 0;       // likewise
  bool draining = false;
};

}  // namespace tamso::http
