#include "support/loopback.hpp"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <stdexcept>

namespace tamso::test {

namespace asio = boost::asio;
namespace beast = boost::beast;

LoopbackServer::LoopbackServer(http::Handler& handler, http::ServerLimits limits)
    : server_(std::make_unique<http::HttpServer>(handler, limits)) {
  auto listener = http::listenIPv4(0);
  if (!listener) throw std::runtime_error("listen failed: " + listener.error().text());
  port_ = listener->port;
  serving_ =
      std::thread([this, listener = std::move(*listener)]() mutable { (void)server_->serve(std::move(listener)); });
}

LoopbackServer::~LoopbackServer() {
  server_->close();
  serving_.join();
}

std::string HttpReply::header(std::string_view name) const {
  auto found = headers.find(std::string(name));
  return found == headers.end() ? std::string{} : found->second;
}

bool HttpReply::has(std::string_view name) const { return headers.contains(std::string(name)); }

namespace {

#ifdef _WIN32
constexpr int kStream = SOCK_STREAM;
void setReceiveTimeout(NativeSocket socket, std::chrono::milliseconds limit) {
  auto milliseconds = static_cast<DWORD>(limit.count());
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&milliseconds), sizeof milliseconds);
}
bool wasReset() { return ::WSAGetLastError() == WSAECONNRESET; }
#else
// Not inherited by the run times some tests start.
constexpr int kStream = SOCK_STREAM | SOCK_CLOEXEC;
void setReceiveTimeout(NativeSocket socket, std::chrono::milliseconds limit) {
  timeval timeout{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}
bool wasReset() { return errno == ECONNRESET; }
#endif

}  // namespace

#ifdef _WIN32
long sendSome(NativeSocket socket, std::string_view bytes) {
  return ::send(socket, bytes.data(), static_cast<int>(bytes.size()), 0);
}
long receiveSome(NativeSocket socket, std::span<char> into) {
  return ::recv(socket, into.data(), static_cast<int>(into.size()), 0);
}
#else
long sendSome(NativeSocket socket, std::string_view bytes) {
  return ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}
long receiveSome(NativeSocket socket, std::span<char> into) { return ::recv(socket, into.data(), into.size(), 0); }
#endif

NativeSocket connectTo(int port, uint32_t source) {
  UniqueSocket socket(::socket(AF_INET, kStream, 0));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(source);
  ::bind(socket.get(), reinterpret_cast<sockaddr*>(&from), sizeof from);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return kNoSocket;
  return socket.release();
}

long receiveWithin(NativeSocket socket, std::span<char> into, std::chrono::milliseconds limit) {
  setReceiveTimeout(socket, std::max(limit, std::chrono::milliseconds(1)));
  return receiveSome(socket, into);
}

std::pair<std::string, bool> readUntilClosed(NativeSocket socket, std::chrono::milliseconds limit) {
  setReceiveTimeout(socket, limit);
  std::string data;
  std::array<char, 4096> buffer{};
  for (;;) {
    long got = receiveSome(socket, buffer);
    if (got == 0) return {data, true};
    if (got < 0) return {data, wasReset()};
    data.append(buffer.data(), static_cast<size_t>(got));
  }
}

HttpReply exchangeRaw(int port, std::string_view raw, bool head) {
  asio::io_context context;
  asio::ip::tcp::socket socket(context);
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  asio::write(socket, asio::buffer(raw));
  beast::flat_buffer buffer;
  beast::http::response_parser<beast::http::string_body> parser;
  parser.body_limit(boost::none);
  parser.skip(head);
  beast::http::read(socket, buffer, parser);
  HttpReply reply;
  const auto& message = parser.get();
  reply.status = message.result_int();
  for (const auto& field : message) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers.emplace(name, std::string(field.value()));
  }
  reply.body = message.body();
  return reply;
}

HttpReply request(int port, std::string_view method, std::string_view target,
                  const std::vector<std::string>& headerLines) {
  std::string raw = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& line : headerLines) raw += line + "\r\n";
  raw += "Connection: close\r\n\r\n";
  return exchangeRaw(port, raw, method == "HEAD");
}

}  // namespace tamso::test
