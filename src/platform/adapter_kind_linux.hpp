#pragma once

#include <filesystem>
#include <string_view>

#include "platform/network_interfaces.hpp"

namespace tamso {

// The kind of adapter `name` as its entry in `classNet` (the system's /sys/class/net) and its
// name tell: wireless when it has wireless extensions or a radio; virtual when it has no device
// of its own, is a bridge or a tun/tap device, or bears a name that container, virtual machine
// and VPN software give their adapters; Ethernet for the other Ethernet-type adapters. Anything
// else (a cellular modem, InfiniBand) is kUnknown.
[[nodiscard]] AdapterKind adapterKind(const std::filesystem::path& classNet, std::string_view name);

}  // namespace tamso
