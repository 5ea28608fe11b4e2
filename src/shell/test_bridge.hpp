#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/shell.hpp"
#include "http/handler.hpp"

namespace tamso {

// Only processes on this machine may drive the App through the bridge.
[[nodiscard]] bool loopbackPeer(const boost::asio::ip::address& address);
// Compares a presented token with the expected one in a time that does not depend on where
// they first differ.
[[nodiscard]] bool tokenMatches(std::string_view presented, std::string_view expected);
// 32 bytes from OpenSSL's generator, as 64 hexadecimal digits.
[[nodiscard]] Result<std::string> newBridgeToken();

// The App's shell for end-to-end tests: it serves the built page with a `window.tamso` binding
// over HTTP, runs page calls on threads of its own, streams the App's events, and lets the test
// script the dialogs, raise file drops and read what was copied and opened. Every request must
// come from loopback, name 127.0.0.1:<port> as its Host, and carry the token (query, header, or
// the cookie set with the page, which is how the page's own assets are fetched).
class TestBridge final : public Shell, public http::Handler {
 public:
  TestBridge(App& app, std::filesystem::path page, std::string token, int port, std::function<void()> onQuit);
  ~TestBridge() override;
  TestBridge(const TestBridge&) = delete;
  TestBridge& operator=(const TestBridge&) = delete;

  boost::asio::awaitable<void> serve(http::Exchange& exchange) override;
  // Ends the event streams and refuses further calls, so the server can shut down.
  void close();
  // Waits for the calls in progress; before the server goes away.
  void drainCalls();

  void emit(std::string_view event, const nlohmann::ordered_json& data) override;
  Result<std::string> chooseFolder(std::string_view title, std::string_view startFolder) override;
  Result<std::string> chooseFile(std::string_view title) override;
  Result<void> copyText(std::string_view text) override;
  Result<void> openURL(std::string_view url) override;
  void showWindow() override {}
  void quit() override { onQuit_(); }

 private:
  struct Subscriber;
  boost::asio::awaitable<void> route(http::Exchange& exchange, std::string_view path);
  boost::asio::awaitable<void> servePage(http::Exchange& exchange);
  boost::asio::awaitable<void> serveAsset(http::Exchange& exchange, std::string_view name);
  boost::asio::awaitable<void> serveCall(http::Exchange& exchange, std::string_view operation);
  boost::asio::awaitable<void> streamEvents(http::Exchange& exchange);
  boost::asio::awaitable<void> scriptDialog(http::Exchange& exchange);
  boost::asio::awaitable<void> raiseDrop(http::Exchange& exchange);
  boost::asio::awaitable<void> recordOpened(http::Exchange& exchange);
  [[nodiscard]] bool allowed(const http::Exchange& exchange) const;
  bool closing();
  Result<std::string> nextDialogAnswer();

  App& app_;
  const std::filesystem::path page_;
  const std::string token_;
  const std::string host_;
  std::function<void()> onQuit_;
  boost::asio::thread_pool calls_{4};

  std::mutex mu_;  // guards everything below
  bool closed_ = false;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
  std::deque<Result<std::string>> dialogAnswers_;
  std::string clipboard_;
  std::vector<std::string> opened_;
};

}  // namespace tamso
