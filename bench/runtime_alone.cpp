// The reference for the app's start to ready: a project's run time started by itself, with the
// launch command and environment the app uses but without its supervisor or account, and timed
// until it answers the app's own probe of "/", asked every half millisecond:
//   tamso_runtime_alone <mode> <folder>
// Prints "ready <milliseconds>".
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "backend/backend.hpp"
#include "http/probe.hpp"
#include "platform/sockets.hpp"
#include "platform/user_folders.hpp"

namespace {

using namespace std::chrono_literals;

// The result borrows each string's buffer and ends with the null that posix_spawn needs to find
// the end of a list. `texts` must outlive the pointers and stay unchanged while they are in use.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  result.reserve(texts.size() + 1);
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <mode> <folder>\n", argv[0]);
    return 2;
  }
  std::filesystem::path project = argv[2];
  // A writable array, because mkdtemp replaces the X's in place; the session path is built from it
  // only afterwards.
  char sessionPattern[] = "/tmp/tamso-alone-XXXXXX";
  if (::mkdtemp(sessionPattern) == nullptr) return 1;
  std::filesystem::path session = sessionPattern;
  // Port 0 lets the system pick a free port. The socket is closed once the number is known, so
  // that the run time can bind it.
  auto listening = tamso::listenIPv4Socket(0, true);
  if (!listening) return 1;
  int port = listening->port;
  listening->socket.reset();
  std::string mode = argv[1];
  std::filesystem::path runtimes = tamso::runtimeDirectory();
  auto command = tamso::backendCommand(project, runtimes, session, port, {.mode = mode});
  if (!command) {
    std::fprintf(stderr, "no command: %s\n", command.error().text().c_str());
    return 1;
  }

  std::vector<std::string> arguments{command->program.string()};
  arguments.insert(arguments.end(), command->arguments.begin(), command->arguments.end());
  // This list is the child's whole environment: nothing is inherited from the calling shell.
  std::vector<std::string> variables =
      tamso::runtimeEnvironment(*command, runtimes, port, mode == "apache", std::nullopt);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, project.c_str());
  // File actions run in the order added, so descriptor 1 must point to /dev/null before 2 is
  // copied from it.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // With the group left at its default of 0, the child leads a new process group numbered by its
  // pid, which lets the kills of -child below reach its workers too.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);

  auto begin = std::chrono::steady_clock::now();
  pid_t child = 0;
  if (posix_spawn(&child, arguments[0].c_str(), &actions, &attributes, pointers(arguments).data(),
                  pointers(variables).data()) != 0) {
    return 1;
  }
  bool ready = false;
  while (!ready && std::chrono::steady_clock::now() - begin < 10s) {
    ready = tamso::http::probeBackend(port, 500ms).has_value();
    if (!ready) std::this_thread::sleep_for(500us);
  }
  // Taken before the child is stopped, so the time for shutdown is not counted.
  auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin);
  ::kill(-child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  ::kill(-child, SIGKILL);
  std::filesystem::remove_all(session);
  // Tested only after the cleanup, so a run that timed out leaves no session folder behind either.
  if (!ready) return 1;
  std::printf("ready %.0f\n", elapsed.count());
  return 0;
}
