#include "platform/network_interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>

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
  return interfaces.emplace_back(NetworkInterface{.name = entry.ifa_name,
                                                  .up = (entry.ifa_flags & IFF_UP) != 0,
                                                  .loopback = (entry.ifa_flags & IFF_LOOPBACK) != 0});
}

}  // namespace

Result<std::vector<NetworkInterface>> listNetworkInterfaces() {
  ifaddrs* first = nullptr;
  if (::getifaddrs(&first) != 0) return fail("getifaddrs", lastSystemError());
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(first, &::freeifaddrs);
  std::vector<NetworkInterface> interfaces;
  for (const ifaddrs* entry = first; entry != nullptr; entry = entry->ifa_next) {
    NetworkInterface& holder = interfaceFor(interfaces, *entry);
    if (auto address = addressOf(*entry)) holder.addresses.push_back(std::move(*address));
  }
  return interfaces;
}

std::string hostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace tamso
