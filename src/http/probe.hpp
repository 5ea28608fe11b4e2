#pragma once

#include <chrono>
#include <string_view>

#include "platform/error.hpp"

namespace tamso::http {

enum class ProbeScheme { kHttp, kHttps };

// One GET of "/" on `address`:`port` (an IPv4 address) within `limit`, no redirects followed:
// the status, after reading and dropping at most 4096 bytes of the body. Over https the server's
// certificate is not judged: the question is whether it answers there, not whether to trust it.
[[nodiscard]] Result<int> probeHttp(std::string_view address, int port, std::chrono::milliseconds limit,
                                    ProbeScheme scheme = ProbeScheme::kHttp);
[[nodiscard]] inline Result<int> probeBackend(int port, std::chrono::milliseconds limit) {
  return probeHttp("127.0.0.1", port, limit);
}

}  // namespace tamso::http
