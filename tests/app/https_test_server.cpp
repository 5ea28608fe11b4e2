/*
 * Runs a Python script as a child process that serves HTTPS to a test, and deals with it through a
 * pipe and a shared folder. The constructor writes the routes, forks, and blocks until the child
 * reports its port on standard output. After that, the request log is read from the folder, and
 * destruction kills and reaps the child.
 */
#include "app/https_test_server.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace tamso::test {

namespace {

// Reads the server's first line ("port <n>"), giving up when it does not come in time.
int readPort(int fd) {
  std::string line;
  char c = 0;
  // The 15 seconds apply to each byte awaited, not to the whole line; the 64-byte cap ends the
  // read if no newline comes.
  pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
  while (line.size() < 64 && ::poll(&ready, 1, 15000) == 1 && ::read(fd, &c, 1) == 1 && c != '\n') line += c;
  if (!line.starts_with("port ")) throw std::runtime_error("test HTTPS server did not start: '" + line + "'");
  return std::stoi(line.substr(5));
}

}  // namespace

HttpsTestServer::HttpsTestServer(const nlohmann::json& routes) {
  auto routesFile = folder_.write("routes.json", routes.dump());
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execlp("python3", "python3", TAMSO_HTTPS_SERVER_SCRIPT, folder_.path().c_str(), routesFile.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  try {
    port_ = readPort(out[0]);
  } catch (...) {
    ::close(out[0]);
    // The destructor does not run for a constructor that throws, so the child has to be ended
    // here.
    stop();
    throw;
  }
  ::close(out[0]);
}

HttpsTestServer::~HttpsTestServer() { stop(); }

void HttpsTestServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // Marks the child as reaped, so a second stop() cannot signal a process id that the system may
  // have given to another process.
  pid_ = -1;
}

std::string HttpsTestServer::url(std::string_view host, std::string_view path) const {
  return "https://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
}

std::vector<nlohmann::json> HttpsTestServer::requests() const {
  std::vector<nlohmann::json> seen;
  std::ifstream log(folder_.path() / "requests.jsonl");
  for (std::string line; std::getline(log, line);) seen.push_back(nlohmann::json::parse(line));
  return seen;
}

}  // namespace tamso::test
