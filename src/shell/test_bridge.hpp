#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "shell/loopback_shell.hpp"

namespace tamso {

// The App's shell for end-to-end tests: the page over the loopback channel, plus routes that
// let the test script the dialogs, raise file drops and read what was copied and opened.
class TestBridge final : public LoopbackShell {
 public:
  TestBridge(App& app, PageFiles page, std::string token, int port, std::function<void()> onQuit);
  ~TestBridge() override;
  TestBridge(const TestBridge&) = delete;
  TestBridge& operator=(const TestBridge&) = delete;

  Result<std::string> chooseFolder(std::string_view title, std::string_view startFolder) override;
  Result<std::string> chooseFile(std::string_view title) override;
  Result<void> copyText(std::string_view text) override;
  Result<void> openURL(std::string_view url) override;
  void showWindow() override {}
  void quit() override { onQuit_(); }

 private:
  boost::asio::awaitable<bool> serveMore(http::Exchange& exchange, std::string_view path) override;
  boost::asio::awaitable<void> scriptDialog(http::Exchange& exchange);
  boost::asio::awaitable<void> raiseDrop(http::Exchange& exchange);
  Result<std::string> nextDialogAnswer();

  std::function<void()> onQuit_;
  std::mutex mu_;  // guards everything below
  std::deque<Result<std::string>> dialogAnswers_;
  std::string clipboard_;
  std::vector<std::string> opened_;
};

}  // namespace tamso
