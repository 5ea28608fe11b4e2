#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>

#include "shell/loopback_shell.hpp"

namespace tamso {

// The Windows shell until a web view can be built there: the page opens in the user's default
// browser and reaches the App over the loopback channel. There is no window: showing it opens
// the page again, drops become the folder dialog (a browser keeps dropped paths from the page),
// and the dialogs belong to no window.
class BrowserShell final : public LoopbackShell {
 public:
  // `browser`, when not empty, is a program given each address to open in place of the
  // default browser (tests take the page's address from it).
  BrowserShell(App& app, PageFiles page, std::string token, int port, std::filesystem::path browser,
               std::function<void()> onQuit);
  ~BrowserShell() override;
  BrowserShell(const BrowserShell&) = delete;
  BrowserShell& operator=(const BrowserShell&) = delete;

  Result<std::string> chooseFolder(std::string_view title, std::string_view startFolder) override;
  Result<std::string> chooseFile(std::string_view title) override;
  Result<void> copyText(std::string_view text) override;
  Result<void> openURL(std::string_view url) override;
  void showWindow() override;
  void quit() override { onQuit_(); }

  // For the end of the program: open dialogs answer "error.quitting" at once, as do later ones.
  void closeDialogs();

 private:
  const std::filesystem::path browser_;
  std::function<void()> onQuit_;
  std::atomic<bool> closing_ = false;
};

}  // namespace tamso
