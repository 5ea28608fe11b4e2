#include "support/loopback.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

int connectTo(int port, uint32_t source) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(source);
  ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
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
