#include "project/project_diagnostics.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "platform/unique_fd.hpp"
#include "project/project.hpp"

namespace tamso {

namespace fs = std::filesystem;

namespace {

constexpr int kEntryBudget = 4096;
constexpr size_t kReadLimit = 64 * 1024;

enum class Kind { kFolder, kLink, kOther };

struct Entry {
  std::string name;
  Kind kind;
};

Kind kindOf(DIR* listing, const dirent& entry) {
  unsigned char type = entry.d_type;
  if (type == DT_UNKNOWN) {
    struct stat info {};
    if (::fstatat(::dirfd(listing), entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return Kind::kOther;
    type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISLNK(info.st_mode) ? DT_LNK : DT_REG;
  }
  return type == DT_DIR ? Kind::kFolder : type == DT_LNK ? Kind::kLink : Kind::kOther;
}

// The entries of `folder` in byte order of their names; empty when it cannot be listed. The
// listing is closed before the walk goes deeper, so depth costs no open descriptors.
std::vector<Entry> sortedEntries(const fs::path& folder) {
  std::vector<Entry> entries;
  DIR* listing = ::opendir(folder.c_str());
  if (!listing) return entries;
  while (const dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") entries.push_back({std::string(name), kindOf(listing, *entry)});
  }
  ::closedir(listing);
  std::ranges::sort(entries, {}, &Entry::name);
  return entries;
}

std::string_view trim(std::string_view line) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t first = line.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return line.substr(first, line.find_last_not_of(kSpace) - first + 1);
}

bool redirectLine(std::string_view line) {
  std::string text(trim(line));
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  if (text.starts_with('#')) return false;
  return text.find("https://") != std::string::npos || text.find("http://") != std::string::npos ||
         text.find("%{https}") != std::string::npos;
}

// Reads the head of one ".htaccess" file; only regular files are read, so a pipe or device
// of that name can neither block nor flood the scan.
bool fileRedirects(const fs::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  std::string head(kReadLimit, '\0');
  size_t size = 0;
  while (size < head.size()) {
    ssize_t got = ::read(fd.get(), head.data() + size, head.size() - size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    size += static_cast<size_t>(got);
  }
  std::string_view text(head.data(), size);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = std::min(text.find('\n', start), text.size());
    if (redirectLine(text.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

// One scan over several folders with a shared budget of visited entries.
class RedirectScan {
 public:
  enum class Outcome { kContinue, kFound, kExhausted };

  // Visits `folder` itself, then everything below it, depth first.
  Outcome walk(const fs::path& folder) {
    if (++visited_ > kEntryBudget) return Outcome::kExhausted;
    return walkBelow(folder);
  }

 private:
  Outcome walkBelow(const fs::path& folder) {
    for (const Entry& entry : sortedEntries(folder)) {
      if (++visited_ > kEntryBudget) return Outcome::kExhausted;
      Outcome outcome = visit(folder / entry.name, entry);
      if (outcome != Outcome::kContinue) return outcome;
    }
    return Outcome::kContinue;
  }

  Outcome visit(const fs::path& path, const Entry& entry) {
    if (entry.kind == Kind::kFolder) return hiddenOrDependency(entry.name) ? Outcome::kContinue : walkBelow(path);
    if (entry.kind == Kind::kOther && entry.name == ".htaccess" && fileRedirects(path)) return Outcome::kFound;
    return Outcome::kContinue;
  }

  int visited_ = 0;
};

}  // namespace

bool hasProductionRedirect(const std::vector<fs::path>& folders) {
  RedirectScan scan;
  for (const fs::path& folder : folders) {
    auto outcome = scan.walk(folder);
    if (outcome != RedirectScan::Outcome::kContinue) return outcome == RedirectScan::Outcome::kFound;
  }
  return false;
}

std::vector<std::string> projectDiagnostics(const fs::path& root, const ProjectOptions& options) {
  if (options.mode != "apache") return {};
  std::vector<fs::path> folders = {root};
  for (const URLMapping& mapping : options.mappings.value_or(std::vector<URLMapping>{})) {
    std::error_code error;
    if (fs::is_directory(mapping.target, error)) folders.emplace_back(mapping.target);
  }
  if (!hasProductionRedirect(folders)) return {};
  return {"server.productionRedirect"};
}

}  // namespace tamso
