#include "platform/adapter_kind_linux.hpp"

#include <net/if_arp.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string>

namespace tamso {
namespace {

namespace fs = std::filesystem;

// The names Docker, libvirt, VirtualBox, VMware, LXC, WireGuard, OpenVPN, ZeroTier and Tailscale
// give their adapters. They tell even where sysfs is not mounted or shows another system's view.
constexpr std::string_view kVirtualPrefixes[] = {"docker", "br-", "virbr", "veth", "vboxnet", "vmnet",
                                                 "lxcbr",  "wg",  "tun",   "tap",  "zt",      "tailscale"};

bool present(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

// An adapter with a device of its own links to that device's folder (".../pci0000:00/.../net/eth0");
// one made by software links into devices/virtual/net.
bool hasNoDevice(const fs::path& entry) {
  std::error_code error;
  const fs::path target = fs::canonical(entry, error);
  return !error && target.parent_path().native().ends_with("/devices/virtual/net");
}

bool isVirtual(const fs::path& entry, std::string_view name) {
  return hasNoDevice(entry) || present(entry / "bridge") || present(entry / "tun_flags") ||
         std::ranges::any_of(kVirtualPrefixes, [name](std::string_view prefix) { return name.starts_with(prefix); });
}

// The ARPHRD_* link type in "type": Wi-Fi and wired adapters both say ARPHRD_ETHER.
bool isEthernetType(const fs::path& entry) {
  std::ifstream file(entry / "type");
  std::string text;
  std::getline(file, text);
  int type = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), type);
  return error == std::errc() && end == text.data() + text.size() && type == ARPHRD_ETHER;
}

}  // namespace

AdapterKind adapterKind(const fs::path& classNet, std::string_view name) {
  const fs::path entry = classNet / name;
  // Tested first: a Wi-Fi adapter is what a phone shares a network with, however it is made.
  if (present(entry / "wireless") || present(entry / "phy80211")) return AdapterKind::kWireless;
  if (isVirtual(entry, name)) return AdapterKind::kVirtual;
  return isEthernetType(entry) ? AdapterKind::kEthernet : AdapterKind::kUnknown;
}

}  // namespace tamso
