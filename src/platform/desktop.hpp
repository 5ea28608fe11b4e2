#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace tamso {

// Only web addresses are handed to the system to open: any other scheme (file:, a custom
// handler) could start a program of its choosing.
[[nodiscard]] inline bool webAddress(std::string_view url) {
  return url.starts_with("https://") || url.starts_with("http://");
}

// The desktop services a shell without a window of its own needs (the Windows stand-in, whose
// page runs in the user's browser). On Linux the GTK shell has them from GTK, with its window.

// Opens a web address in the user's default browser.
[[nodiscard]] Result<void> openInBrowser(std::string_view url);

// The system's dialogs, owned by no window: the chosen path, or an empty text when cancelled.
// The folder dialog opens at `startFolder` when it is not empty.
[[nodiscard]] Result<std::string> chooseFolderDialog(std::string_view title, std::string_view startFolder);
[[nodiscard]] Result<std::string> chooseFileDialog(std::string_view title);
// Cancels the dialogs that are open and every one opened from now on; returns once none is
// left open. For the end of the program, which must not wait for a user who walked away.
void closeDialogs();

// Puts text on the clipboard, where it stays after the program ends.
[[nodiscard]] Result<void> copyToClipboard(std::string_view text);

}  // namespace tamso
