// tamso-bridge: the real App without a window, driven over HTTP on loopback by end-to-end tests.
// It prints "bridge http://127.0.0.1:<port>/?token=<token>" once it answers, and ends, stopping
// every back end, on SIGTERM or SIGINT, when its standard input closes, or when the page quits.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "http/listener.hpp"
#include "http/server.hpp"
#include "shell/test_bridge.hpp"

namespace {

using namespace tamso;

Result<int> bridgePort() {
  const char* text = std::getenv("TAMSO_BRIDGE_PORT");
  if (!text || !*text) return 0;
  int port = -1;
  auto [end, error] = std::from_chars(text, text + std::strlen(text), port);
  if (error != std::errc{} || *end != '\0' || port < 0 || port > 65535)
    return fail("error.bridgePort", std::string(text));
  return port;
}

// Blocks until a stop is asked for: a signal, the end of standard input, or `quitFd` raised.
void waitForStop(int signals, int quitFd) {
  std::array<pollfd, 3> watched{{{signals, POLLIN, 0}, {quitFd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}}};
  while (true) {
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (watched[0].revents || watched[1].revents) return;
    if (watched[2].revents) {
      std::array<char, 512> ignored{};
      if (::read(STDIN_FILENO, ignored.data(), ignored.size()) <= 0) return;
    }
  }
}

int fatal(std::string_view text) {
  std::cerr << "Error: " << text << '\n';
  return 1;
}

}  // namespace

int main() {
  // Signals are read from a descriptor; every thread started later inherits the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  UniqueFd signals(::signalfd(-1, &stopSignals, SFD_CLOEXEC));
  UniqueFd quitRequest(::eventfd(0, EFD_CLOEXEC));
  if (!signals || !quitRequest) return fatal("no signal or event descriptor");

  auto catalogs = loadCatalogs();
  if (!catalogs) return fatal(catalogs.error().text());
  auto port = bridgePort();
  if (!port) return fatal(port.error().text());
  auto listener = http::listenIPv4(*port, http::Interfaces::kLoopback);
  if (!listener) return fatal(listener.error().text() + ": " + listener.error().cause.message());
  auto token = newBridgeToken();
  if (!token) return fatal(token.error().text());

  App app(*catalogs);
  TestBridge bridge(app, pageFolder(TAMSO_FRONTEND_DIST), *token, listener->port, [fd = quitRequest.get()] {
    uint64_t one = 1;
    (void)::write(fd, &one, sizeof one);
  });
  app.startup(bridge);
  // Event streams stay open for the whole run and a call may wait for a slow back-end start,
  // so the write limit is far beyond any test's length.
  http::HttpServer server(bridge, {.write = std::chrono::hours(24), .threads = 2});
  std::thread serving(
      [&server, listener = std::move(*listener)]() mutable { (void)server.serve(std::move(listener)); });
  std::cout << "bridge " << bridge.pageAddress() << std::endl;

  waitForStop(signals.get(), quitRequest.get());
  bridge.close();
  app.shutdown();
  server.shutdown(std::chrono::seconds(2));
  bridge.drainCalls();
  serving.join();
  return 0;
}
