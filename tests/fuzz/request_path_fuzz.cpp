// Request paths through the static site's checks and the confined folder handle: whatever the
// path, an accepted name stays relative and clean, and nothing outside the folder ever opens.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/confined_dir.hpp"
#include "preview/request_path.hpp"

namespace {

namespace fs = std::filesystem;

// The secret field holds the inode number of a file just outside the site, so a leak is recognised
// by identity, whatever name or link led to it.
struct Fixture {
  fs::path root;
  ino_t secret = 0;
  tamso::ConfinedDir site;
};

// Lays out a site with three links that lead out of it: an absolute one, one going up a level, and
// one going up two levels from a subfolder. Errors in making links are ignored, so the plain files
// are still tried without them.
tamso::ConfinedDir openSite(const fs::path& root) {
  fs::create_directories(root / "site" / "sub");
  std::ofstream(root / "site" / "index.html") << "home";
  std::ofstream(root / "site" / "sub" / "a.txt") << "a";
  std::ofstream(root / "secret.txt") << "secret";
  std::error_code ignored;
  fs::create_symlink(root / "secret.txt", root / "site" / "out", ignored);
  fs::create_symlink("../secret.txt", root / "site" / "up", ignored);
  fs::create_symlink("../../secret.txt", root / "site" / "sub" / "upup", ignored);
  return *tamso::ConfinedDir::open(root / "site");
}

// The tree is built on the first accepted path and reused for later inputs, as making it each time
// would slow every run.
Fixture& fixture() {
  static Fixture made = [] {
    std::string pattern = (fs::temp_directory_path() / "tamso-fuzz-XXXXXX").string();
    fs::path root = ::mkdtemp(pattern.data());
    Fixture fixture{root, 0, openSite(root)};
    struct stat info {};
    ::stat((root / "secret.txt").c_str(), &info);
    fixture.secret = info.st_ino;
    return fixture;
  }();
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view path(reinterpret_cast<const char*>(data), size);
  auto requested = tamso::staticRequestPath(path);
  if (!requested) return 0;
  const std::string& name = requested->name;
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) std::abort();
  // The <= lets a trailing slash count: for "a/" the second round starts at 2, the size, and finds
  // an empty segment.
  for (size_t start = 0; start <= name.size();) {
    size_t end = std::min(name.find('/', start), name.size());
    std::string_view segment = std::string_view(name).substr(start, end - start);
    // A leading dot covers ".." as well as hidden names; only the whole name "." may have one.
    if (segment.empty() || (segment.starts_with('.') && name != ".")) std::abort();
    start = end + 1;
  }
  auto file = fixture().site.openRead(name);
  if (file) {
    struct stat info {};
    if (::fstat(file->get(), &info) == 0 && info.st_ino == fixture().secret) std::abort();
  }
  return 0;
}
