#pragma once

#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/network_interfaces.hpp"

namespace tamso {

// One address at which a phone in the local network reaches the preview.
struct NetworkURL {
  std::string name;    // adapter name, " · ", IPv4 address
  std::string url;     // "http://<address>:<port>/", plus the escaped entry path of a project
  std::string qrCode;  // "data:image/png;base64,..." of a QR code of url

  friend bool operator==(const NetworkURL&, const NetworkURL&) = default;
};

// {"name", "url", "qrCode"}, in that order.
void to_json(nlohmann::ordered_json& json, const NetworkURL& network);

// 0 for wireless adapters, 2 for virtual, tunnel and container adapters, 1 for the rest: the
// address a phone most likely reaches comes first.
[[nodiscard]] int networkRank(std::string_view name);

// The usable IPv4 addresses of `interfaces` as preview URLs on `port`, best first.
[[nodiscard]] std::vector<NetworkURL> networkURLs(std::span<const NetworkInterface> interfaces, int port);
// The same over the system's interfaces; empty when they cannot be listed.
[[nodiscard]] std::vector<NetworkURL> networkURLs(int port);

// networkURLs with the escaped entry page appended to every URL and its QR code drawn anew; an
// empty entry path leaves them as they are.
[[nodiscard]] std::vector<NetworkURL> projectNetworkURLs(std::span<const NetworkInterface> interfaces, int port,
                                                         std::string_view entryPath);
[[nodiscard]] std::vector<NetworkURL> projectNetworkURLs(int port, std::string_view entryPath);

// A QR code of `text` at level M as a 256 by 256 PNG data URL; fails when `text` is too long for
// any QR code.
[[nodiscard]] Result<std::string> qrCodeDataURL(std::string_view text);

}  // namespace tamso
