#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace tamso {

// What one GET answered. A redirect is not followed: its Location field is handed back as sent,
// for the caller to judge.
struct HttpsAnswer {
  int status = 0;
  std::string location;
  std::string body;
};

// A client for small documents over HTTPS (libcurl on Linux, WinHTTP on Windows): GET only,
// https addresses only, certificates checked, redirects never followed by itself. One client may
// keep its connection for the next request to the same host.
class HttpsClient {
 public:
  // `caFile`: a PEM file of the authorities to trust instead of the system's store (Linux only;
  // on Windows the system's store decides, and a file fails with "error.httpsSetup").
  [[nodiscard]] static Result<std::unique_ptr<HttpsClient>> open(const std::string& caFile);
  virtual ~HttpsClient() = default;

  // GETs `url` with the extra `headers` ("Name: value"), giving up at `deadline`. Failures:
  // "error.httpsTooLarge" once the body passes `bodyLimit` bytes (the transfer stops there),
  // "error.httpsTimeout" at the deadline, "error.httpsFailed" with the reason otherwise.
  [[nodiscard]] virtual Result<HttpsAnswer> get(const std::string& url, const std::vector<std::string>& headers,
                                                std::size_t bodyLimit,
                                                std::chrono::steady_clock::time_point deadline) = 0;
};

}  // namespace tamso
