#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "preview/connected_devices.hpp"
#include "preview/network_urls.hpp"

namespace tamso {

// The snapshot of the preview server that every server operation returns and the page shows.
// Every change raises `revision` by exactly one, so the page can drop stale snapshots.
struct ServerState {
  uint64_t revision = 0;
  bool running = false;
  std::string folder;      // the last successful start's folder; kept after a stop
  std::string folderName;  // its last element
  int64_t port = 0;        // 0 when stopped
  std::string localUrl;    // "http://localhost:<port>/" plus the escaped entry path; empty when stopped
  std::vector<NetworkURL> networks;
  std::string warning;  // a message key or empty
  std::string error;    // "error.serverStopped" after the server stopped on its own
  std::string mode;     // "static", "apache", "python" or "node"
  std::string logPath;  // a back end's session folder with its logs; empty for a static site
  std::vector<std::string> diagnostics;
  // Other machines that opened the preview since the server began listening; empty when stopped.
  std::vector<ConnectedDevice> devices;
  bool https = false;         // the "HTTPS on the network" switch
  int64_t httpsPort = 0;      // the same site over TLS while the switch is on and it listens; else 0
  std::string localHttpsUrl;  // "https://localhost:<httpsPort>/" plus the entry path; empty without TLS
  std::string caFingerprint;  // of the local authority that phones are offered while TLS listens; else empty

  friend bool operator==(const ServerState&, const ServerState&) = default;
};

// All keys in their order; the lists always arrays.
void to_json(nlohmann::ordered_json& json, const ServerState& state);

}  // namespace tamso
