#pragma once

#include <string>
#include <vector>

#include "platform/error.hpp"

namespace tamso {

// One address of an interface as text ("192.168.1.20", "fe80::1", "::ffff:10.0.0.2") with the
// length of its network prefix.
struct InterfaceAddress {
  std::string address;
  int prefixLength = 0;

  friend bool operator==(const InterfaceAddress&, const InterfaceAddress&) = default;
};

struct NetworkInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<InterfaceAddress> addresses;
};

// The system's interfaces in its own order, each once, with every IPv4 and IPv6 address it carries.
// An interface without addresses is listed too, so callers see its flags.
[[nodiscard]] Result<std::vector<NetworkInterface>> listNetworkInterfaces();

// This machine's host name; empty when the system gives none.
[[nodiscard]] std::string hostName();

}  // namespace tamso
