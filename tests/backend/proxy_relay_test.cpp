// What real apps need of the reverse proxy, against a real Node.js back end: kept-alive
// connections the back end closed, streamed answers, honest failures, WebSockets, long slow
// transfers, back ends that never answer, and back ends that break HTTP.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "backend/backend.hpp"
#include "backend_fixture.hpp"
#include "support/loopback.hpp"
#include "support/tls_entrance.hpp"

namespace tamso {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kApp = R"(
const http = require('http');
let open = 0;
const server = http.createServer((q, r) => {
  if (q.url === '/sse') {
    r.writeHead(200, { 'Content-Type': 'text/event-stream' });
    let i = 0;
    const timer = setInterval(() => { r.write(`data: ${i}\n\n`); if (++i === 4) { clearInterval(timer); r.end(); } }, 400);
    return;
  }
  if (q.url === '/partial') { r.write('partial\n'); return setTimeout(() => q.socket.destroy(), 100); }
  if (q.url === '/bye') { r.end('bye'); return setTimeout(() => q.socket.destroy(), 100); }
  if (q.url === '/headers') return r.end(JSON.stringify(q.headers));
  if (q.url === '/hops') {
    r.writeEarlyHints({ link: '</style.css>; rel=preload' });
    r.writeHead(200, { 'X-Hop': '1', 'Cache-Control': 'public', Connection: 'X-Hop, cache-control, X-Later, keep-alive',
                       'Keep-Alive': 'timeout=5', 'X-Later': '1', 'X-Kept': 'yes' });
    return r.end('hops');
  }
  if (q.url === '/broken') return q.socket.end('HTTP/1.1 200 OK\r\nX-Early: 1\r\nbroken field\r\n\r\n');
  if (q.url === '/hang') return;
  if (q.url === '/open') return r.end(String(open - 1));
  if (q.url === '/big') {
    const piece = Buffer.alloc(64 * 1024, 'b');
    let left = 128;
    const more = () => { while (left > 0) { left--; if (!r.write(piece)) return r.once('drain', more); } r.end(); };
    return more();
  }
  if (q.method === 'POST') {
    let size = 0;
    q.on('data', (c) => size += c.length);
    return q.on('end', () => r.end('got ' + size));
  }
  r.end('ok');
});
// Closes kept-alive connections sooner than the proxy's pool lets them go, to make that race.
server.keepAliveTimeout = 300;
server.on('connection', (s) => { open++; s.on('close', () => open--); });
server.on('upgrade', (q, s) => {
  s.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n');
  if (q.url === '/goodbye') return s.end('goodbye');  // the last bytes and the close at once
  if (q.url !== '/silent') s.pipe(s);  // the silent one never answers nor closes
});
server.listen(Number(process.env.PORT), process.env.HOST);
)";

// A Node.js app as the back end, behind a server with the given limits.
class NodeBehindProxy : public ::testing::Test, protected test::BackendFixture {
 protected:
  void start(std::string_view app, const http::ServerLimits& limits) {
    project.write("server.js", app);
    auto started = startBackend(project.path(), {.mode = "node"});
    ASSERT_TRUE(started) << started.error().text();
    handler_ = *started;
    server_.emplace(*handler_, limits);
  }
  int port() const { return server_->port(); }

  std::shared_ptr<BackendHandler> handler_;
  std::optional<test::LoopbackServer> server_;
};

class ProxyRelay : public NodeBehindProxy {
 protected:
  void SetUp() override { start(kApp, {.write = 500ms, .upstreamHeader = 800ms}); }
};

std::string raw(std::string_view method, std::string_view target, std::string_view extra = {}) {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
         std::string(extra) + "\r\n";
}

// Connections of this machine to 127.0.0.1:`port` that the other side has closed and this side
// still holds open (CLOSE_WAIT).
size_t halfClosedTo(int port) {
  char remote[32];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", static_cast<unsigned>(port));
  std::ifstream table("/proc/net/tcp");
  std::string line;
  size_t count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, peer, state;
    fields >> slot >> local >> peer >> state;
    if (peer == remote && state == "08") ++count;
  }
  return count;
}

TEST_F(ProxyRelay, PostsAfterThePoolIdledAreAllAnswered) {
  std::vector<std::future<int>> warm;
  for (int i = 0; i < 12; ++i) {
    warm.push_back(std::async(std::launch::async, [&] {
      return test::exchangeRaw(port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").status;
    }));
  }
  for (auto& status : warm) EXPECT_EQ(status.get(), 200);
  std::this_thread::sleep_for(1s);  // the back end has closed every kept-alive connection
  std::vector<std::future<std::string>> posts;
  for (int i = 0; i < 14; ++i) {
    posts.push_back(std::async(std::launch::async, [&] {
      return test::exchangeRaw(port(), raw("POST", "/form", "Content-Length: 5\r\n") + "hello").body;
    }));
  }
  for (auto& body : posts) EXPECT_EQ(body.get(), "got 5");
}

// A kept-alive connection the back end closes while it waits in the pool is let go soon, not
// held half closed until the pool is next used.
TEST_F(ProxyRelay, ConnectionsTheBackEndClosesAreLetGo) {
  EXPECT_EQ(test::exchangeRaw(port(), raw("GET", "/bye")).body, "bye");
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(halfClosedTo(handler_->port()), 0u);
  EXPECT_EQ(test::exchangeRaw(port(), raw("GET", "/")).body, "ok");
}

TEST_F(ProxyRelay, StreamedAnswersArriveAsTheyAreSent) {
  int fd = test::connectTo(port());
  std::string get = raw("GET", "/sse");
  ::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
  auto begin = Clock::now();
  std::vector<Clock::duration> arrivals;
  std::string seen;
  char piece[4096];
  for (ssize_t got; (got = ::recv(fd, piece, sizeof piece, 0)) > 0;) {
    seen.append(piece, static_cast<size_t>(got));
    while (arrivals.size() < 4 && seen.find("data: " + std::to_string(arrivals.size())) != std::string::npos) {
      arrivals.push_back(Clock::now() - begin);
    }
  }
  ::close(fd);
  ASSERT_EQ(arrivals.size(), 4u) << seen;
  // Sent 400 ms apart: each arrived before the next was written, not all at the end.
  EXPECT_LT(arrivals[0] + 800ms, arrivals[3]) << seen;
  EXPECT_TRUE(seen.ends_with("0\r\n\r\n"));
}

TEST_F(ProxyRelay, AnAnswerCutShortByTheBackEndIsNeverShownComplete) {
  int fd = test::connectTo(port());
  std::string get = raw("GET", "/partial");
  ::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
  auto [data, closed] = test::readUntilClosed(fd, 3000ms);
  ::close(fd);
  EXPECT_TRUE(closed);
  EXPECT_NE(data.find("partial"), std::string::npos) << data;
  EXPECT_FALSE(data.ends_with("0\r\n\r\n")) << data;
}

// A connection upgraded to a WebSocket at `path`, its 101 answer read; -1 when it failed.
int upgradedAt(int port, std::string_view path) {
  int fd = test::connectTo(port);
  std::string upgrade = "GET " + std::string(path) +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  ::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL);
  std::string answer;
  char piece[4096] = {};
  while (answer.find("\r\n\r\n") == std::string::npos) {
    ssize_t got = ::recv(fd, piece, sizeof piece, 0);
    if (got <= 0) break;
    answer.append(piece, static_cast<size_t>(got));
  }
  bool upgraded = answer.starts_with("HTTP/1.1 101 ") && answer.find("Upgrade: websocket") != std::string::npos;
  EXPECT_TRUE(upgraded) << answer;
  if (!upgraded) ::close(fd);
  return upgraded ? fd : -1;
}

TEST_F(ProxyRelay, WebSocketUpgradesBecomeATunnel) {
  int fd = upgradedAt(port(), "/socket");
  ASSERT_GE(fd, 0);
  // Quiet for longer than the write limit, then both ways at once.
  std::this_thread::sleep_for(700ms);
  char piece[4096] = {};
  for (std::string message : {"first", "second"}) {
    ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    ssize_t got = ::recv(fd, piece, sizeof piece, 0);
    EXPECT_EQ(std::string(piece, static_cast<size_t>(std::max<ssize_t>(got, 0))), message);
  }
  ::shutdown(fd, SHUT_WR);
  EXPECT_TRUE(test::readUntilClosed(fd, 3000ms).second) << "the tunnel ends when the client does";
  ::close(fd);

  // A last message that comes with its sender's close, from either end: the close follows it.
  // Whether the two arrive together is up to timing, hence the rounds.
  for (int round = 0; round < 20; ++round) {
    fd = upgradedAt(port(), "/socket");
    ASSERT_GE(fd, 0);
    ::send(fd, "last", 4, MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    auto [echo, echoEnded] = test::readUntilClosed(fd, 3000ms);
    EXPECT_EQ(echo, "last");
    EXPECT_TRUE(echoEnded) << "the client's close stayed in the tunnel";
    ::close(fd);
    fd = upgradedAt(port(), "/goodbye");
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(test::readUntilClosed(fd, 3000ms).second) << "the back end's close stayed in the tunnel";
    ::close(fd);
  }

  // A back end that neither answers nor closes after the client's goodbye does not keep the
  // tunnel for its idle time (ten minutes), only for the write limit.
  fd = upgradedAt(port(), "/silent");
  ASSERT_GE(fd, 0);
  ::shutdown(fd, SHUT_WR);
  EXPECT_TRUE(test::readUntilClosed(fd, 3000ms).second) << "the silent back end holds the tunnel";
  ::close(fd);
}

TEST_F(ProxyRelay, HeadersOfThisHopAndBrokenFramingStayHere) {
  // Fields named by Connection, and a client's own claims of its address or scheme.
  auto headers = test::exchangeRaw(port(), raw("GET", "/headers",
                                               "Connection: keep-alive, X-Hop\r\nX-Hop: 1\r\nX-Real-IP: 6.6.6.6\r\n"
                                               "Front-End-Https: on\r\nX-Url-Scheme: https\r\nX-Kept: yes\r\n"
                                               "True-Client-IP: 7.7.7.7\r\nX_Real_IP: 8.8.8.8\r\n"
                                               "X_Forwarded_Proto: https\r\n"))
                     .body;
  for (std::string_view dropped :
       {"x-hop", "6.6.6.6", "front-end-https", "x-url-scheme", "7.7.7.7", "8.8.8.8", "x_forwarded_proto"}) {
    EXPECT_EQ(headers.find(dropped), std::string::npos) << dropped << " in " << headers;
  }
  EXPECT_NE(headers.find("\"x-kept\":\"yes\""), std::string::npos) << headers;
  EXPECT_NE(headers.find("\"x-forwarded-for\":\"127.0.0.1\""), std::string::npos) << "the address it came from";
  struct Case {
    std::string request;
    std::string_view status;
  } cases[] = {
      {raw("POST", "/", "Transfer-Encoding: chunked\r\n") + "fffffffffffffffffff\r\nx\r\n0\r\n\r\n", "400"},
      {raw("POST", "/", "Transfer-Encoding: chunked\r\n") + "5\r\nhelloXX0\r\n\r\n", "400"},
      {raw("POST", "/", "Content-Length: 5, 5\r\n") + "hello", "400"},
      {raw("POST", "/", "Transfer-Encoding: gzip\r\n") + "hello", "501"},
  };
  for (const Case& c : cases) {
    int fd = test::connectTo(port());
    ::send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL);
    auto [data, closed] = test::readUntilClosed(fd, 3000ms);
    ::close(fd);
    EXPECT_TRUE(data.starts_with("HTTP/1.1 " + std::string(c.status))) << c.request << " -> " << data;
  }
}

// The answer's own hop: fields its Connection names (before it or after it) stay behind, an
// interim answer is not passed on, and the handler's Cache-Control is not taken for the back
// end's. An answer broken part way leaves none of its fields in the 502.
TEST_F(ProxyRelay, TheAnswersHopStaysWithTheBackEnd) {
  auto hops = test::exchangeRaw(port(), raw("GET", "/hops"));
  EXPECT_EQ(hops.status, 200);
  EXPECT_EQ(hops.body, "hops");
  EXPECT_EQ(hops.header("x-kept"), "yes");
  for (std::string_view dropped : {"x-hop", "x-later", "keep-alive", "link"})
    EXPECT_FALSE(hops.has(dropped)) << dropped;
  EXPECT_EQ(hops.headers.count("cache-control"), 1u);
  EXPECT_EQ(hops.header("cache-control"), "no-store");

  auto broken = test::exchangeRaw(port(), raw("GET", "/broken"));
  EXPECT_EQ(broken.status, 502);
  EXPECT_FALSE(broken.has("x-early"));
}

// Over TLS the back end is told so (an app that builds absolute links needs it), and a large
// answer and a WebSocket cross the TLS relay whole.
TEST_F(ProxyRelay, ClientsOverTlsReachTheBackEndAsHttps) {
  test::TlsEntrance tls(server_->server());
  EXPECT_NE(tls.get("/headers").find(R"("x-forwarded-proto":"https")"), std::string::npos);
  EXPECT_EQ(tls.get("/big").size(), 128u * 64 * 1024);
  auto plain = test::exchangeRaw(port(), raw("GET", "/headers")).body;
  EXPECT_NE(plain.find(R"("x-forwarded-proto":"http")"), std::string::npos) << plain;
}

// 8 MiB read slowly for longer than the write limit: moving, so never cut.
TEST_F(ProxyRelay, ALongSlowDownloadArrivesWhole) {
  int fd = test::connectTo(port());
  int small = 32 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string get = raw("GET", "/big");
  ::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
  auto begin = Clock::now();
  std::string data;
  char piece[64 * 1024];
  for (ssize_t got; (got = ::recv(fd, piece, sizeof piece, 0)) > 0;) {
    data.append(piece, static_cast<size_t>(got));
    std::this_thread::sleep_for(10ms);
  }
  ::close(fd);
  EXPECT_GT(Clock::now() - begin, 1s);
  EXPECT_TRUE(data.ends_with("0\r\n\r\n"));
  EXPECT_GT(data.size(), size_t{8} << 20);
}

// A back end that never answers gets 504 within the limit, and a client that leaves while it
// waits takes the back end's connection with it.
TEST_F(ProxyRelay, ABackEndThatNeverAnswersHoldsNothing) {
  auto hung = test::exchangeRaw(port(), raw("GET", "/hang"));
  EXPECT_EQ(hung.status, 504);
  for (int i = 0; i < 5; ++i) {
    int fd = test::connectTo(port());
    std::string get = raw("GET", "/hang");
    ::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(100ms);
    ::close(fd);
  }
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(test::exchangeRaw(port(), raw("GET", "/open")).body, "0") << "connections left open at the back end";
}

// A back end that breaks HTTP on purpose, writing its answers byte by byte, one after another
// on each connection as a simple server does. Every plain answer names its path and which of
// its connections and which request on it carried it.
constexpr std::string_view kHostileApp = R"(
const net = require('net');
const later = (ms) => new Promise((done) => setTimeout(done, ms));
let connections = 0;
const seen = {};  // how many times each path arrived
const answer = async (s, path, id, n) => {
  const plain = (body) => s.write(`HTTP/1.1 200 OK\r\nContent-Length: ${body.length}\r\n\r\n${body}`);
  switch (path) {
    case '/late':  // more than the answer, a little after it
      plain('ok');
      await later(50);
      return s.write('HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nEVIL');
    case '/head':  // a body even for HEAD, after the header and before the next answer
      s.write('HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n');
      await later(50);
      return s.write('hello');
    case '/badchunk':
      return s.end('HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Leak: 1\r\n\r\nzz\r\nhello\r\n0\r\n\r\n');
    case '/switch':
      return s.end('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n');
    case '/gzip':
      return s.end('HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n');
    case '/twice':
      return s.write('HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\nContent-Length: 2\r\n\r\nok');
    case '/closelater':  // closes its side a little after answering, reading on
      plain('ok');
      await later(50);
      return s.end();
    default:
      if (path.startsWith('/seen?')) return plain(String(seen[path.slice(6)] || 0));
      return plain(`${path} ${id} ${n}`);
  }
};
net.createServer((s) => {
  const id = ++connections;
  let n = 0, pending = '', queue = Promise.resolve();
  s.on('data', (bytes) => {
    pending += bytes;
    for (let end; (end = pending.indexOf('\r\n\r\n')) >= 0; pending = pending.slice(end + 4)) {
      const path = pending.slice(0, end).split(' ')[1], count = ++n;
      seen[path] = (seen[path] || 0) + 1;
      queue = queue.then(() => answer(s, path, id, count));
    }
  });
  s.on('error', () => {});
}).listen(Number(process.env.PORT), process.env.HOST);
)";

class HostileBackEnd : public NodeBehindProxy {
 protected:
  // One I/O thread: every request meets the same pool of back-end connections.
  void SetUp() override { start(kHostileApp, {.threads = 1}); }
  test::HttpReply get(std::string_view target, std::string_view method = "GET") {
    return test::exchangeRaw(port(), raw(method, target), method == "HEAD");
  }
};

// Bytes a back end sends past its answer must never become another request's answer, and an
// answer it breaks is ours to refuse, whole, with none of its fields.
TEST_F(HostileBackEnd, NoAnswerReachesAnotherRequest) {
  EXPECT_EQ(get("/late").body, "ok");
  std::this_thread::sleep_for(150ms);  // the surplus now waits on the pooled connection
  EXPECT_TRUE(get("/after-late").body.starts_with("/after-late ")) << "the surplus was taken for an answer";
  // Caught once, the back end may do it again too late to be seen: its connections are not reused.
  EXPECT_EQ(get("/late").body, "ok");
  EXPECT_TRUE(get("/next").body.starts_with("/next ")) << "a later surplus was taken for an answer";
  EXPECT_EQ(get("/head", "HEAD").status, 200);
  EXPECT_TRUE(get("/after-head").body.starts_with("/after-head ")) << "the late body of a HEAD answer was";

  // A bad first chunk, a switch nobody asked for or to another protocol, a coding we cannot pass.
  for (const std::string& broken :
       {raw("GET", "/badchunk"), raw("GET", "/switch"),
        raw("GET", "/switch", "Connection: Upgrade\r\nUpgrade: h2c\r\n"), raw("GET", "/gzip")}) {
    auto reply = test::exchangeRaw(port(), broken);
    EXPECT_EQ(reply.status, 502) << broken;
    EXPECT_FALSE(reply.has("x-leak")) << broken;
  }
  auto twice = get("/twice");
  EXPECT_EQ(twice.body, "ok");
  EXPECT_EQ(twice.headers.count("content-length"), 1u);
  EXPECT_EQ(twice.header("content-length"), "2");
}

class HostileBackEndOnTwoThreads : public HostileBackEnd {
 protected:
  // Client connections go to the two I/O threads in turn, each with a pool of its own.
  void SetUp() override { start(kHostileApp, {.threads = 2}); }
};

// A back end caught by one thread is distrusted by the other too, whose pool held a connection
// to it that looked clean.
TEST_F(HostileBackEndOnTwoThreads, OneCatchServesEveryThread) {
  EXPECT_EQ(get("/late").body, "ok");                      // thread a: its connection gets a surplus soon
  EXPECT_TRUE(get("/first").body.starts_with("/first "));  // thread b: a clean connection
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(get("/catch").body.starts_with("/catch "));  // thread a sees the surplus
  EXPECT_EQ(get("/late").body, "ok");                      // thread b
  get("/turn");                                            // thread a
  EXPECT_TRUE(get("/next").body.starts_with("/next ")) << "thread b reused a connection of a caught back end";
}

// A request that is not idempotent (a form's POST) reaches the back end once: one that closed the
// connection after reading it may have acted on it, so it is never sent again.
TEST_F(HostileBackEnd, AFormIsSentOnce) {
  EXPECT_EQ(get("/closelater").body, "ok");  // its connection waits in the pool, about to be closed
  test::exchangeRaw(port(), raw("POST", "/form", "Content-Length: 0\r\n"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(get("/seen?/form").body, "1");
}

}  // namespace
}  // namespace tamso
