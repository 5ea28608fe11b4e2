#include "platform/user_folders.hpp"

#include "platform/environment.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace tamso {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAppFolder = "TamsoServer";

// A base-directory variable's folder; empty when unset or relative, which the desktop's rules
// say to ignore (a relative one would move with the working folder, perhaps into a project).
// A path from the root counts as absolute on Windows too, where it is on the current drive.
fs::path baseDirectory(const char* variable) {
  fs::path folder(environment(variable));
  return folder.has_root_directory() ? folder : fs::path();
}

// The platform's per-user cache folder: $XDG_CACHE_HOME, else ~/.cache; empty when neither is known.
fs::path userCacheDirectory() {
  if (auto cache = baseDirectory("XDG_CACHE_HOME"); !cache.empty()) return cache;
  if (auto home = environment("HOME"); !home.empty()) return fs::path(home) / ".cache";
  return {};
}

// The platform's per-user data folder: $XDG_DATA_HOME, else ~/.local/share; empty when neither is known.
fs::path userDataDirectory() {
  if (auto data = baseDirectory("XDG_DATA_HOME"); !data.empty()) return data;
  if (auto home = environment("HOME"); !home.empty()) return fs::path(home) / ".local" / "share";
  return {};
}

// This program's folder in `base`: the explicit overrides first, a relative folder when `base`
// is unknown.
fs::path appFolderIn(const fs::path& base) {
  if (auto data = environment("TAMSO_SERVER_DATA"); !data.empty()) return data;
  if (auto local = environment("LOCALAPPDATA"); !local.empty()) return fs::path(local) / kAppFolder;
  return base.empty() ? fs::path(kAppFolder) : base / kAppFolder;
}

bool somethingAt(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

}  // namespace

fs::path appDataDirectory() { return appFolderIn(userCacheDirectory()); }

fs::path lastingDataDirectory() { return appFolderIn(userDataDirectory()); }

fs::path userConfigDirectory() {
  if (auto roaming = environment("AppData"); !roaming.empty()) return roaming;
  if (auto config = baseDirectory("XDG_CONFIG_HOME"); !config.empty()) return config;
  if (auto home = environment("HOME"); !home.empty()) return fs::path(home) / ".config";
  return {};
}

fs::path runtimeDirectory() {
  if (auto runtimes = environment("TAMSO_SERVER_RUNTIMES"); !runtimes.empty()) return runtimes;
  std::error_code ignored;
  // Both stay empty when unknown: the executable's folder is then not searched, and the
  // working folder falls back to a relative "runtimes".
  fs::path working = fs::current_path(ignored);
  return runtimeDirectoryBeside(executablePath().parent_path(), working);
}

fs::path runtimeDirectoryBeside(const fs::path& executableFolder, const fs::path& workingFolder) {
  if (!executableFolder.empty()) {
    if (fs::path beside = executableFolder / "runtimes"; somethingAt(beside)) return beside;
    // A development build runs from <checkout>/build/bin and uses the checkout's run times.
    fs::path build = executableFolder.parent_path();
    if (executableFolder.filename() == "bin" && build.filename() == "build") {
      if (fs::path shared = build.parent_path() / "runtimes"; somethingAt(shared)) return shared;
    }
  }
  return workingFolder / "runtimes";
}

}  // namespace tamso
