#include "http/server.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "http/connection.hpp"
#include "http/reverse_proxy.hpp"
#include "http/thread_cache.hpp"
#include "platform/resource_limits.hpp"
#include "platform/sockets.hpp"

namespace tamso::http {
namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr auto kSweepInterval = std::chrono::milliseconds(250);

// Past a cap the client is told to come back, without a read: the answer fits any socket buffer.
constexpr std::string_view kTooMany =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 22\r\n"
    "Retry-After: 1\r\nConnection: close\r\n\r\nToo many connections.\n";

// Each connection may hold a second descriptor towards a back end, and the rest of the
// application needs a few hundred of its own.
size_t connectionsForFileLimit(size_t openFiles) {
  return std::clamp<size_t>(openFiles > 512 ? (openFiles - 512) / 2 : 0, 32, 16384);
}

// Accept failures that pass: the process or the system ran out of something for a moment.
bool isTemporary(const boost::system::error_code& error) {
  return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
         error == asio::error::no_memory || error == asio::error::connection_aborted ||
         error == asio::error::interrupted || error == asio::error::try_again;
}

asio::awaitable<void> sweep(Worker& worker) {
  for (;;) {
    worker.sweeper.expires_after(kSweepInterval);
    auto [error] = co_await worker.sweeper.async_wait(kAwait);
    if (error) co_return;
    auto now = Clock::now();
    // Closing only cancels the connection's pending step; it unlinks itself later.
    for (Connection* connection : worker.connections) connection->sweep(now);
    releaseIdleUpstreams();
  }
}

}  // namespace

struct HttpServer::State {
  State(Handler& handler, ServerLimits limits)
      : handler(handler),
        limits(limits),
        maxConnections(limits.maxConnections ? limits.maxConnections : connectionsForFileLimit(openFileLimit())) {
    unsigned threads = limits.threads ? limits.threads : std::max(1u, std::thread::hardware_concurrency());
    for (unsigned index = 0; index < threads; ++index) {
      workers.push_back(std::make_unique<Worker>(this->limits, handler, count));
    }
  }

  Handler& handler;
  ServerLimits limits;
  size_t maxConnections;
  ConnectionCount count;
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  std::optional<asio::ip::tcp::acceptor> acceptor;
  std::mutex mutex;  // guards the fields below
  bool stopping = false;
  bool stopped = false;
  unsigned nextAdopter = 0;
  std::optional<std::promise<Result<void>>> served;  // fulfilled once, when accepting ends

  void finishServing(Result<void> result) {
    std::lock_guard lock(mutex);
    if (served) {
      served->set_value(std::move(result));
      served.reset();
    }
  }

  void startThreads() {
    for (auto& worker : workers) {
      guards.push_back(asio::make_work_guard(worker->context));
      asio::co_spawn(worker->context, sweep(*worker), asio::detached);
      threads.emplace_back([&context = worker->context] {
        context.run();
        releaseThreadCaches();  // while the context its pooled connections belong to is still there
      });
    }
  }

  // Runs `work` on every worker's thread and waits until all have done it.
  void onEveryWorker(const std::function<void(Worker&)>& work) {
    std::vector<std::future<void>> done;
    for (auto& worker : workers) {
      std::promise<void> promise;
      done.push_back(promise.get_future());
      asio::post(worker->context, [&work, &worker = *worker, promise = std::move(promise)]() mutable {
        work(worker);
        promise.set_value();
      });
    }
    for (auto& future : done) future.wait();
  }

  asio::awaitable<void> accept() {
    unsigned next = 0;
    for (;;) {
      Worker& worker = *workers[next++ % workers.size()];
      auto [error, socket] = co_await acceptor->async_accept(worker.context, kAwait);
      if (error) {
        {
          std::lock_guard lock(mutex);
          if (stopping) break;
        }
        if (isTemporary(error)) {
          asio::steady_timer pause(acceptor->get_executor(), std::chrono::milliseconds(50));
          co_await pause.async_wait(kAwait);
          continue;
        }
        finishServing(failSystem("accept", error));
        co_return;
      }
      keepFromChildren(socket.native_handle());
      boost::system::error_code ignored;
      auto remote = socket.remote_endpoint(ignored);
      start(worker, std::move(socket), remote, Scheme::kHttp);
    }
    finishServing({});
  }

  // Runs `socket` as a connection on `worker`, or turns it away when a cap is reached.
  void start(Worker& worker, asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& remote, Scheme scheme) {
    if (!count.tryAdd(remote.address(), limits, maxConnections)) {
      boost::system::error_code ignored;
      socket.non_blocking(true, ignored);
      socket.send(asio::buffer(kTooMany), 0, ignored);
      socket.close(ignored);
      return;
    }
    asio::co_spawn(worker.context, run(worker, std::move(socket), remote, scheme), asio::detached);
  }

  static asio::awaitable<void> run(Worker& worker, asio::ip::tcp::socket socket, asio::ip::tcp::endpoint remote,
                                   Scheme scheme) {
    Connection connection(worker, std::move(socket), remote, scheme);
    co_await connection.run();
  }

  void stopThreads() {
    {
      std::lock_guard lock(mutex);
      if (stopped) return;
      stopped = true;
    }
    finishServing({});
    for (auto& worker : workers) worker->context.stop();
    for (auto& thread : threads) thread.join();
    threads.clear();
    guards.clear();
  }
};

HttpServer::HttpServer(Handler& handler, ServerLimits limits) : state_(std::make_unique<State>(handler, limits)) {
  // A client that leaves during a file sent with sendfile must not end the whole program.
  ignoreBrokenPipes();
}

HttpServer::~HttpServer() { close(); }

Result<void> HttpServer::serve(Listener listener) {
  auto& state = *state_;
  std::future<Result<void>> served;
  {
    std::lock_guard lock(state.mutex);
    if (state.stopping || state.acceptor) return {};
    Worker& first = *state.workers.front();
    boost::system::error_code error;
    state.acceptor.emplace(first.context);
    state.acceptor->assign(asio::ip::tcp::v4(), listener.socket.release(), error);
    if (error) return fail("error.listen", error);
    served = state.served.emplace().get_future();
    asio::co_spawn(first.context, state.accept(), asio::detached);
    state.startThreads();
  }
  return served.get();
}

bool HttpServer::shutdown(std::chrono::milliseconds deadline) {
  auto& state = *state_;
  {
    std::lock_guard lock(state.mutex);
    if (state.stopped) return true;
    state.stopping = true;
    if (state.threads.empty()) {
      state.stopped = true;
      return true;
    }
  }
  state.onEveryWorker([&](Worker& worker) {
    if (&worker == state.workers.front().get() && state.acceptor) {
      boost::system::error_code ignored;
      state.acceptor->close(ignored);
    }
    worker.draining = true;
    for (Connection* connection : worker.connections) connection->closeIfIdle();
  });
  bool graceful;
  {
    std::unique_lock lock(state.count.mutex);
    graceful = state.count.changed.wait_for(lock, deadline, [&] { return state.count.live == 0; });
  }
  if (!graceful) {
    state.onEveryWorker([](Worker& worker) {
      for (Connection* connection : worker.connections) connection->cut();
    });
    // A cut connection ends at its next step; one stuck elsewhere is dropped with its loop.
    std::unique_lock lock(state.count.mutex);
    state.count.changed.wait_for(lock, std::chrono::milliseconds(500), [&] { return state.count.live == 0; });
  }
  state.stopThreads();
  return graceful;
}

void HttpServer::close() { shutdown(std::chrono::milliseconds(0)); }

void HttpServer::adopt(UniqueSocket stream, const asio::ip::tcp::endpoint& remote, Scheme scheme) {
  auto& state = *state_;
  std::lock_guard lock(state.mutex);
  // A worker's loop that has yet to start runs the connection once it does.
  if (state.stopping) return;
  Worker& worker = *state.workers[state.nextAdopter++ % state.workers.size()];
  // The socket joins the worker's loop on the worker's own thread, which owns everything in it.
  asio::post(worker.context, [&state, &worker, stream = std::move(stream), remote, scheme]() mutable {
    asio::ip::tcp::socket socket(worker.context);
    boost::system::error_code error;
    // Asio treats the socket by what it does, not its family: a local stream socket reads,
    // writes, takes sendfile and reports its queue just as TCP does.
    socket.assign(asio::ip::tcp::v4(), stream.get(), error);
    if (error) return;
    stream.release();
    state.start(worker, std::move(socket), remote, scheme);
  });
}

size_t HttpServer::openConnections() const {
  std::lock_guard lock(state_->count.mutex);
  return state_->count.live;
}

}  // namespace tamso::http
