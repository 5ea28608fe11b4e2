#include "http/tls_front.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <array>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/content.hpp"
#include "http/exchange.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"
#include "tls/local_ca.hpp"
#ifndef _WIN32
#include <sys/socket.h>

#include "support/network_namespace.hpp"
#include "support/run_tool.hpp"
#endif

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
  explicit TlsServer(ServerLimits limits = {}, Handler* served = nullptr, Interfaces interfaces = Interfaces::kLoopback)
      : server(served != nullptr ? *served : handler, limits) {
    auto certificate = tls::ensureServerCertificate(data.path() / "tls", {"", {}});
    EXPECT_TRUE(certificate) << certificate.error().text();
    auto created = TlsFront::create(server.server(), {certificate->certificate, certificate->key}, limits);
    EXPECT_TRUE(created) << created.error().text();
    front = std::move(*created);
    auto listener = listenIPv4(0, interfaces);
    EXPECT_TRUE(listener);
    tlsPort = listener->port;
    EXPECT_TRUE(front->start(std::move(*listener)));
  }
  ~TlsServer() {
    front->stopAccepting();
    server.server().shutdown(1s);
    front->stop();
  }
  [[nodiscard]] std::string authority() const { return pathText(data.path() / "tls" / "local-ca.crt"); }
  [[nodiscard]] std::string url(std::string_view host = "127.0.0.1") const {
    return "https://" + std::string(host) + ":" + std::to_string(tlsPort) + "/";
  }

  test::TempDir data;
  SchemeHandler handler;
  test::LoopbackServer server;
  std::unique_ptr<TlsFront> front;
  int tlsPort = 0;
};

// The bodies of `requests` GETs of "/" on one TLS connection to 127.0.0.1:`port`, from a client
// in this process that trusts only `authority` and checks the certificate's address; what came
// before the first failure.
std::string httpsGets(int port, const std::string& authority, int requests) {
  namespace ssl = asio::ssl;
  namespace bhttp = beast::http;
  asio::io_context context;
  ssl::context trust(ssl::context::tls_client);
  boost::system::error_code error;
  trust.load_verify_file(authority, error);
  ssl::stream<asio::ip::tcp::socket> stream(context, trust);
  stream.set_verify_mode(ssl::verify_peer);
  stream.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
  if (!error) stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)}, error);
  if (!error) stream.handshake(ssl::stream_base::client, error);
  std::string bodies;
  beast::flat_buffer buffer;
  for (int sent = 0; sent < requests && !error; ++sent) {
    bhttp::request<bhttp::empty_body> get(bhttp::verb::get, "/", 11);
    get.set(bhttp::field::host, "127.0.0.1");
    bhttp::write(stream, get, error);
    bhttp::response<bhttp::string_body> answer;
    if (!error) bhttp::read(stream, buffer, answer, error);
    if (!error) bodies += answer.body();
  }
  return bodies;
}

// The relay between the TLS side and the server (a UNIX socket pair on Linux, a loopback TCP
// pair on Windows) carries request after request and keeps the client's address and scheme.
TEST(TlsFront, RelaysKeptAliveRequestsToTheServerAsTheClientsOwn) {
  TlsServer tls;
  EXPECT_EQ(httpsGets(tls.tlsPort, tls.authority(), 3), "https from 127.0.0.1https from 127.0.0.1https from 127.0.0.1");
  test::TempDir stranger;
  ASSERT_TRUE(tls::ensureServerCertificate(stranger.path(), {"", {}}));
  EXPECT_EQ(httpsGets(tls.tlsPort, pathText(stranger.path() / "local-ca.crt"), 1), "")
      << "a client that trusts another authority refuses";
}

// A client that connects and never says hello is closed after the header deadline, and
// handshakes count against the per-client cap before the server sees the client.
TEST(TlsFront, SilentHandshakesAreBoundedInTimeAndNumber) {
  ServerLimits limits;
  limits.headerRead = 300ms;
  TlsServer tls(limits);
  NativeSocket silent = test::connectTo(tls.tlsPort);
  ASSERT_NE(silent, kNoSocket);
  EXPECT_TRUE(test::readUntilClosed(silent, 3000ms).second);
  closeSocket(silent);

  ServerLimits capped;
  capped.maxPerClient = 2;
  TlsServer few(capped);
  NativeSocket held[] = {test::connectTo(few.tlsPort), test::connectTo(few.tlsPort)};
  std::this_thread::sleep_for(100ms);  // both reach the front's thread before the third
  NativeSocket extra = test::connectTo(few.tlsPort);
  EXPECT_TRUE(test::readUntilClosed(extra, 1000ms).second) << "a third silent handshake is refused at once";
  EXPECT_FALSE(test::readUntilClosed(held[0], 200ms).second);
  for (NativeSocket socket : {held[0], held[1], extra}) closeSocket(socket);
}

// What follows drives the front with curl and from a network namespace, which Wine has not.
#ifndef _WIN32

// Streams a comment every 100 ms until its client is gone, as an event stream does.
class EndlessHandler : public Handler {
 public:
  asio::awaitable<void> serve(Exchange& exchange) override {
    exchange.response().set(Field::content_type, "text/event-stream");
    exchange.streamsUntilCut();
    bool open = co_await exchange.write(asio::buffer(std::string_view(": open\n\n")));
    while (open && !exchange.clientGone()) {
      asio::steady_timer pause(co_await asio::this_coro::executor, 100ms);
      co_await pause.async_wait(asio::use_awaitable);
      open = co_await exchange.write(asio::buffer(std::string_view(":\n\n")));
    }
    exchange.abandon();
  }
};

// Serves one file as the static handler does: sendfile for anything larger than a few pages.
class FileHandler : public Handler {
 public:
  explicit FileHandler(std::filesystem::path path) : path_(std::move(path)) {}
  asio::awaitable<void> serve(Exchange& exchange) override {
    auto file = openForReading(path_);
    auto info = file ? entryInfo(*file) : std::unexpected(file.error());
    if (!info) co_return co_await plainTextError(exchange, Status::not_found, "missing");
    co_await serveContent(exchange, {path_.filename().string(), info->modified, *file, info->size});
  }

 private:
  std::filesystem::path path_;
};

// A TLS client on the connected `fd` (trusting anything: what is tried here is the connection)
// that asks for "/" and waits up to two seconds for the answer to begin an open stream.
class TlsStreamClient {
 public:
  explicit TlsStreamClient(int fd) : fd_(fd), context_(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free) {
    timeval wait{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ssl_.reset(SSL_new(context_.get()));
    SSL_set_fd(ssl_.get(), fd_);
  }
  ~TlsStreamClient() { ::close(fd_); }
  TlsStreamClient(const TlsStreamClient&) = delete;
  TlsStreamClient& operator=(const TlsStreamClient&) = delete;

  bool opens(std::string_view host) {
    if (fd_ < 0 || SSL_connect(ssl_.get()) != 1) return false;
    std::string get = "GET / HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n";
    if (SSL_write(ssl_.get(), get.data(), static_cast<int>(get.size())) <= 0) return false;
    std::string answer;
    std::array<char, 1024> piece{};
    while (answer.find(": open") == std::string::npos) {
      int got = SSL_read(ssl_.get(), piece.data(), static_cast<int>(piece.size()));
      if (got <= 0) return false;
      answer.append(piece.data(), static_cast<size_t>(got));
    }
    return answer.starts_with("HTTP/1.1 200");
  }

 private:
  int fd_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, &SSL_free};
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

  // Several requests on one kept-alive TLS connection.
  auto twice = curl({"--cacert", tls.authority(), tls.url(), tls.url("localhost")});
  EXPECT_EQ(twice.output, "https from 127.0.0.1https from 127.0.0.1") << twice.output;
}

// A phone that left the network says nothing, and the server behind the TLS side sees only a
// local socket: the TLS side's own socket finds out once what it sent goes unacknowledged, and
// the phone's places come free for its return.
// The TLS side closes its end of the local pair when its client leaves; the file being sent into
// that pair must then fail, not end the program.
TEST(TlsFront, AClientThatLeavesMidFileLeavesTheServerRunning) {
  test::TempDir folder;
  std::filesystem::path big = folder.path() / "big.bin";
  std::ofstream(big).close();
  std::filesystem::resize_file(big, 32 << 20);
  FileHandler files(big);
  TlsServer tls({}, &files);
  for (int attempt = 0; attempt < 3; ++attempt) {
    (void)curl({"--cacert", tls.authority(), "--limit-rate", "1M", "--max-time", "0.5", "-o", "/dev/null", tls.url()});
  }
  auto after =
      curl({"--cacert", tls.authority(), "--range", "0-9", "-o", "/dev/null", "-w", "%{http_code}", tls.url()});
  EXPECT_EQ(after.output, "206");
}

TEST(TlsFront, APhoneThatVanishedGivesUpItsConnections) {
  test::Namespace phone("tv");
  TAMSO_REQUIRE_NAMESPACE(phone);
  ASSERT_TRUE(phone.linkToHost("10.213.12.1/30", "10.213.12.2/30"));
  ServerLimits limits;
  limits.maxPerClient = 2;
  limits.vanishedClient = 300ms;
  EndlessHandler endless;
  TlsServer tls(limits, &endless, Interfaces::kAll);
  auto stream = [&] { return std::make_unique<TlsStreamClient>(phone.connect("10.213.12.1", tls.tlsPort)); };

  std::vector<std::unique_ptr<TlsStreamClient>> held;
  // The veth link may take a moment to carry traffic after it comes up.
  for (int attempt = 0; attempt < 50 && held.empty(); ++attempt) {
    auto first = stream();
    if (first->opens("10.213.12.1")) held.push_back(std::move(first));
  }
  ASSERT_EQ(held.size(), 1u);
  held.push_back(stream());
  ASSERT_TRUE(held.back()->opens("10.213.12.1"));
  EXPECT_FALSE(stream()->opens("10.213.12.1")) << "both of this phone's places are taken";

  ASSERT_TRUE(phone.ip({"link", "set", "eth0", "down"}));
  std::this_thread::sleep_for(1500ms);  // the streams' comments go unacknowledged meanwhile
  ASSERT_TRUE(phone.ip({"link", "set", "eth0", "up"}));
  bool back = false;
  for (int attempt = 0; attempt < 20 && !back; ++attempt) back = stream()->opens("10.213.12.1");
  EXPECT_TRUE(back) << "the vanished connections still hold the phone's places";
}

#endif  // _WIN32

}  // namespace
}  // namespace tamso::http
