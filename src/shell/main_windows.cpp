// tamso-server.exe on Windows: the App with its page in the user's default browser, on a
// loopback channel of its own (see BrowserShell), until a web view can be built there. One
// copy runs per user session; a second launch opens the page again. It ends when the page quits.

#include <atomic>
#include <cstdio>
#include <span>
#include <thread>
#include <variant>

#include "http/listener.hpp"
#include "http/server.hpp"
#include "locale/catalogs.hpp"
#include "platform/environment.hpp"
#include "platform/path_text.hpp"
#include "platform/single_instance.hpp"
#include "shell/browser_shell.hpp"
#include "shell/instance_key.hpp"

namespace tamso {
std::span<const EmbeddedFile> embeddedPage();
}

namespace {

using namespace tamso;

int fatal(const Error& error) {
  std::fprintf(stderr, "Error: %s\n", error.text().c_str());
  return 1;
}

// The stand-in's run, once this copy holds the lock.
Result<void> run(const Catalogs& catalogs, InstanceLock& lock) {
  auto listener = http::listenIPv4(0, http::Interfaces::kLoopback);
  if (!listener) return std::unexpected(listener.error());
  auto token = newBridgeToken();
  if (!token) return std::unexpected(token.error());

  App app(catalogs);
  std::atomic<bool> quitAsked = false;
  // Tests name a program that takes the page's address in place of the browser.
  BrowserShell shell(app, embeddedPageFiles(embeddedPage(), "frontend/dist/"), *token, listener->port,
                     textPath(environment("TAMSO_SERVER_BROWSER")), [&quitAsked] {
                       quitAsked = true;
                       quitAsked.notify_all();
                     });
  app.startup(shell);
  // The event stream stays open while the page is, and a call may wait for a slow back end.
  http::HttpServer server(shell, {.write = std::chrono::hours(24), .threads = 2});
  std::thread serving(
      [&server, listener = std::move(*listener)]() mutable { (void)server.serve(std::move(listener)); });
  std::thread launches([&app, &lock] {
    while (lock.awaitLaunch()) app.show();
  });
  // Opening the page is what showing the window is here.
  app.show();

  quitAsked.wait(false);
  shell.close();
  shell.closeDialogs();
  app.shutdown();
  server.shutdown(std::chrono::seconds(2));
  shell.drainCalls();
  lock.close();
  launches.join();
  serving.join();
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // The catalogs come first: a faulty build stops here, before anything is served.
  auto catalogs = loadCatalogs();
  if (!catalogs) return fatal(catalogs.error());
  auto launch = claimInstance(kInstanceKey, std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
  if (!launch) return fatal(launch.error());
  if (std::holds_alternative<HandedOver>(*launch)) return 0;
  auto ran = run(*catalogs, std::get<InstanceLock>(*launch));
  if (!ran) std::fprintf(stderr, "Error: %s\n", ran.error().text().c_str());
  return 0;
}
