// The reference for the app's start to ready: a project's run time started by itself, with the
// launch command the app uses but without its supervisor, account or readiness probe, and timed
// until it answers "/" to a client that asks every half millisecond:
//   tamso_runtime_alone <mode> <folder>
// Prints "ready <milliseconds>".
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "backend/backend.hpp"
#include "platform/sockets.hpp"
#include "platform/user_folders.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Whether the run time on `port` answers a request with the start of an HTTP response.
bool answers(int port) {
  tamso::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port))};
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
  std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(socket.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) return false;
  char start[5] = {};
  return ::recv(socket.get(), start, sizeof start, MSG_WAITALL) == sizeof start && std::string(start, 5) == "HTTP/";
}

std::vector<std::string> environment(int port) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  for (std::string ours : {"PORT=" + std::to_string(port), std::string("HOST=127.0.0.1"),
                           std::string("PYTHONUNBUFFERED=1"), std::string("PHP_INI_SCAN_DIR=")}) {
    entries.push_back(std::move(ours));
  }
  return entries;
}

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
  char sessionPattern[] = "/tmp/tamso-alone-XXXXXX";
  if (::mkdtemp(sessionPattern) == nullptr) return 1;
  std::filesystem::path session = sessionPattern;
  auto listening = tamso::listenIPv4Socket(0, true);
  if (!listening) return 1;
  int port = listening->port;
  listening->socket.reset();
  auto command = tamso::backendCommand(project, tamso::runtimeDirectory(), session, port, {.mode = argv[1]});
  if (!command) {
    std::fprintf(stderr, "no command: %s\n", command.error().text().c_str());
    return 1;
  }

  std::vector<std::string> arguments{command->program.string()};
  arguments.insert(arguments.end(), command->arguments.begin(), command->arguments.end());
  std::vector<std::string> variables = environment(port);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, project.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);

  auto begin = std::chrono::steady_clock::now();
  pid_t child = 0;
  if (posix_spawn(&child, arguments[0].c_str(), &actions, &attributes, pointers(arguments).data(),
                  pointers(variables).data()) != 0) {
    return 1;
  }
  bool ready = false;
  while (!ready && std::chrono::steady_clock::now() - begin < 10s) {
    ready = answers(port);
    if (!ready) std::this_thread::sleep_for(500us);
  }
  auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin);
  ::kill(-child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  ::kill(-child, SIGKILL);
  std::filesystem::remove_all(session);
  if (!ready) return 1;
  std::printf("ready %.0f\n", elapsed.count());
  return 0;
}
