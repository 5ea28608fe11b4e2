#include "platform/listening_sockets.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "platform/unique_fd.hpp"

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

std::string describe(const inet_diag_sockid& id, int family, bool& loopback) {
  char text[INET6_ADDRSTRLEN] = {};
  unsigned port = ntohs(id.idiag_sport);
  if (family == AF_INET) {
    ::inet_ntop(AF_INET, id.idiag_src, text, sizeof text);
    loopback = (ntohl(id.idiag_src[0]) >> 24) == 127;
    return std::string(text) + ":" + std::to_string(port);
  }
  in6_addr address{};
  std::memcpy(&address, id.idiag_src, sizeof address);
  ::inet_ntop(AF_INET6, &address, text, sizeof text);
  loopback = IN6_IS_ADDR_LOOPBACK(&address) || (IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[12] == 127);
  return "[" + std::string(text) + "]:" + std::to_string(port);
}

// One family's listening TCP sockets, asked of the kernel's socket diagnostics: it sends only
// sockets in the listening state, where /proc/net/tcp lists every connection of the machine
// as text.
bool appendListeners(int family, std::vector<TcpListener>& listeners) {
  UniqueFd netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!netlink) return false;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header = {.nlmsg_len = sizeof ask, .nlmsg_type = SOCK_DIAG_BY_FAMILY, .nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP};
  ask.request.sdiag_family = static_cast<std::uint8_t>(family);
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = 1U << TCP_LISTEN;
  if (::send(netlink.get(), &ask, sizeof ask, 0) != static_cast<ssize_t>(sizeof ask)) return false;
  alignas(nlmsghdr) std::array<char, 16384> buffer;
  while (true) {
    ssize_t got = ::recv(netlink.get(), buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    auto length = static_cast<unsigned>(got);
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(message, length);
         message = NLMSG_NEXT(message, length)) {
      if (message->nlmsg_type == NLMSG_DONE) return true;
      if (message->nlmsg_type == NLMSG_ERROR) return false;
      const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
      TcpListener listener;
      listener.address = describe(socket->id, family, listener.loopback);
      listener.port = ntohs(socket->id.idiag_sport);
      listener.owner = socket->idiag_inode;
      listeners.push_back(std::move(listener));
    }
  }
}

}  // namespace

std::optional<std::vector<TcpListener>> tcpListeners() {
  std::vector<TcpListener> listeners;
  if (!appendListeners(AF_INET, listeners) || !appendListeners(AF_INET6, listeners)) return std::nullopt;
  return listeners;
}

// The inodes of the sockets that the group's processes hold open ("socket:[12345]"). The
// group's members descend from its leader's parent: the run time's supervisor, which also
// adopts the ones whose parent has ended.
std::set<unsigned long> socketOwners(const SupervisedProcess& tree) {
  const int group = tree.runtime;  // the run time leads its group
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

}  // namespace tamso
