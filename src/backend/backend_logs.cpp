#include "backend/backend_logs.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "platform/unique_fd.hpp"

namespace tamso {

namespace {

constexpr off_t kTailBytes = 32768;

// A file whose size cannot be read is read from its start.
void appendTail(std::string& out, const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return;
  struct stat info {};
  off_t from = ::fstat(fd.get(), &info) == 0 ? std::max<off_t>(info.st_size - kTailBytes, 0) : 0;
  std::string piece(kTailBytes, '\0');
  size_t filled = 0;
  while (filled < piece.size()) {
    ssize_t got = ::pread(fd.get(), piece.data() + filled, piece.size() - filled, from + static_cast<off_t>(filled));
    if (got <= 0) break;
    filled += static_cast<size_t>(got);
  }
  out.append(piece, 0, filled);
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
  auto sameLetter = [](unsigned char a, unsigned char b) { return std::tolower(a) == b; };
  return !std::ranges::search(text, kMarker, sameLetter).empty();
}

}  // namespace tamso
