/*
 * Runs the shell's part for a page shown in a browser tab: dialogs, the clipboard and opening
 * addresses go to the desktop helpers. One atomic flag, closing_, links closeDialogs with the two
 * choosers, which read it before and after their dialog. The destructor closes the dialogs before
 * it drains the calls.
 */
#include "shell/browser_shell.hpp"

#include <chrono>

#include "platform/desktop.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"

namespace tamso {

BrowserShell::BrowserShell(App& app, PageFiles page, std::string token, int port, std::filesystem::path browser,
                           std::function<void()> onQuit)
    : LoopbackShell(app, {.page = std::move(page), .token = std::move(token), .port = port, .inBrowserTab = true}),
      browser_(std::move(browser)),
      onQuit_(std::move(onQuit)) {}

BrowserShell::~BrowserShell() {
  // The calls in progress may still be in a dialog of this shell.
  close();
  closeDialogs();
  drainCalls();
}

Result<std::string> BrowserShell::chooseFolder(std::string_view title, std::string_view startFolder) {
  if (closing_) return fail("error.quitting");
  auto chosen = chooseFolderDialog(title, startFolder);
  // closeDialogs may have ended the dialog, so the flag is read again and whatever came back gives
  // way to "error.quitting".
  if (closing_) return fail("error.quitting");
  return chosen;
}

Result<std::string> BrowserShell::chooseFile(std::string_view title) {
  if (closing_) return fail("error.quitting");
  auto chosen = chooseFileDialog(title);
  if (closing_) return fail("error.quitting");
  return chosen;
}

Result<void> BrowserShell::copyText(std::string_view text) { return copyToClipboard(text); }

Result<void> BrowserShell::openURL(std::string_view url) {
  if (!webAddress(url)) return fail("error.openURL", "not a web address");
  if (browser_.empty()) return openInBrowser(url);
  auto ran = runTool({pathText(browser_), std::string(url)}, std::chrono::seconds(10));
  if (!ran) return fail("error.openURL", ran.error().text());
  return {};
}

void BrowserShell::showWindow() { (void)openURL(pageAddress()); }

void BrowserShell::closeDialogs() {
  // Set before the open dialogs are closed, so a chooser whose dialog ends this way finds the flag
  // already true.
  closing_ = true;
  tamso::closeDialogs();
}

}  // namespace tamso
