/*
 * Asks an IPv4 address for "/" over HTTP or HTTPS and returns the answer's status code, whatever
 * it is, or the error of the step that failed. probeHttp blocks its caller: it runs one coroutine
 * on an event loop of its own, which connects, does the TLS handshake if asked, then sends and
 * reads. One deadline, set on the TCP stream beforehand, covers all of these steps.
 */
#include "http/probe.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <string>
#include <tuple>

#include "platform/sockets.hpp"

namespace tamso::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
// Errors arrive as the first tuple element instead of being thrown, so each step can return or
// ignore its own.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The request and the answer's head, over a plain or a TLS stream alike.
template <typename Stream>
asio::awaitable<Result<int>> askForRoot(Stream& stream, const std::string& host) {
  std::string request = "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  auto [writeError, written] = co_await asio::async_write(stream, asio::buffer(request), kAwait);
  if (writeError) co_return failSystem("probe", writeError);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::buffer_body> parser;
  auto [readError, read] = co_await bhttp::async_read_header(stream, buffer, parser, kAwait);
  if (readError) co_return failSystem("probe", readError);
  std::array<char, 4096> sink{};
  parser.get().body().data = sink.data();
  parser.get().body().size = sink.size();
  // The result is dropped: the status is already known from the header, so a cut-off body or one
  // over 4096 bytes still yields it.
  co_await bhttp::async_read(stream, buffer, parser, kAwait);
  co_return parser.get().result_int();
}

asio::awaitable<Result<int>> probe(beast::tcp_stream& stream, const asio::ip::tcp::endpoint& target,
                                   ProbeScheme scheme) {
  boost::system::error_code connectError;
  stream.socket().open(target.protocol(), connectError);
  if (!connectError) {
    // The explicit open above makes the handle exist here, before connecting; async_connect would
    // open it only later.
    keepFromChildren(stream.socket().native_handle());
    std::tie(connectError) = co_await stream.async_connect(target, kAwait);
  }
  if (connectError) co_return failSystem("probe", connectError);
  const std::string host = target.address().to_string() + ":" + std::to_string(target.port());
  if (scheme == ProbeScheme::kHttp) co_return co_await askForRoot(stream, host);
  asio::ssl::context tls(asio::ssl::context::tls_client);
  // The certificate is not checked, so a self-signed one, or one for a name rather than this
  // address, still gives a status.
  tls.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<beast::tcp_stream&> secured(stream, tls);
  auto [handshakeError] = co_await secured.async_handshake(asio::ssl::stream_base::client, kAwait);
  if (handshakeError) co_return failSystem("probe", handshakeError);
  co_return co_await askForRoot(secured, host);
}

}  // namespace

Result<int> probeHttp(std::string_view address, int port, std::chrono::milliseconds limit, ProbeScheme scheme) {
  boost::system::error_code invalid;
  const asio::ip::address_v4 target = asio::ip::make_address_v4(address, invalid);
  if (invalid) return failSystem("probe " + std::string(address), invalid);
  asio::io_context context;
  // Stands if the coroutine ends by an exception, which detached drops.
  Result<int> outcome = failSystem("probe did not run", {});
  beast::tcp_stream stream(context);
  stream.expires_after(limit);
  auto run = [&]() -> asio::awaitable<void> {
    outcome = co_await probe(stream, {target, static_cast<unsigned short>(port)}, scheme);
  };
  asio::co_spawn(context, run, asio::detached);
  // Returns once the coroutine has ended; `run` and the locals it captures by reference must live
  // until then.
  context.run();
  return outcome;
}

}  // namespace tamso::http
