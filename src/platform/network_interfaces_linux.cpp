#include "platform/network_interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <sstream>

#include "platform/adapter_kind_linux.hpp"

namespace tamso {
namespace {

// The text of an address whose bytes are the `field` of a `SockAddr`, and its prefix length: the
// one bits of the netmask, or the whole address when the system gives no netmask.
template <typename SockAddr, auto field>
InterfaceAddress describe(int family, const ifaddrs& entry) {
  const auto& bytes = reinterpret_cast<const SockAddr*>(entry.ifa_addr)->*field;
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family, &bytes, text, sizeof text);
  int prefix = static_cast<int>(sizeof bytes * 8);
  if (entry.ifa_netmask != nullptr) {
    const auto& mask = reinterpret_cast<const SockAddr*>(entry.ifa_netmask)->*field;
    prefix = 0;
    for (std::byte byte : std::as_bytes(std::span(&mask, 1))) prefix += std::popcount(std::to_integer<unsigned>(byte));
  }
  return {text, prefix};
}

// getifaddrs also reports link-layer entries (AF_PACKET); they carry flags but no IP address.
std::optional<InterfaceAddress> addressOf(const ifaddrs& entry) {
  if (entry.ifa_addr == nullptr) return std::nullopt;
  switch (entry.ifa_addr->sa_family) {
    case AF_INET:
      return describe<sockaddr_in, &sockaddr_in::sin_addr>(AF_INET, entry);
    case AF_INET6:
      return describe<sockaddr_in6, &sockaddr_in6::sin6_addr>(AF_INET6, entry);
    default:
      return std::nullopt;
  }
}

// getifaddrs gives one entry per address; interfaces keep the order in which they first appear.
NetworkInterface& interfaceFor(std::vector<NetworkInterface>& interfaces, const ifaddrs& entry) {
  auto found = std::ranges::find(interfaces, std::string_view(entry.ifa_name), &NetworkInterface::name);
  if (found != interfaces.end()) return *found;
  // IFF_RUNNING is the operational state: set only while the adapter is up and has its link.
  return interfaces.emplace_back(NetworkInterface{.name = entry.ifa_name,
                                                  .connected = (entry.ifa_flags & IFF_RUNNING) != 0,
                                                  .loopback = (entry.ifa_flags & IFF_LOOPBACK) != 0,
                                                  .kind = adapterKind("/sys/class/net", entry.ifa_name)});
}

bool isConnected(const std::vector<NetworkInterface>& interfaces, std::string_view name) {
  auto found = std::ranges::find(interfaces, name, &NetworkInterface::name);
  return found != interfaces.end() && found->connected;
}

// The main table's IPv4 routes, one a line after a line of column names: "Iface Destination
// Gateway Flags RefCnt Use Metric Mask ...", addresses and flags in hexadecimal. A default route
// is destination and mask 0. The kernel keeps the routes of an adapter that lost its link.
std::string defaultRouteAdapter(const std::vector<NetworkInterface>& interfaces) {
  std::ifstream routes("/proc/net/route");
  std::string line;
  std::getline(routes, line);
  std::string best;
  unsigned bestMetric = std::numeric_limits<unsigned>::max();
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string name, destination, gateway, mask;
    unsigned flags = 0, references = 0, uses = 0, metric = 0;
    fields >> name >> destination >> gateway >> std::hex >> flags >> std::dec >> references >> uses >> metric >> mask;
    if (!fields || destination != "00000000" || mask != "00000000" || (flags & RTF_UP) == 0) continue;
    if (metric < bestMetric && isConnected(interfaces, name)) {
      best = name;
      bestMetric = metric;
    }
  }
  return best;
}

}  // namespace

Result<std::vector<NetworkInterface>> listNetworkInterfaces() {
  ifaddrs* first = nullptr;
  if (::getifaddrs(&first) != 0) return failSystem("getifaddrs", lastSystemError());
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(first, &::freeifaddrs);
  std::vector<NetworkInterface> interfaces;
  for (const ifaddrs* entry = first; entry != nullptr; entry = entry->ifa_next) {
    NetworkInterface& holder = interfaceFor(interfaces, *entry);
    if (auto address = addressOf(*entry)) holder.addresses.push_back(std::move(*address));
  }
  const std::string viaDefaultRoute = defaultRouteAdapter(interfaces);
  for (NetworkInterface& interface : interfaces) interface.defaultRoute = interface.name == viaDefaultRoute;
  return interfaces;
}

std::string hostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace tamso
