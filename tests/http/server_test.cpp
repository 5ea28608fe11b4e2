#include "http/server.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <thread>

#include "http/content.hpp"
#include "http/exchange.hpp"
#include "support/loopback.hpp"

namespace tamso::http {
namespace {

using namespace std::chrono_literals;

// Answers every request with a short text, after an optional pause.
class TextHandler : public Handler {
 public:
  std::chrono::milliseconds pause{0};
  asio::awaitable<void> serve(Exchange& exchange) override {
    if (pause.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, pause);
      co_await timer.async_wait(asio::use_awaitable);
    }
    exchange.response().set(Field::content_type, "text/plain");
    co_await exchange.send("hello");
  }
};

// Echoes the request body back, streamed in small pieces, chunked.
class EchoHandler : public Handler {
 public:
  asio::awaitable<void> serve(Exchange& exchange) override {
    std::array<char, 4096> piece{};
    for (;;) {
      auto read = co_await exchange.readBody(asio::buffer(piece));
      if (!read || *read == 0) break;
      bool sent = co_await exchange.write(asio::buffer(piece.data(), *read));
      if (!sent) co_return;
    }
    co_await exchange.finish();
  }
};

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes or `limit` passes; returns what arrived and whether it closed.
std::pair<std::string, bool> readUntilClosed(int fd, std::chrono::milliseconds limit) {
  timeval timeout{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string data;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got == 0) return {data, true};
    if (got < 0) return {data, errno == ECONNRESET};
    data.append(buffer, static_cast<size_t>(got));
  }
}

TEST(HttpServer, CutsAClientThatIsTooSlowToSendItsHeaders) {
  TextHandler handler;
  ServerLimits limits;
  limits.headerRead = 300ms;
  test::LoopbackServer server(handler, limits);
  int fd = connectTo(server.port());
  ASSERT_GE(fd, 0);
  std::string partial = "GET / HTTP/1.1\r\nHost: x\r\n";
  ::send(fd, partial.data(), partial.size(), 0);
  auto start = std::chrono::steady_clock::now();
  auto [data, closed] = readUntilClosed(fd, 3000ms);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(data.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
  ::close(fd);
}

TEST(HttpServer, RefusesOversizedHeadersWith431AndCloses) {
  TextHandler handler;
  test::LoopbackServer server(handler);
  // Many fields adding up to 2 MiB, and one single field too large for the parser's storage.
  std::string many = "GET / HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; many.size() < (2u << 20); ++i) many += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'a') + "\r\n";
  many += "\r\n";
  std::string single = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'b') + "\r\n\r\n";
  for (const std::string* raw : {&many, &single}) {
    int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    ::send(fd, raw->data(), raw->size(), MSG_NOSIGNAL);
    auto [data, closed] = readUntilClosed(fd, 5000ms);
    EXPECT_TRUE(data.starts_with("HTTP/1.1 431 ")) << data.substr(0, 80);
    EXPECT_TRUE(closed);
    ::close(fd);
  }
  EXPECT_EQ(test::request(server.port(), "GET", "/").body, "hello") << "the server survives";
}

TEST(HttpServer, MalformedRequestsGet400) {
  TextHandler handler;
  test::LoopbackServer server(handler);
  for (std::string raw : {std::string("GARBAGE\r\n\r\n"), std::string("GET / HTTP/1.1\r\nBad Header\r\n\r\n"),
                          std::string("GET / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n")}) {
    int fd = connectTo(server.port());
    ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
    auto [data, closed] = readUntilClosed(fd, 3000ms);
    EXPECT_TRUE(data.starts_with("HTTP/1.1 400 ")) << raw;
    ::close(fd);
  }
}

TEST(HttpServer, IdleKeepAliveConnectionsDoNotDelayANewClient) {
  TextHandler handler;
  test::LoopbackServer server(handler);
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) {
    int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    std::string keep = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ::send(fd, keep.data(), keep.size(), 0);
    idle.push_back(fd);
  }
  // Every one of them is held open by the server before the new client comes.
  for (int i = 0; i < 200 && server.server().openConnections() < 200; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(server.server().openConnections(), 200u);
  EXPECT_EQ(test::request(server.port(), "GET", "/").body, "hello");
  for (int fd : idle) ::close(fd);
}

TEST(HttpServer, ClosesKeptAliveConnectionsAfterTheIdleTime) {
  TextHandler handler;
  ServerLimits limits;
  limits.idle = 300ms;
  test::LoopbackServer server(handler, limits);
  int fd = connectTo(server.port());
  std::string keep = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(fd, keep.data(), keep.size(), 0);
  auto [data, closed] = readUntilClosed(fd, 3000ms);
  EXPECT_NE(data.find("hello"), std::string::npos);
  EXPECT_TRUE(closed);
  ::close(fd);
}

TEST(HttpServer, StreamsRequestAndResponseBodies) {
  EchoHandler handler;
  test::LoopbackServer server(handler);
  std::string body(3 << 20, 'x');
  for (size_t i = 0; i < body.size(); i += 7) body[i] = static_cast<char>('a' + i % 26);
  std::string raw = "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  int fd = connectTo(server.port());
  std::thread writer([&] { ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL); });
  auto [data, closed] = readUntilClosed(fd, 10000ms);
  writer.join();
  ::close(fd);
  EXPECT_TRUE(data.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << data.substr(0, 100);
  EXPECT_NE(data.find("Transfer-Encoding: chunked"), std::string::npos);
  // De-chunk and compare.
  std::string decoded;
  size_t at = data.find("\r\n\r\n", data.find("200 OK")) + 4;
  for (;;) {
    size_t lineEnd = data.find("\r\n", at);
    size_t size = std::stoul(data.substr(at, lineEnd - at), nullptr, 16);
    if (size == 0) break;
    decoded += data.substr(lineEnd + 2, size);
    at = lineEnd + 2 + size + 2;
  }
  EXPECT_EQ(decoded, body);
}

TEST(HttpServer, ShutdownLetsAResponseInProgressFinish) {
  TextHandler handler;
  handler.pause = 300ms;
  auto server = std::make_unique<test::LoopbackServer>(handler);
  std::string body;
  std::thread client([&] { body = test::request(server->port(), "GET", "/").body; });
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(server->server().shutdown(2000ms));
  client.join();
  EXPECT_EQ(body, "hello");
}

TEST(HttpServer, ShutdownCutsWhatOutlivesItsDeadline) {
  TextHandler handler;
  handler.pause = 5000ms;
  test::LoopbackServer server(handler);
  int fd = connectTo(server.port());
  std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(fd, get.data(), get.size(), 0);
  std::this_thread::sleep_for(100ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(server.server().shutdown(200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
  ::close(fd);
}

TEST(ListenAvailable, SkipsPortsInUseAndReportsAFullRange) {
  // Two neighbouring ports held by us; other programs on the machine may hold some ports, so
  // look until a free pair turns up.
  std::optional<Listener> first, second;
  for (int attempt = 0; attempt < 100 && !second; ++attempt) {
    auto any = listenIPv4(0);
    ASSERT_TRUE(any);
    if (auto next = listenIPv4(any->port + 1)) {
      first = std::move(*any);
      second = std::move(*next);
    }
  }
  ASSERT_TRUE(second) << "no two neighbouring free ports";
  int taken = first->port;
  auto found = listenAvailable(taken, taken + 2);
  if (found) {
    EXPECT_EQ(found->port, taken + 2);
  } else {
    EXPECT_EQ(found.error(), "error.ports") << "the third port is taken by another program";
  }
  auto none = listenAvailable(taken, taken + 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "error.ports");
  EXPECT_TRUE(isUnavailablePort(std::make_error_code(std::errc::address_in_use)));
  EXPECT_TRUE(isUnavailablePort(std::make_error_code(std::errc::permission_denied)));
  EXPECT_FALSE(isUnavailablePort(std::make_error_code(std::errc::address_not_available)));
}

// Where a browser tries ::1 first for "localhost", another program listening there would answer
// instead of the preview.
TEST(ListenAvailable, SkipsAPortListenedOnAtIPv6Loopback) {
  UniqueFd other(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 address{.sin6_family = AF_INET6, .sin6_addr = in6addr_loopback};
  socklen_t length = sizeof address;
  if (!other || ::bind(other.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  ASSERT_EQ(::listen(other.get(), 1), 0);
  ASSERT_EQ(::getsockname(other.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin6_port);
  ASSERT_TRUE(listenIPv4(port)) << "the port is free on IPv4";

  auto skipped = listenAvailable(port, port);
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error(), "error.ports");
  other.reset();
  EXPECT_TRUE(listenAvailable(port, port)) << "free again once the other program stops";
}

}  // namespace
}  // namespace tamso::http
