#include "platform/listening_sockets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

namespace tamso {
namespace {

namespace fs = std::filesystem;

struct ProcessIds {
  int parent = 0;
  int group = 0;
};

std::optional<ProcessIds> processIds(int process) {
  std::ifstream stat("/proc/" + std::to_string(process) + "/stat");
  std::string line;
  if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  char state = 0;
  ProcessIds ids;
  fields >> state >> ids.parent >> ids.group;
  return ids;
}

// The processes under `root`, itself included, from the kernel's lists of children: a few
// files, where a walk over /proc reads every process of the machine.
std::vector<int> processTree(int root) {
  std::vector<int> tree{root};
  for (size_t next = 0; next < tree.size(); ++next) {
    std::error_code ignored;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(tree[next]) + "/task", ignored)) {
      std::ifstream children(task.path() / "children");
      for (int child = 0; children >> child;) tree.push_back(child);
    }
  }
  return tree;
}

// The inodes of the sockets that the group's processes hold open ("socket:[12345]"). The
// group's members descend from its leader's parent: the run time's supervisor, which also
// adopts the ones whose parent has ended.
std::set<unsigned long> socketsOf(int group) {
  std::set<unsigned long> inodes;
  auto leader = processIds(group);
  if (!leader) return inodes;
  std::error_code ignored;
  for (int process : processTree(leader->parent)) {
    auto ids = processIds(process);
    if (!ids || ids->group != group) continue;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(process) + "/fd", ignored)) {
      std::string target = fs::read_symlink(fd.path(), ignored).native();
      if (!target.starts_with("socket:[")) continue;
      unsigned long inode = 0;
      std::from_chars(target.data() + 8, target.data() + target.size(), inode);
      inodes.insert(inode);
    }
  }
  return inodes;
}

// An address of /proc/net/tcp{,6}: hexadecimal 32-bit words in host order, then ":" and the port.
std::string describe(std::string_view hex, bool v6, bool& loopback) {
  std::array<std::uint32_t, 4> words{};
  size_t count = v6 ? 4 : 1;
  for (size_t word = 0; word < count; ++word) {
    std::from_chars(hex.data() + word * 8, hex.data() + word * 8 + 8, words[word], 16);
  }
  unsigned port = 0;
  std::from_chars(hex.data() + count * 8 + 1, hex.data() + hex.size(), port, 16);
  char text[INET6_ADDRSTRLEN] = {};
  if (!v6) {
    ::inet_ntop(AF_INET, words.data(), text, sizeof text);
    loopback = (ntohl(words[0]) >> 24) == 127;
    return std::string(text) + ":" + std::to_string(port);
  }
  in6_addr address{};
  std::memcpy(&address, words.data(), sizeof address);
  ::inet_ntop(AF_INET6, &address, text, sizeof text);
  loopback = IN6_IS_ADDR_LOOPBACK(&address) || (IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[12] == 127);
  return "[" + std::string(text) + "]:" + std::to_string(port);
}

}  // namespace

std::vector<std::string> publicListeners(int processGroup) {
  // The tables are short; the walk over every process is not, so it runs only when something
  // listens where other machines reach it at all.
  std::map<unsigned long, std::string> exposed;
  for (bool v6 : {false, true}) {
    std::ifstream table(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column titles
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits;
      unsigned uid = 0, timeout = 0;
      unsigned long inode = 0;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      constexpr std::string_view kListen = "0A";
      if (state != kListen) continue;
      bool loopback = false;
      std::string address = describe(local, v6, loopback);
      if (!loopback) exposed.emplace(inode, std::move(address));
    }
  }
  std::vector<std::string> listeners;
  if (exposed.empty()) return listeners;
  std::set<unsigned long> sockets = socketsOf(processGroup);
  for (auto& [inode, address] : exposed) {
    if (sockets.contains(inode)) listeners.push_back(std::move(address));
  }
  return listeners;
}

}  // namespace tamso
