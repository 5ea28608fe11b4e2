#include "platform/listening_sockets.hpp"

namespace tamso {

std::vector<std::string> publicListeners(const SupervisedProcess& tree) {
  // The sockets of the tree are looked up only when something listens where other machines
  // reach it at all.
  std::vector<TcpListener> exposed;
  for (TcpListener& listener : tcpListeners().value_or(std::vector<TcpListener>{})) {
    if (!listener.loopback) exposed.push_back(std::move(listener));
  }
  std::vector<std::string> listeners;
  if (exposed.empty()) return listeners;
  std::set<unsigned long> owners = socketOwners(tree);
  for (TcpListener& listener : exposed) {
    if (owners.contains(listener.owner)) listeners.push_back(std::move(listener.address));
  }
  return listeners;
}

}  // namespace tamso
