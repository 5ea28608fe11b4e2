#include <algorithm>
#include <string_view>
#include <system_error>

#include "platform/environment.hpp"
#include "platform/user_folders.hpp"

namespace tamso {

namespace fs = std::filesystem;

fs::path sharedSessionsDirectory() { return "/run/tamso-server/sessions"; }

// The display language is the locale's: LANGUAGE, LC_ALL, LC_MESSAGES, LANG, as gettext reads them.
std::string systemDisplayLanguage() {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string_view value = environment(name);
    value = value.substr(0, value.find(':'));            // LANGUAGE lists preferences, best first
    value = value.substr(0, value.find_first_of(".@"));  // drop the code set and modifier
    if (value.empty()) continue;
    if (value == "C" || value == "POSIX") return "en";
    std::string tag(value);
    std::ranges::replace(tag, '_', '-');
    return tag;
  }
  return "en";
}

fs::path executablePath() {
  std::error_code ignored;
  return fs::read_symlink("/proc/self/exe", ignored);
}

std::string runtimeSource(std::string_view mode) {
  if (mode == "apache") return "Debian packages apache2-bin and libapache2-mod-php";
  if (mode == "python") return "Debian package python3";
  if (mode == "node") return "Debian package nodejs";
  return {};
}

}  // namespace tamso
