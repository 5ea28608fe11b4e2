#include "support/network_namespace.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

extern char** environ;

namespace tamso::test {

int run(std::vector<std::string> argv) {
  std::vector<char*> pointers;
  for (auto& argument : argv) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, pointers[0], nullptr, nullptr, pointers.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

Namespace::Namespace(std::string_view tag)
    : name_("tamso-test-" + std::to_string(getpid()) + std::string(tag)),
      created_(run({"ip", "netns", "add", name_}) == 0) {}

Namespace::~Namespace() {
  if (created_) run({"ip", "netns", "del", name_});
}

bool Namespace::ip(std::vector<std::string> arguments) const {
  arguments.insert(arguments.begin(), {"ip", "-n", name_});
  return run(std::move(arguments)) == 0;
}

bool Namespace::linkToHost(std::string_view hostAddress, std::string_view peerAddress) const {
  const std::string link =
      "tv" + std::to_string(getpid()) + name_.substr(name_.size() - std::min<size_t>(name_.size(), 4));
  return run({"ip", "link", "add", link, "type", "veth", "peer", "name", "eth0", "netns", name_}) == 0 &&
         run({"ip", "addr", "add", std::string(hostAddress), "dev", link}) == 0 &&
         run({"ip", "link", "set", link, "up"}) == 0 && ip({"addr", "add", std::string(peerAddress), "dev", "eth0"}) &&
         ip({"link", "set", "eth0", "up"});
}

int Namespace::connect(std::string_view address, int port) const {
  int connected = -1;
  // A socket belongs to the namespace its thread was in when it was made; a thread of its own
  // enters the namespace so that the test's threads never leave theirs.
  std::thread([&] {
    int space = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (space < 0) return;
    bool entered = ::setns(space, CLONE_NEWNET) == 0;
    ::close(space);
    if (!entered) return;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || ::inet_pton(AF_INET, std::string(address).c_str(), &to.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      if (fd >= 0) ::close(fd);
      return;
    }
    connected = fd;
  }).join();
  return connected;
}

}  // namespace tamso::test
