#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "http/server.hpp"
#include "platform/sockets.hpp"

namespace tamso::test {

// An HttpServer on an ephemeral port, serving on its own thread until the scope ends.
class LoopbackServer {
 public:
  explicit LoopbackServer(http::Handler& handler, http::ServerLimits limits = {});
  ~LoopbackServer();
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] http::HttpServer& server() { return *server_; }

 private:
  std::unique_ptr<http::HttpServer> server_;
  std::thread serving_;
  int port_ = 0;
};

struct HttpReply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  [[nodiscard]] std::string header(std::string_view name) const;
  [[nodiscard]] bool has(std::string_view name) const;
};

// A plain socket connected to 127.0.0.1:port from the loopback address `source`; kNoSocket on
// failure. The caller closes it with closeSocket.
NativeSocket connectTo(int port, uint32_t source = 0x7f000001);
// Reads from `socket` until the peer closes or `limit` passes: what arrived, and whether it closed.
std::pair<std::string, bool> readUntilClosed(NativeSocket socket, std::chrono::milliseconds limit);
// One send and one receive of the system on `socket`: bytes moved, or -1. A send to a closed
// peer fails rather than raising SIGPIPE.
long sendSome(NativeSocket socket, std::string_view bytes);
long receiveSome(NativeSocket socket, std::span<char> into);
// One receive that waits at most `limit` (at least a millisecond): bytes moved, 0 when the peer
// closed, -1 when it failed or nothing came in time.
long receiveWithin(NativeSocket socket, std::span<char> into, std::chrono::milliseconds limit);

// Sends `raw` bytes to 127.0.0.1:port and reads one response (bodyless when `head`).
HttpReply exchangeRaw(int port, std::string_view raw, bool head = false);
// A GET (or another method) with extra header lines such as "Range: bytes=0-9".
HttpReply request(int port, std::string_view method, std::string_view target,
                  const std::vector<std::string>& headerLines = {});

}  // namespace tamso::test
