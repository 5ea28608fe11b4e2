// Times the mode-detection walk over large trees. Not run by the tests:
//   detect_walk <scratch folder>
// builds (once) a project with 200,000 files outside node_modules and one with 500,000 files
// inside node_modules, then times validateProject with the mode "auto" on each and prints one
// table row per tree: its best of three runs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "project/project.hpp"

namespace fs = std::filesystem;

namespace {

// `folders` folders of `files` empty files each below `base`; skipped when already built.
void build(const fs::path& base, int folders, int files) {
  if (fs::exists(base / "done")) return;
  for (int f = 0; f < folders; ++f) {
    fs::path folder = base / ("d" + std::to_string(f / 100)) / ("e" + std::to_string(f));
    fs::create_directories(folder);
    for (int i = 0; i < files; ++i) {
      int fd = ::open((folder / ("file" + std::to_string(i) + ".html")).c_str(), O_CREAT | O_WRONLY, 0644);
      if (fd >= 0) ::close(fd);
    }
  }
  ::close(::open((base / "done").c_str(), O_CREAT | O_WRONLY, 0644));
}

void time(const char* label, const fs::path& root) {
  double best = 0;
  std::string mode;
  for (int run = 0; run < 3; ++run) {
    auto start = std::chrono::steady_clock::now();
    auto result = tamso::validateProject(root, {});
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (run == 0 || took.count() < best) best = took.count();
    mode = result ? result->mode : result.error().text();
  }
  std::printf("| detection walk, %s, ms (mode %s) | %.1f | – | – |\n", label, mode.c_str(), best);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: detect_walk <scratch folder>\n");
    return 2;
  }
  fs::path scratch = argv[1];
  fs::path plain = scratch / "plain";
  fs::path dependencies = scratch / "dependencies";
  build(plain, 2000, 100);
  build(dependencies / "node_modules", 5000, 100);
  ::close(::open((dependencies / "index.html").c_str(), O_CREAT | O_WRONLY, 0644));
  time("200,000 files", plain);
  time("500,000 files in node_modules", dependencies);
  return 0;
}
