/*
 * Runs a server on a loopback port and speaks raw HTTP to it over plain sockets, so that timeouts,
 * refusals, framing and closing are seen as a client sees them. Small handlers supply the answers:
 * a fixed text, an echo of the request body or a large file. A server test declares its handler
 * before the server, so that the handler is destroyed after it, and often shortens one limit to
 * keep the wait brief. The time bounds leave slack for a busy machine. The last two tests need no
 * handler, as they look only at how a free port is chosen.
 */
#include "http/server.hpp"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <thread>

#include "http/content.hpp"
#include "http/exchange.hpp"
#include "platform/files.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"
#include "support/wine.hpp"

namespace tamso::http {
namespace {

using namespace std::chrono_literals;

// Answers every request with a short text, after an optional pause.
class TextHandler : public Handler {
 public:
  // Tests set this before they build the server; serve only reads it.
  std::chrono::milliseconds pause{0};
  asio::awaitable<void> serve(Exchange& exchange) override {
    if (pause.count() > 0) {
      // Waiting on a timer suspends this coroutine without blocking its thread, so other
      // connections can go on meanwhile.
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
    // Reading zero bytes means that the body has ended. Each piece is written before the next is
    // read, so a body of several MiB passes through these 4 KiB. A failed write returns without
    // finish().
    for (;;) {
      auto read = co_await exchange.readBody(asio::buffer(piece));
      if (!read || *read == 0) break;
      bool sent = co_await exchange.write(asio::buffer(piece.data(), *read));
      if (!sent) co_return;
    }
    co_await exchange.finish();
  }
};

using test::connectTo;
using test::readUntilClosed;

// The headers lack their closing blank line, so the request never becomes complete and only the
// 300 ms limit can end it. The connection closes without any answer.
TEST(HttpServer, CutsAClientThatIsTooSlowToSendItsHeaders) {
  TextHandler handler;
  ServerLimits limits;
  limits.headerRead = 300ms;
  test::LoopbackServer server(handler, limits);
  NativeSocket fd = connectTo(server.port());
  ASSERT_NE(fd, kNoSocket);
  std::string partial = "GET / HTTP/1.1\r\nHost: x\r\n";
  test::sendSome(fd, partial);
  auto start = std::chrono::steady_clock::now();
  auto [data, closed] = readUntilClosed(fd, 3000ms);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(data.empty());
  // The bound is below the 3000 ms that the client itself waits, and far above the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
  closeSocket(fd);
}

TEST(HttpServer, RefusesOversizedHeadersWith431AndCloses) {
  TextHandler handler;
  test::LoopbackServer server(handler);
  // Many fields adding up to 2 MiB, and one single field too large for the parser's storage.
  std::string many = "GET / HTTP/1.1\r\nHost: x\r\n";
  // Each field takes a little over 1000 bytes, so it needs about 2,000 of them to pass 2 MiB.
  for (int i = 0; many.size() < (2u << 20); ++i)
    many += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'a') + "\r\n";
  many += "\r\n";
  std::string single = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'b') + "\r\n\r\n";
  for (const std::string* raw : {&many, &single}) {
    NativeSocket fd = connectTo(server.port());
    ASSERT_NE(fd, kNoSocket);
    test::sendSome(fd, *raw);
    // Closing a socket with unread input can reset the connection and lose an answer still on its
    // way, so seeing the 431 also shows that the server lets it arrive.
    auto [data, closed] = readUntilClosed(fd, 5000ms);
    EXPECT_TRUE(data.starts_with("HTTP/1.1 431 ")) << data.substr(0, 80);
    EXPECT_TRUE(closed);
    closeSocket(fd);
  }
  EXPECT_EQ(test::request(server.port(), "GET", "/").body, "hello") << "the server survives";
}

// What cannot be parsed, or would leave the host or the body's length in doubt, gets 400, even two
// Content-Length fields that agree. A well-formed transfer coding that the server does not decode
// gets 501. The connection must close in each case, because nobody can tell where a next request
// would begin.
TEST(HttpServer, MalformedRequestsAndFramingsWeCannotReadAreRefused) {
  EchoHandler handler;
  test::LoopbackServer server(handler);
  struct Case {
    std::string raw;
    std::string_view status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nBad Header\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n", "400"},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5, 5\r\n\r\nhello", "400"},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello", "400"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nhello", "501"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "501"},
  };
  for (const Case& c : cases) {
    NativeSocket fd = connectTo(server.port());
    test::sendSome(fd, c.raw);
    auto [data, closed] = readUntilClosed(fd, 3000ms);
    EXPECT_TRUE(data.starts_with("HTTP/1.1 " + std::string(c.status) + " ")) << c.raw << " -> " << data.substr(0, 40);
    EXPECT_TRUE(closed) << c.raw;
    closeSocket(fd);
  }
}

// Connections beyond the caps are told to come back later; one from another address still fits.
TEST(HttpServer, CapsConnectionsPerClientAndInAll) {
  TextHandler handler;
  test::LoopbackServer server(handler, ServerLimits{.maxConnections = 5, .maxPerClient = 3});
  auto open = [&](uint32_t source) {
    NativeSocket fd = connectTo(server.port(), INADDR_LOOPBACK + source);
    test::sendSome(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    char reply[256] = {};
    // One byte is left unfilled so that the reply stays zero-terminated. The first 12 characters
    // are the HTTP version and the status.
    test::receiveSome(fd, std::span(reply, sizeof reply - 1));
    return std::pair{fd, std::string(reply).substr(0, 12)};
  };
  std::vector<NativeSocket> held;
  for (int i = 0; i < 3; ++i) {
    auto [fd, status] = open(1);
    EXPECT_EQ(status, "HTTP/1.1 200") << i;
    held.push_back(fd);
  }
  // Only three of the five places are taken, so this refusal can come only from the cap per
  // client.
  auto [refused, tooMany] = open(1);
  EXPECT_EQ(tooMany, "HTTP/1.1 503");
  EXPECT_TRUE(readUntilClosed(refused, 2000ms).second);
  for (int i = 0; i < 2; ++i) {
    auto [fd, status] = open(2);
    EXPECT_EQ(status, "HTTP/1.1 200") << i;
    held.push_back(fd);
  }
  // This address holds no connection yet, but 3 + 2 fill all five places.
  EXPECT_EQ(open(3).second, "HTTP/1.1 503") << "five in all";
  closeSocket(held.front());
  // The server learns of the close on its own threads and needs a moment to free the place.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(open(3).second, "HTTP/1.1 200") << "a place came free";
  for (NativeSocket fd : held) closeSocket(fd);
}

// A body that keeps bringing at least 1 KiB per window is read to its end, however long that
// takes; a trickle of single bytes is cut after one window.
TEST(HttpServer, RequestBodiesMustKeepMoving) {
  EchoHandler handler;
  test::LoopbackServer server(handler, ServerLimits{.bodyProgress = 600ms});
  // Sends a body of the given number of pieces with a pause before each one, and returns what came
  // back. The full length is announced first, so the server knows that more is due.
  auto post = [&](size_t piece, int pieces, std::chrono::milliseconds pause) {
    NativeSocket fd = connectTo(server.port());
    std::string head = "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                       std::to_string(piece * static_cast<size_t>(pieces)) + "\r\n\r\n";
    test::sendSome(fd, head);
    for (int i = 0; i < pieces; ++i) {
      std::this_thread::sleep_for(pause);
      // Sending fails once the server has cut the connection, and the remaining pauses are
      // skipped.
      if (test::sendSome(fd, std::string(piece, 'x')) <= 0) break;
    }
    auto [data, closed] = readUntilClosed(fd, 3000ms);
    closeSocket(fd);
    return data;
  };
  auto begin = std::chrono::steady_clock::now();
  // Sent in full this would take 4 s. A window of 600 ms sees about three bytes, far below 1 KiB,
  // so the cut comes long before the end. The closing zero chunk, which marks a complete answer,
  // must then be missing.
  auto trickle = post(1, 20, 200ms);
  EXPECT_FALSE(trickle.ends_with("0\r\n\r\n")) << "a byte every 200 ms is cut: " << trickle;
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3000ms);
  // With 1100 bytes every 400 ms, each window of 600 ms holds at least one piece, which alone is
  // more than 1 KiB. The whole takes four windows.
  auto moving = post(1100, 6, 400ms);
  EXPECT_TRUE(moving.ends_with("0\r\n\r\n")) << "2.4 s, but always moving: " << moving;
}

// Serves a 4 MiB file of varied bytes, more than the socket buffers hold, at every target.
struct BigFileHandler : Handler {
  test::TempDir folder;
  std::string content = std::string(4 << 20, '\0');
  BigFileHandler() {
    // Steps of 7 repeat every 26 bytes, and the second term shifts the pattern by one letter every
    // 4093 bytes: byte 4093 is 'a' where the steps alone would give 'z'. A lost or repeated block
    // of 4096 bytes therefore changes the content instead of going unnoticed.
    for (size_t at = 0; at < content.size(); ++at) content[at] = static_cast<char>('a' + (at * 7 + at / 4093) % 26);
    folder.write("big.bin", content);
  }
  asio::awaitable<void> serve(Exchange& exchange) override {
    auto fd = openForReading(folder.path() / "big.bin");
    // The descriptor is a local of this coroutine, so it lives until serveContent has finished
    // with it.
    if (fd) co_await serveContent(exchange, {"big.bin", 0, *fd, content.size()});
  }
};

// A response that the client takes slowly goes on for as long as it takes, every byte in its
// place, a range too; one that the client stops taking is cut after the write limit.
TEST(HttpServer, ResponsesAreCutOnlyWhenTheyStopMoving) {
  BigFileHandler handler;
  const std::string& content = handler.content;
  test::LoopbackServer server(handler, ServerLimits{.write = 500ms});
  // The body as far as it came, and whether the whole answer did before the connection closed.
  auto download = [&](std::string_view range, std::chrono::milliseconds pause, size_t stopAfter) {
    NativeSocket fd = connectTo(server.port());
    // With a small receive buffer the client's kernel takes little on its own, so the server feels
    // how slowly the test reads.
    int small = 16 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small), sizeof small);
    std::string get = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + std::string(range) + "\r\n";
    test::sendSome(fd, get);
    std::string answer;
    char piece[256 * 1024];
    // Ends at stopAfter bytes or when nothing more comes. SIZE_MAX is never reached, so such a
    // download reads on until the server closes.
    for (long got; answer.size() < stopAfter && (got = test::receiveSome(fd, piece)) > 0;) {
      answer.append(piece, static_cast<size_t>(got));
      std::this_thread::sleep_for(pause);
    }
    if (answer.size() >= stopAfter) {
      std::this_thread::sleep_for(1500ms);  // stop reading for longer than the write limit
      // Collects what was already in the buffers when the connection was cut; without it the
      // answer would look shorter than what was delivered.
      answer += readUntilClosed(fd, 3000ms).first;
    }
    closeSocket(fd);
    size_t header = answer.find("\r\n\r\n");
    return header == std::string::npos ? std::string() : answer.substr(header + 4);
  };
  // A slow reader's progress shows in the unacknowledged bytes, which Wine cannot count
  // (SIO_TCP_INFO).
  if (!test::underWine()) {
    // Comparing inside EXPECT_TRUE keeps a failure from printing both 4 MiB strings. The download
    // must last more than 1000 ms, twice the write limit, or it would not show that a moving
    // transfer may exceed it.
    auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(download("", 20ms, SIZE_MAX) == content) << "the slow download arrived whole";
    EXPECT_GT(std::chrono::steady_clock::now() - begin, 1000ms) << "the transfer outlasted the write limit";
    // Both ends of a range are included: 3999998 - 1000001 + 1 = 2999998 bytes. The odd bounds
    // keep it off any block boundary.
    EXPECT_TRUE(download("Range: bytes=1000001-3999998\r\n", 10ms, SIZE_MAX) == content.substr(1000001, 2999998))
        << "the range arrived whole";
  }
  // The client stops after 64 KiB. The buffers between the two hold less than 4 MiB, so the rest
  // can no longer arrive.
  EXPECT_LT(download("", 0ms, 64 * 1024).size(), content.size()) << "a stalled reader is cut";
}

// The write limit counts from the last bytes the client took, however long the wait for room
// in its socket has lasted: a client that took some early in the wait and then stopped is not
// kept for a second limit.
TEST(HttpServer, AStoppedReaderIsCutALimitAfterItsLastProgress) {
  if (test::underWine()) GTEST_SKIP() << "Wine cannot count a socket's unacknowledged bytes (SIO_TCP_INFO)";
  BigFileHandler handler;
  // If a whole new limit began when the first one ran out, the cut would come about 4 s after the
  // request, some 3.7 s after the last read. Counted from the last progress it comes after 2 s,
  // and the bounds of 1.9 s and 3.1 s tell the two apart.
  test::LoopbackServer server(handler, ServerLimits{.write = 2000ms});
  NativeSocket fd = connectTo(server.port());
  int small = 16 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small), sizeof small);
  test::sendSome(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(300ms);  // the server's socket is full and its wait has begun
  char piece[256 * 1024];
  ASSERT_GT(test::receiveSome(fd, piece), 0);  // some progress, then none
  auto lastRead = std::chrono::steady_clock::now();
  // The server's own count shows the cut. Reading from the socket to find out would be new
  // progress and would move the deadline. The 8 s only keep a failing test from hanging.
  while (server.server().openConnections() > 0 && std::chrono::steady_clock::now() - lastRead < 8s) {
    std::this_thread::sleep_for(20ms);
  }
  auto held = std::chrono::steady_clock::now() - lastRead;
  closeSocket(fd);
  EXPECT_GT(held, 1900ms) << "cut before the limit";
  EXPECT_LT(held, 3100ms) << "held for more than the limit after the last progress";
}

// No request asks for the connection to be closed, so HTTP/1.1 keeps it open after the answer. The
// default limits have to admit all 200 from one address, and one more.
TEST(HttpServer, IdleKeepAliveConnectionsDoNotDelayANewClient) {
  TextHandler handler;
  test::LoopbackServer server(handler);
  std::vector<NativeSocket> idle;
  for (int i = 0; i < 200; ++i) {
    NativeSocket fd = connectTo(server.port());
    ASSERT_NE(fd, kNoSocket);
    std::string keep = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    test::sendSome(fd, keep);
    idle.push_back(fd);
  }
  // Every one of them is held open by the server before the new client comes.
  for (int i = 0; i < 200 && server.server().openConnections() < 200; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(server.server().openConnections(), 200u);
  EXPECT_EQ(test::request(server.port(), "GET", "/").body, "hello");
  for (NativeSocket fd : idle) closeSocket(fd);
}

// The client does not ask for a close, so after the answer only the idle limit can end the
// connection.
TEST(HttpServer, ClosesKeptAliveConnectionsAfterTheIdleTime) {
  TextHandler handler;
  ServerLimits limits;
  limits.idle = 300ms;
  test::LoopbackServer server(handler, limits);
  NativeSocket fd = connectTo(server.port());
  std::string keep = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  test::sendSome(fd, keep);
  auto [data, closed] = readUntilClosed(fd, 3000ms);
  EXPECT_NE(data.find("hello"), std::string::npos);
  EXPECT_TRUE(closed);
  closeSocket(fd);
}

TEST(HttpServer, StreamsRequestAndResponseBodies) {
  EchoHandler handler;
  test::LoopbackServer server(handler);
  std::string body(3 << 20, 'x');
  // Every seventh byte gets a changing letter, so that pieces lost or out of order show in the
  // comparison.
  for (size_t i = 0; i < body.size(); i += 7) body[i] = static_cast<char>('a' + i % 26);
  std::string raw =
      "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  NativeSocket fd = connectTo(server.port());
  // The echo starts while the body is still being sent. A single thread that sent all 3 MiB before
  // reading could fill the buffers both ways, with each side waiting for the other.
  std::thread writer([&] { test::sendSome(fd, raw); });
  auto [data, closed] = readUntilClosed(fd, 10000ms);
  // The writer uses both the socket and the request text, so it must end before the socket is
  // closed.
  writer.join();
  closeSocket(fd);
  EXPECT_TRUE(data.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << data.substr(0, 100);
  EXPECT_NE(data.find("Transfer-Encoding: chunked"), std::string::npos);
  // De-chunk and compare.
  std::string decoded;
  // The search starts at "200 OK" because the interim 100 answer ends in a blank line too.
  size_t at = data.find("\r\n\r\n", data.find("200 OK")) + 4;
  for (;;) {
    size_t lineEnd = data.find("\r\n", at);
    // Chunk sizes are hexadecimal. For "5\r\nhello\r\n" at 0 the line ends at 1, the data starts
    // at 3, and the next chunk is at 1 + 2 + 5 + 2 = 10. A size of zero ends the body.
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
  // Puts the shutdown in the middle of the handler's pause, with about 200 ms of it left, well
  // within the 2000 ms allowed.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(server->server().shutdown(2000ms));
  // The client thread writes body, so it may be read only after the join.
  client.join();
  EXPECT_EQ(body, "hello");
}

// The handler would need 5 s and gets 200 ms, so shutdown reports false. The bound of 2000 ms
// shows that it did not wait for the pause to end.
TEST(HttpServer, ShutdownCutsWhatOutlivesItsDeadline) {
  TextHandler handler;
  handler.pause = 5000ms;
  test::LoopbackServer server(handler);
  NativeSocket fd = connectTo(server.port());
  std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  test::sendSome(fd, get);
  std::this_thread::sleep_for(100ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(server.server().shutdown(200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
  closeSocket(fd);
}

TEST(ListenAvailable, SkipsPortsInUseAndReportsAFullRange) {
  // Two neighbouring ports held by us; other programs on the machine may hold some ports, so
  // look until a free pair turns up.
  std::optional<Listener> first, second;
  for (int attempt = 0; attempt < 100 && !second; ++attempt) {
    // Port 0 lets the system choose. If the neighbour is taken, this listener is dropped at the
    // end of the round and another pair is tried; both are kept only once both are open.
    auto any = listenIPv4(0);
    ASSERT_TRUE(any);
    if (auto next = listenIPv4(any->port + 1)) {
      first = std::move(*any);
      second = std::move(*next);
    }
  }
  ASSERT_TRUE(second) << "no two neighbouring free ports";
  int taken = first->port;
  // The range includes both ends. If the first held port were 50000, this would try 50000 to
  // 50002, where only 50002 can be free.
  auto found = listenAvailable(taken, taken + 2);
  if (found) {
    EXPECT_EQ(found->port, taken + 2);
  } else {
    EXPECT_EQ(found.error(), "error.ports") << "the third port is taken by another program";
  }
  auto none = listenAvailable(taken, taken + 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "error.ports");
  // These two errors concern the port itself, so another port may work. An address that is not
  // available would fail on every port.
  EXPECT_TRUE(isUnavailablePort(std::make_error_code(std::errc::address_in_use)));
  EXPECT_TRUE(isUnavailablePort(std::make_error_code(std::errc::permission_denied)));
  EXPECT_FALSE(isUnavailablePort(std::make_error_code(std::errc::address_not_available)));
}

// Where a browser tries ::1 first for "localhost", another program listening there would answer
// instead of the preview.
TEST(ListenAvailable, SkipsAPortListenedOnAtIPv6Loopback) {
  UniqueSocket other(::socket(AF_INET6, SOCK_STREAM, 0));
  // The port stays zero, so the system picks one at bind, and getsockname then tells which.
  sockaddr_in6 address{.sin6_family = AF_INET6, .sin6_addr = in6addr_loopback};
  socklen_t length = sizeof address;
  if (!other || ::bind(other.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  ASSERT_EQ(::listen(other.get(), 1), 0);
  ASSERT_EQ(::getsockname(other.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin6_port);
  // This listener is a temporary that goes away with the statement. It shows that IPv4 is free, so
  // the refusal below must come from the IPv6 side.
  ASSERT_TRUE(listenIPv4(port)) << "the port is free on IPv4";

  // A range of a single port leaves no other to move on to, so skipping it has to end in an error.
  auto skipped = listenAvailable(port, port);
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error(), "error.ports");
  other.reset();
  EXPECT_TRUE(listenAvailable(port, port)) << "free again once the other program stops";
}

}  // namespace
}  // namespace tamso::http
