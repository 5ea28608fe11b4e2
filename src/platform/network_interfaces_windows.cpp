// <winsock2.h> before <windows.h>, and both before the adapter API. (<windows.h> defines
// `interface` as a word of its own, so no variable here is named so.)
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/windows_api.hpp"

#include <iphlpapi.h>

#include <array>
#include <limits>
#include <memory>

#include "platform/network_interfaces.hpp"

namespace tamso {

namespace {

// Wireless by listed type 71; tunnels and dial-up links are virtual, whatever their name.
AdapterKind kindOf(const IP_ADAPTER_ADDRESSES& adapter) {
  switch (adapter.IfType) {
    case IF_TYPE_IEEE80211:
      return AdapterKind::kWireless;
    case IF_TYPE_ETHERNET_CSMACD:
      return AdapterKind::kEthernet;
    case IF_TYPE_TUNNEL:
    case IF_TYPE_PPP:
      return AdapterKind::kVirtual;
    // The software loopback adapter ends up here too; describe marks it through its own flag, not
    // through a kind.
    default:
      return AdapterKind::kUnknown;
  }
}

// Any family but AF_INET is read as IPv6, so callers pass only those two. inet_ntop takes the bare
// address bytes, not the whole socket address, and the buffer has room for the longest IPv6 text,
// which covers IPv4 as well.
std::string addressText(const SOCKET_ADDRESS& address) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  const sockaddr* raw = address.lpSockaddr;
  const void* bytes = raw->sa_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(raw)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(raw)->sin6_addr);
  return ::inet_ntop(raw->sa_family, bytes, text.data(), text.size()) ? text.data() : "";
}

NetworkInterface describe(const IP_ADAPTER_ADDRESSES& adapter) {
  NetworkInterface listed{.name = narrowText(adapter.FriendlyName),
                          .connected = adapter.OperStatus == IfOperStatusUp,
                          .loopback = adapter.IfType == IF_TYPE_SOFTWARE_LOOPBACK,
                          .kind = kindOf(adapter)};
  for (const IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter.FirstUnicastAddress; unicast != nullptr;
       unicast = unicast->Next) {
    int family = unicast->Address.lpSockaddr->sa_family;
    // Keeps addressText from reading some other family's bytes as an IPv6 address.
    if (family != AF_INET && family != AF_INET6) continue;
    listed.addresses.push_back({addressText(unicast->Address), unicast->OnLinkPrefixLength});
  }
  return listed;
}

// The adapter list, asked again while it grows between the size query and the copy.
Result<std::unique_ptr<std::byte[]>> adapterList() {
  // Gateways are listed only on request, and listNetworkInterfaces needs them to find the default
  // route.
  constexpr ULONG kFlags =
      GAA_FLAG_INCLUDE_GATEWAYS | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  // On overflow the call has written the size it needs into `size`, so the next round allocates
  // that much. If adapters keep being added, the fourth overflow ends in the error below.
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto buffer = std::make_unique<std::byte[]>(size);
    ULONG result = ::GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                                          reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()), &size);
    if (result == ERROR_SUCCESS) return buffer;
    // No adapters is an empty list, not a failure: make_unique zeroes the one entry, and its
    // Length of 0 stops the caller's loop before it describes anything.
    if (result == ERROR_NO_DATA) return std::make_unique<std::byte[]>(sizeof(IP_ADAPTER_ADDRESSES));
    if (result != ERROR_BUFFER_OVERFLOW)
      return failSystem("GetAdaptersAddresses", {static_cast<int>(result), std::system_category()});
  }
  return failSystem("GetAdaptersAddresses", std::make_error_code(std::errc::no_buffer_space));
}

}  // namespace

Result<std::vector<NetworkInterface>> listNetworkInterfaces() {
  auto list = adapterList();
  if (!list) return std::unexpected(list.error());
  std::vector<NetworkInterface> interfaces;
  std::string viaDefaultRoute;
  ULONG bestMetric = std::numeric_limits<ULONG>::max();
  // The entries link to one another inside the buffer, so `list` must stay alive for the whole
  // walk.
  for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(list->get());
       adapter != nullptr && adapter->Length != 0; adapter = adapter->Next) {
    interfaces.push_back(describe(*adapter));
    // The IPv4 default route goes through a connected adapter's gateway; the lowest metric wins.
    bool hasIPv4Gateway = false;
    for (auto* gateway = adapter->FirstGatewayAddress; gateway != nullptr; gateway = gateway->Next) {
      hasIPv4Gateway = hasIPv4Gateway || gateway->Address.lpSockaddr->sa_family == AF_INET;
    }
    // The comparison is strict, so of equal metrics the adapter listed first stays: with 25, 10
    // and 10 the second one is chosen.
    if (hasIPv4Gateway && interfaces.back().connected && adapter->Ipv4Metric < bestMetric) {
      bestMetric = adapter->Ipv4Metric;
      viaDefaultRoute = interfaces.back().name;
    }
  }
  for (NetworkInterface& listed : interfaces) {
    // Without a default route the name is empty, and the first test keeps an adapter with an empty
    // name from matching it.
    listed.defaultRoute = !viaDefaultRoute.empty() && listed.name == viaDefaultRoute;
  }
  return interfaces;
}

std::string hostName() {
  std::array<wchar_t, 256> name{};
  auto size = static_cast<DWORD>(name.size());
  if (::GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size) == 0) return {};
  // On success `size` has changed from the buffer's capacity to the name's length without its
  // terminating null.
  return narrowText(std::wstring_view(name.data(), size));
}

}  // namespace tamso
