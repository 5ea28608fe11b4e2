#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "backend/backend.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tamso::test {

// A project folder and a data folder of its own for each test, with the checkout's run times
// (scripts/runtimes). Both folders are open to all, as Apache's workers run under another
// account when the tests run as root.
struct BackendFixture {
  TempDir project;
  TempDir data;
  ScopedEnv dataEnv{"TAMSO_SERVER_DATA", data.path().c_str()};
  ScopedEnv runtimesEnv{"TAMSO_SERVER_RUNTIMES", TAMSO_TEST_RUNTIMES};

  BackendFixture() {
    ::chmod(project.path().c_str(), 0755);
    ::chmod(data.path().c_str(), 0755);
  }
  // Session folders made so far: one per start attempt.
  [[nodiscard]] int attempts() const {
    int count = 0;
    std::error_code ignored;
    for (auto it = std::filesystem::directory_iterator(data.path() / "sessions", ignored);
         it != std::filesystem::directory_iterator(); it.increment(ignored)) {
      ++count;
    }
    return count;
  }
};

// Whether a process of this id exists and has not ended (a zombie has ended).
inline bool processAlive(int pid) {
  std::string status;
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  if (!std::getline(file, status)) return false;
  auto state = status.find(") ");
  return state != std::string::npos && status[state + 2] != 'Z';
}

}  // namespace tamso::test
