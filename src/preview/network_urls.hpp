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
  std::string qrCode;  // "data:image/png;base64,..." of a QR code of httpsUrl when there is one, else of url
  AdapterKind kind = AdapterKind::kUnknown;
  std::string httpsUrl;  // the same address over TLS while "HTTPS on the network" is on; else empty
  // While TLS listens: the certificate page at this address over plain http, which a phone opens
  // before it trusts the TLS side, and a QR code of it; else empty.
  std::string caUrl;
  std::string caQrCode;

  friend bool operator==(const NetworkURL&, const NetworkURL&) = default;
};

// {"name", "kind", "url", "qrCode", "httpsUrl", "caUrl", "caQrCode"}, in that order. The page shows a name in the
// user's language from its kind: "wifi", "ethernet", "virtual", or "" when the name is all there is to show.
void to_json(nlohmann::ordered_json& json, const NetworkURL& network);

// By the adapter's name, for systems that name adapters by their kind ("Wi-Fi", "vEthernet (WSL)"):
// 0 for wireless adapters, 2 for virtual, tunnel and container adapters, 1 for the rest.
[[nodiscard]] int networkRank(std::string_view name);

// The usable IPv4 addresses of connected `interfaces` as preview URLs on `port`, best first: the
// address a phone most likely reaches comes first. Wireless adapters lead and virtual ones trail
// (by kind, else by name); among equals the adapter of the default route leads, then the names
// decide.
[[nodiscard]] std::vector<NetworkURL> networkURLs(std::span<const NetworkInterface> interfaces, int port);
// The same over the system's interfaces; empty when they cannot be listed.
[[nodiscard]] std::vector<NetworkURL> networkURLs(int port);

// networkURLs with the escaped entry page appended to every URL and its QR code drawn anew; an
// empty entry path leaves them as they are.
[[nodiscard]] std::vector<NetworkURL> projectNetworkURLs(std::span<const NetworkInterface> interfaces, int port,
                                                         std::string_view entryPath);
[[nodiscard]] std::vector<NetworkURL> projectNetworkURLs(int port, std::string_view entryPath);

// Standard Base64 with padding, appended to `out`.
void appendBase64(std::string& out, std::string_view bytes);

// A QR code of `text` at level M as a 256 by 256 PNG data URL; fails when `text` is too long for
// any QR code.
[[nodiscard]] Result<std::string> qrCodeDataURL(std::string_view text);

}  // namespace tamso
