#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "app/shell.hpp"
#include "http/exchange.hpp"
#include "http/handler.hpp"
#include "platform/embedded.hpp"

namespace tamso {

// Only processes on this machine may drive the App through the channel.
[[nodiscard]] bool loopbackPeer(const boost::asio::ip::address& address);
// Compares a presented token with the expected one in a time that does not depend on where
// they first differ.
[[nodiscard]] bool tokenMatches(std::string_view presented, std::string_view expected);
// 32 bytes from OpenSSL's generator, as 64 hexadecimal digits.
[[nodiscard]] Result<std::string> newBridgeToken();

// The page's files by their names in its folder ("index.html", "assets/index.js"); nothing
// for a name that is not one of them.
using PageFiles = std::function<std::optional<std::string>(std::string_view name)>;
// Read from a folder at each request, never outside it.
[[nodiscard]] PageFiles pageFolder(std::filesystem::path folder);
// Compiled into the program, under `folder` ("frontend/dist/") in the source tree.
[[nodiscard]] PageFiles embeddedPageFiles(std::span<const EmbeddedFile> files, std::string_view folder);

// A shell whose page runs in an ordinary browser and reaches the App over HTTP on loopback: it
// serves the page with a `window.tamso` binding over this channel, runs page calls on threads
// of its own and streams the App's events. Every request must come from loopback and name
// 127.0.0.1:<port> as its Host, so a web page that rebinds its own name to this machine gets
// nothing. It must also carry the token: in the query or the X-Tamso-Token header, or, for the
// page's own files only, in the cookie set with the page. Browsers send cookies to every port of
// a host, so a cookie alone never reaches the App: a site previewed on 127.0.0.1 could send it.
// What the dialogs, the clipboard, opening URLs, the window and quitting do is the derived
// shell's.
class LoopbackShell : public Shell, public http::Handler {
 public:
  struct Setup {
    PageFiles page;
    std::string token;
    int port = 0;
    // The page is shown in a tab of the user's browser (the test bridge's page is driven like
    // the window's). A browser keeps the paths of dropped files from the page: a drop on the
    // page then opens the folder dialog, and the folder chosen there reaches the page as the
    // drop. The page also learns that it is in a tab, which outlives the App.
    bool inBrowserTab = false;
  };
  LoopbackShell(App& app, Setup setup);
  ~LoopbackShell() override;
  LoopbackShell(const LoopbackShell&) = delete;
  LoopbackShell& operator=(const LoopbackShell&) = delete;

  boost::asio::awaitable<void> serve(http::Exchange& exchange) final;
  // Ends the event streams and refuses further calls, so the server can shut down.
  void close();
  // Waits for the calls in progress; before the server goes away, and before a derived shell,
  // which the calls may use, is destroyed.
  void drainCalls();
  // The page's address, with the token that its first request carries.
  [[nodiscard]] std::string pageAddress() const;

  void emit(std::string_view event, const nlohmann::ordered_json& data) final;

 protected:
  // A derived shell's own routes, asked for each allowed request that none of the channel's
  // matched; false leaves it to the channel's 404.
  virtual boost::asio::awaitable<bool> serveMore(http::Exchange& exchange, std::string_view path);

  // Helpers for those routes.
  static boost::asio::awaitable<std::optional<nlohmann::json>> readJson(http::Exchange& exchange);
  static boost::asio::awaitable<void> sendJson(http::Exchange& exchange, http::Status status,
                                               const nlohmann::ordered_json& value);
  static boost::asio::awaitable<void> refuse(http::Exchange& exchange, http::Status status, std::string_view text);
  static boost::asio::awaitable<void> answerDone(http::Exchange& exchange);

 private:
  struct Subscriber;
  enum class Access { kNone, kPageFiles, kAll };
  [[nodiscard]] Access access(const http::Exchange& exchange) const;
  boost::asio::awaitable<void> route(http::Exchange& exchange, std::string_view path);
  boost::asio::awaitable<void> servePage(http::Exchange& exchange);
  boost::asio::awaitable<void> serveFile(http::Exchange& exchange, std::string_view name);
  boost::asio::awaitable<void> serveCall(http::Exchange& exchange, std::string_view operation);
  boost::asio::awaitable<void> streamEvents(http::Exchange& exchange);
  boost::asio::awaitable<void> openAsked(http::Exchange& exchange);
  bool closing();

  App& app_;
  const Setup setup_;
  const std::string host_;
  boost::asio::thread_pool calls_{4};

  std::mutex mu_;  // guards everything below
  bool closed_ = false;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
};

}  // namespace tamso
