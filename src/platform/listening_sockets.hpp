#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace tamso {

struct TcpListener {
  std::string address;  // "0.0.0.0:3000", "[::]:3000"
  int port = 0;
  bool loopback = false;
  // What ties the socket to the processes that hold it: its inode on Linux (named among a
  // process's descriptors), the id of the process that owns it on Windows.
  unsigned long owner = 0;
};

// Every TCP socket of this machine that listens; none when the system does not say.
[[nodiscard]] std::optional<std::vector<TcpListener>> tcpListeners();

// The owners (as `TcpListener::owner` names them) of the sockets the run time's tree holds.
[[nodiscard]] std::set<unsigned long> socketOwners(const SupervisedProcess& tree);

// The addresses ("0.0.0.0:3000", "[::]:3000") on which the processes of the run time's tree
// listen for TCP connections, loopback addresses left out: where other machines can reach them.
[[nodiscard]] std::vector<std::string> publicListeners(const SupervisedProcess& tree);

}  // namespace tamso
