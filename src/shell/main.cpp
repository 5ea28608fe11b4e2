/*
 * Starts the desktop program: it loads the catalogs, builds the App on them and runs the window
 * until it closes. AppClient passes the shell's lifecycle hooks and page calls straight on to the
 * App.
 */
#include <cstdio>

#include "app/app.hpp"
#include "build_settings.hpp"
#include "locale/catalogs.hpp"
#include "shell/desktop_shell.hpp"
#include "shell/instance_key.hpp"

namespace {

// Holds only a reference, so the App must outlive it; main declares the App first, which destroys
// it last.
class AppClient final : public tamso::ShellClient {
 public:
  explicit AppClient(tamso::App& app) : app_(app) {}
  void startup(tamso::Shell& shell) override { app_.startup(shell); }
  bool beforeClose() override { return app_.beforeClose(); }
  void shutdown() override { app_.shutdown(); }
  void show() override { app_.show(); }
  tamso::CallResult call(std::string_view operation, const nlohmann::json& arguments) override {
    return app_.call(operation, arguments);
  }

 private:
  tamso::App& app_;
};

// The store edition opens 700 high, others 860; both start above the minimum of 540 by 420.
tamso::WindowSettings windowSettings() {
  return {.title = "Tamso Server",
          .width = 720,
          .height = tamso::build::buildEdition == "store" ? 700 : 860,
          .minWidth = 540,
          .minHeight = 420,
          .background = {247, 248, 250},
          .instanceKey = std::string(tamso::kInstanceKey)};
}

}  // namespace

int main(int argc, char** argv) {
  // The catalogs come first: a faulty build stops here, before any window or server exists.
  auto catalogs = tamso::loadCatalogs();
  if (!catalogs) {
    std::fprintf(stderr, "Error: %s\n", catalogs.error().text().c_str());
    return 1;
  }
  tamso::App app(*catalogs);
  AppClient client(app);
  auto ran = tamso::runDesktopShell(windowSettings(), client, argc, argv);
  if (!ran) std::fprintf(stderr, "Error: %s\n", ran.error().text().c_str());
  return 0;
}
