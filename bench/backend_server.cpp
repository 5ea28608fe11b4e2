// Starts a project's run time and serves it through the back-end proxy, for load tests:
//   tamso_backend_server <mode> <folder> <port> [threads]
// Prints "ready <milliseconds from start to ready> backend <run time's port>" once serving.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "backend/backend.hpp"
#include "http/server.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <mode> <folder> <port> [threads]\n", argv[0]);
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // As in the app, whose supervisor for the first start waits from its own start on.
  tamso::prepareSupervisor();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto begin = std::chrono::steady_clock::now();
  auto handler = tamso::startBackend(argv[2], {.mode = argv[1]});
  if (!handler) {
    std::fprintf(stderr, "start failed: %s\n", handler.error().text().c_str());
    return 1;
  }
  auto ready = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
  tamso::http::ServerLimits limits;
  if (argc > 4) limits.threads = static_cast<unsigned>(std::atoi(argv[4]));
  tamso::http::HttpServer server(**handler, limits);
  auto listener = tamso::http::listenIPv4(std::atoi(argv[3]));
  if (!listener) {
    std::fprintf(stderr, "cannot listen: %s\n", listener.error().cause.message().c_str());
    return 1;
  }
  std::thread serving([&] { (void)server.serve(std::move(*listener)); });
  std::printf("ready %lld backend %d\n", static_cast<long long>(ready.count()), (*handler)->port());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  server.shutdown(std::chrono::seconds(2));
  serving.join();
  (*handler)->close();
  return 0;
}
