#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/listener.hpp"
#include "http/server.hpp"
#include "http/tls_front.hpp"
#include "support/run_tool.hpp"
#include "support/temp_dir.hpp"
#include "tls/local_ca.hpp"

namespace tamso::test {

// A TLS port in front of a loopback server, as the app puts one in front of a project, and a
// client that trusts only the local authority.
class TlsEntrance {
 public:
  explicit TlsEntrance(http::HttpServer& server) {
    auto certificate = tls::ensureServerCertificate(data_.path(), {"", {}});
    EXPECT_TRUE(certificate) << (certificate ? "" : certificate.error().text());
    if (!certificate) return;
    auto front = http::TlsFront::create(server, {certificate->certificate, certificate->key}, {});
    auto listener = http::listenIPv4(0, http::Interfaces::kLoopback);
    EXPECT_TRUE(front && listener);
    if (!front || !listener) return;
    port_ = listener->port;
    base_ = "https://127.0.0.1:" + std::to_string(port_);
    front_ = std::move(*front);
    EXPECT_TRUE(front_->start(std::move(*listener)));
  }
  ~TlsEntrance() {
    if (!front_) return;
    front_->stopAccepting();
    front_->stop();
  }
  TlsEntrance(const TlsEntrance&) = delete;
  TlsEntrance& operator=(const TlsEntrance&) = delete;

  // The body of a GET of `path` over TLS; empty when it fails.
  [[nodiscard]] std::string get(std::string_view path) const { return curl({url(path)}); }
  // The header of the answer to a GET of `path` over TLS, its field names as sent.
  [[nodiscard]] std::string header(std::string_view path) const {
    return curl({"--dump-header", "-", "--output", "/dev/null", url(path)});
  }
  [[nodiscard]] std::string url(std::string_view path) const { return base_ + std::string(path); }
  [[nodiscard]] int port() const { return port_; }

 private:
  [[nodiscard]] std::string curl(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(),
                     {"curl", "--silent", "--max-time", "10", "--cacert", (data_.path() / "local-ca.crt").string()});
    return runTool(arguments).output;
  }

  TempDir data_;
  std::unique_ptr<http::TlsFront> front_;
  std::string base_;
  int port_ = 0;
};

}  // namespace tamso::test
