#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"

namespace tamso::test {

// The scripted HTTPS server of https_server.py, with its own test certificate authority, on an
// ephemeral port of 127.0.0.1 until the scope ends. `routes` maps a path to its answer.
class HttpsTestServer {
 public:
  explicit HttpsTestServer(const nlohmann::json& routes);
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  // "https://<host>:<port><path>"; the certificate holds "localhost" and "127.0.0.1".
  [[nodiscard]] std::string url(std::string_view host, std::string_view path) const;
  [[nodiscard]] std::string caFile() const { return (folder_.path() / "ca.pem").string(); }
  // Each request received so far: {"path": ..., "headers": {...}}.
  [[nodiscard]] std::vector<nlohmann::json> requests() const;

 private:
  void stop();

  TempDir folder_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace tamso::test
