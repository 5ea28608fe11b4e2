#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "app/shell.hpp"
#include "platform/error.hpp"

namespace tamso {

// What the desktop shell drives: the App's lifecycle hooks and its operations. main.cpp adapts
// the App to it; tests put a scripted application in its place.
class ShellClient {
 public:
  virtual ~ShellClient() = default;
  virtual void startup(Shell& shell) = 0;
  // True keeps the window open.
  virtual bool beforeClose() = 0;
  virtual void shutdown() = 0;
  // A second copy was launched. Runs on a worker thread, since it may wait for `startup`.
  virtual void show() = 0;
  virtual CallResult call(std::string_view operation, const nlohmann::json& arguments) = 0;
};

struct Rgb {
  std::uint8_t red = 0, green = 0, blue = 0;
};

struct WindowSettings {
  std::string title;
  int width = 0;
  int height = 0;
  int minWidth = 0;
  int minHeight = 0;
  Rgb background;
  // Fixed per product: every copy of the program for this user shares one window.
  std::string instanceKey;
};

// Opens the window with the built-in page and runs until it has closed and `shutdown` has run.
// A second launch hands over to the running copy and returns at once without a window.
[[nodiscard]] Result<void> runDesktopShell(const WindowSettings& settings, ShellClient& client, int argc, char** argv);

}  // namespace tamso
