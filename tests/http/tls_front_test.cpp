#include "http/tls_front.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "http/exchange.hpp"
#include "support/loopback.hpp"
#include "support/run_tool.hpp"
#include "support/temp_dir.hpp"
#include "tls/local_ca.hpp"

namespace tamso::http {
namespace {

using namespace std::chrono_literals;

// Tells the client how it came: the scheme and the address the server saw.
class SchemeHandler : public Handler {
 public:
  asio::awaitable<void> serve(Exchange& exchange) override {
    exchange.response().set(Field::content_type, "text/plain");
    std::string scheme = exchange.scheme() == Scheme::kHttps ? "https" : "http";
    co_await exchange.send(scheme + " from " + exchange.remote().address().to_string());
  }
};

// A loopback server with a TLS front on a second port, its certificate from a fresh local
// authority.
struct TlsServer {
  explicit TlsServer(ServerLimits limits = {}) : server(handler, limits) {
    auto certificate = tls::ensureServerCertificate(data.path() / "tls", {"", {}});
    EXPECT_TRUE(certificate) << certificate.error().text();
    auto created = TlsFront::create(server.server(), {certificate->certificate, certificate->key}, limits);
    EXPECT_TRUE(created) << created.error().text();
    front = std::move(*created);
    auto listener = listenIPv4(0, Interfaces::kLoopback);
    EXPECT_TRUE(listener);
    tlsPort = listener->port;
    EXPECT_TRUE(front->start(std::move(*listener)));
  }
  ~TlsServer() {
    front->stopAccepting();
    server.server().shutdown(1s);
    front->stop();
  }
  [[nodiscard]] std::string authority() const { return (data.path() / "tls" / "local-ca.crt").string(); }
  [[nodiscard]] std::string url(std::string_view host = "127.0.0.1") const {
    return "https://" + std::string(host) + ":" + std::to_string(tlsPort) + "/";
  }

  test::TempDir data;
  SchemeHandler handler;
  test::LoopbackServer server;
  std::unique_ptr<TlsFront> front;
  int tlsPort = 0;
};

test::ToolRun curl(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"curl", "--silent", "--show-error", "--max-time", "5"});
  return test::runTool(arguments);
}

TEST(TlsFront, ServesTheSameHandlerOverTls12And13ToAClientThatTrustsTheLocalAuthority) {
  TlsServer tls;
  struct Case {
    std::vector<std::string> options;
    bool served;
  };
  for (const Case& check : std::vector<Case>{{{"--tlsv1.3"}, true},
                                             {{"--tlsv1.2", "--tls-max", "1.2"}, true},
                                             {{"--tlsv1.0", "--tls-max", "1.1"}, false}}) {
    std::vector<std::string> arguments = check.options;
    arguments.insert(arguments.end(), {"--cacert", tls.authority(), "--interface", "127.0.0.3", tls.url()});
    auto run = curl(arguments);
    EXPECT_EQ(run.exitCode == 0, check.served) << check.options.front() << ": " << run.output;
    if (check.served) {
      EXPECT_EQ(run.output, "https from 127.0.0.3");
    }
  }
  auto plain = curl({"http://127.0.0.1:" + std::to_string(tls.server.port()) + "/"});
  EXPECT_EQ(plain.output, "http from 127.0.0.1");
  auto untrusted = curl({tls.url()});
  EXPECT_NE(untrusted.exitCode, 0) << "a client that does not trust the authority must refuse";
}

TEST(TlsFront, KeepsTheServersLimitsOverTls) {
  ServerLimits limits;
  limits.headerRead = 300ms;
  limits.headerLimit = 8 * 1024;
  TlsServer tls(limits);

  // A header over the limit is refused as it is over plain HTTP.
  auto large = curl({"--cacert", tls.authority(), "--write-out", "%{http_code}", "--output", "/dev/null", "--header",
                     "X-Large: " + std::string(16 * 1024, 'a'), tls.url()});
  EXPECT_EQ(large.output, "431") << large.output;

  // A client that connects and never says hello is closed after the header deadline.
  int fd = test::connectTo(tls.tlsPort);
  ASSERT_GE(fd, 0);
  auto start = std::chrono::steady_clock::now();
  auto [data, closed] = test::readUntilClosed(fd, 3000ms);
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
  ::close(fd);

  // Handshakes count against the per-client cap before the server sees the client.
  {
    ServerLimits capped;
    capped.maxPerClient = 2;
    TlsServer few(capped);
    int held[] = {test::connectTo(few.tlsPort), test::connectTo(few.tlsPort)};
    std::this_thread::sleep_for(100ms);  // both reach the front's thread before the third
    int extra = test::connectTo(few.tlsPort);
    EXPECT_TRUE(test::readUntilClosed(extra, 1000ms).second) << "a third silent handshake is refused at once";
    EXPECT_FALSE(test::readUntilClosed(held[0], 200ms).second);
    for (int fd : {held[0], held[1], extra}) ::close(fd);
  }

  // Several requests on one kept-alive TLS connection.
  auto twice = curl({"--cacert", tls.authority(), tls.url(), tls.url("localhost")});
  EXPECT_EQ(twice.output, "https from 127.0.0.1https from 127.0.0.1") << twice.output;
}

}  // namespace
}  // namespace tamso::http
