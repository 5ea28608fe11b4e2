#include "backend/backend_logs.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "platform/files.hpp"
#include "platform/text.hpp"

namespace tamso {

namespace {

constexpr std::uint64_t kTailBytes = 32768;

// A file whose size cannot be read is read from its start.
void appendTail(std::string& out, const std::filesystem::path& file) {
  auto fd = openForReading(file);
  if (!fd) return;
  auto info = entryInfo(*fd);
  std::uint64_t from = info && info->size > kTailBytes ? info->size - kTailBytes : 0;
  std::string piece(kTailBytes, '\0');
  auto filled = readAt(*fd, piece, from);
  if (filled) out.append(piece, 0, *filled);
}

}  // namespace

std::string tailLogs(const std::filesystem::path& folder) {
  std::string text;
  for (const char* name : {"runtime.log", "apache-error.log"}) appendTail(text, folder / name);
  return text;
}

bool apacheConfigError(std::string_view text) {
  // The marker holds no line feed, so a search of the whole text finds exactly the lines with it.
  constexpr std::string_view kMarker = ".htaccess: ";
  auto sameLetter = [](char a, char b) { return lowerLetter(a) == b; };
  return !std::ranges::search(text, kMarker, sameLetter).empty();
}

}  // namespace tamso
