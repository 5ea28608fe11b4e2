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

// What the system tells of an adapter's hardware. kUnknown leaves the kind to the adapter's name.
enum class AdapterKind { kUnknown, kWireless, kEthernet, kVirtual };

struct NetworkInterface {
  std::string name;
  // Up and with a link: a cable plugged in, Wi-Fi associated. Only then can a phone reach it.
  bool connected = false;
  bool loopback = false;
  AdapterKind kind = AdapterKind::kUnknown;
  // Carries the IPv4 default route (of lowest metric, among connected adapters): the way to the
  // network a phone is most likely on.
  bool defaultRoute = false;
  std::vector<InterfaceAddress> addresses;
};

// The system's interfaces in its own order, each once, with every IPv4 and IPv6 address it carries.
// An interface without addresses is listed too, so callers see its flags.
[[nodiscard]] Result<std::vector<NetworkInterface>> listNetworkInterfaces();

// This machine's host name; empty when the system gives none.
[[nodiscard]] std::string hostName();

}  // namespace tamso
