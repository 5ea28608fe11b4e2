#include <array>

#include "platform/user_folders.hpp"
#include "platform/windows_api.hpp"

namespace tamso {

namespace fs = std::filesystem;

// Run times run under the user's own account on Windows, so their sessions stay in the data
// folder: no folder shared between accounts is needed.
fs::path sharedSessionsDirectory() { return appDataDirectory() / "sessions"; }

std::string systemDisplayLanguage() {
  std::array<wchar_t, LOCALE_NAME_MAX_LENGTH> name{};
  LCID language = MAKELCID(::GetUserDefaultUILanguage(), SORT_DEFAULT);
  if (::LCIDToLocaleName(language, name.data(), static_cast<int>(name.size()), 0) == 0) return "en";
  return narrowText(name.data());
}

fs::path executablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) return fs::path(path.substr(0, length));
    path.resize(path.size() * 2);  // cut short: the path is longer than the buffer
  }
}

// The official Windows zips, unpacked into the run-time folder beside the program.
std::string runtimeSource(std::string_view mode) {
  if (mode == "apache") return "Apache 2.4 in runtimes\\apache\\Apache24 and PHP 8 thread-safe in runtimes\\php";
  if (mode == "python") return "Python's embeddable package in runtimes\\python";
  if (mode == "node") return "Node.js in runtimes\\node";
  return {};
}

}  // namespace tamso
