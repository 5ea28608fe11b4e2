#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace tamso {

struct TcpListener {
  std::string address;  // "0.0.0.0:3000", "[::]:3000"
  int port = 0;
  bool loopback = false;
  unsigned long inode = 0;  // names the socket among a process's descriptors
};

// Every TCP socket of this machine that listens; none when the system does not say.
[[nodiscard]] std::optional<std::vector<TcpListener>> tcpListeners();

// The addresses ("0.0.0.0:3000", "[::]:3000") on which the processes of the run time's tree
// listen for TCP connections, loopback addresses left out: where other machines can reach them.
[[nodiscard]] std::vector<std::string> publicListeners(const SupervisedProcess& tree);

}  // namespace tamso
