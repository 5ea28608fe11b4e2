#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace tamso {

// Everything the App asks of the desktop shell that shows it. The GTK window and the test
// bridge are its two implementations. Calls may come from any thread; implementations hand
// them to their UI thread as needed and wait for the answer where one is returned.
class Shell {
 public:
  virtual ~Shell() = default;

  // Sends a named event with one JSON argument to the page.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& data) = 0;
  // Native dialogs with the given title; an empty text when the user cancels. The folder dialog
  // opens at `startFolder`, or where the system likes when it is empty.
  virtual Result<std::string> chooseFolder(std::string_view title, std::string_view startFolder) = 0;
  virtual Result<std::string> chooseFile(std::string_view title) = 0;
  // Puts text on the clipboard so that it stays available after the call.
  virtual Result<void> copyText(std::string_view text) = 0;
  // Opens an address in the user's default browser.
  virtual Result<void> openURL(std::string_view url) = 0;
  // Restores the window if it is minimised and brings it to the front.
  virtual void showWindow() = 0;
  // Asks the shell to close the window and end; the shell then calls the App's shutdown.
  virtual void quit() = 0;
};

}  // namespace tamso
