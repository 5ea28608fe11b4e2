/*
 * Builds an existence test and a sorted listing on the per-system calls; sorting needs the whole
 * folder read first.
 */
#include "platform/files.hpp"

#include <algorithm>

namespace tamso {

namespace fs = std::filesystem;

// A failed lookup of any sort gives false, a dangling link included.
bool existsAt(const fs::path& path) { return entryInfo(path).has_value(); }

Result<std::vector<DirectoryEntry>> sortedEntries(const fs::path& folder) {
  auto listing = DirectoryListing::open(folder);
  if (!listing) return std::unexpected(listing.error());
  std::vector<DirectoryEntry> entries;
  while (auto entry = listing->next()) entries.push_back(std::move(*entry));
  std::ranges::sort(entries, {}, &DirectoryEntry::name);
  return entries;
}

}  // namespace tamso
