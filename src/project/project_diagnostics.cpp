#include "project/project_diagnostics.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/text.hpp"
#include "project/project.hpp"

namespace tamso {

namespace fs = std::filesystem;

namespace {

constexpr int kEntryBudget = 4096;
constexpr size_t kReadLimit = 64 * 1024;

bool redirectLine(std::string_view line) {
  std::string text = lowerCase(trimmed(line, " \t\n\v\f\r"));
  if (text.starts_with('#')) return false;
  return text.find("https://") != std::string::npos || text.find("http://") != std::string::npos ||
         text.find("%{https}") != std::string::npos;
}

// Reads the head of one ".htaccess" file; only regular files are read, so a pipe or device
// of that name can neither block nor flood the scan.
bool fileRedirects(const fs::path& file) {
  auto fd = openForReading(file, Links::kDoNotFollow);
  if (!fd) return false;
  auto info = entryInfo(*fd);
  if (!info || !info->file()) return false;
  std::string head(kReadLimit, '\0');
  auto size = readAt(*fd, head, 0);
  if (!size) return false;
  std::string_view text(head.data(), *size);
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
    // The listing is closed before the walk goes deeper, so depth costs no open descriptors.
    auto entries = sortedEntries(folder);
    if (!entries) return Outcome::kContinue;
    for (const DirectoryEntry& entry : *entries) {
      if (++visited_ > kEntryBudget) return Outcome::kExhausted;
      Outcome outcome = visit(folder / textPath(entry.name), entry);
      if (outcome != Outcome::kContinue) return outcome;
    }
    return Outcome::kContinue;
  }

  Outcome visit(const fs::path& path, const DirectoryEntry& entry) {
    if (entry.kind == EntryKind::kFolder) return hiddenOrDependency(entry.name) ? Outcome::kContinue : walkBelow(path);
    if (entry.kind != EntryKind::kLink && entry.name == ".htaccess" && fileRedirects(path)) return Outcome::kFound;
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
    if (fs::is_directory(textPath(mapping.target), error)) folders.push_back(textPath(mapping.target));
  }
  if (!hasProductionRedirect(folders)) return {};
  return {"server.productionRedirect"};
}

}  // namespace tamso
