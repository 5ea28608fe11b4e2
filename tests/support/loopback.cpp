#include "support/loopback.hpp"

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
  if (!listener) throw std::runtime_error("listen failed: " + listener.error().text);
  port_ = listener->port;
  serving_ = std::thread([this, listener = std::move(*listener)]() mutable { (void)server_->serve(std::move(listener)); });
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
