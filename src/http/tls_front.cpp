#include "http/tls_front.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "platform/path_text.hpp"
#include "platform/sockets.hpp"

namespace tamso::http {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using TlsStream = ssl::stream<tcp::socket>;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// One TLS record's worth of plaintext at a time.
constexpr size_t kRelayPiece = 16 * 1024;
constexpr auto kAcceptPause = std::chrono::milliseconds(50);

// Closes a client's socket when the step it guards runs over, which ends whatever waits on it.
class Deadline {
 public:
  Deadline(asio::io_context& context, tcp::socket& socket) : timer_(context), socket_(socket) {}
  void arm(std::chrono::milliseconds limit) {
    timer_.expires_after(limit);
    timer_.async_wait([this](const boost::system::error_code& error) {
      boost::system::error_code ignored;
      if (!error) socket_.close(ignored);
    });
  }
  void disarm() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
  tcp::socket& socket_;
};

Result<std::shared_ptr<ssl::context>> makeContext(const TlsIdentity& identity) {
  std::shared_ptr<ssl::context> context;
  try {
    context = std::make_shared<ssl::context>(ssl::context::tls_server);
  } catch (const boost::system::system_error& error) {
    return fail("error.certificate", error.what());
  }
  SSL_CTX* native = context->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // OpenSSL takes file names as UTF-8 on every system.
  if (SSL_CTX_use_certificate_chain_file(native, pathText(identity.certificate).c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(native, pathText(identity.key).c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(native) != 1) {
    std::array<char, 256> text{};
    ERR_error_string_n(ERR_get_error(), text.data(), text.size());
    ERR_clear_error();
    return fail("error.certificate", text.data());
  }
  return context;
}

// Client to server: decrypted bytes into the socket pair until the client stops sending; the
// server then reads the end of its stream, as it would from a plain client.
asio::awaitable<void> toServer(TlsStream& client, tcp::socket& server) {
  std::array<char, kRelayPiece> buffer{};
  for (;;) {
    auto [error, got] = co_await client.async_read_some(asio::buffer(buffer), kAwait);
    if (error) break;
    auto [writeError, written] = co_await asio::async_write(server, asio::buffer(buffer.data(), got), kAwait);
    if (writeError) break;
  }
  boost::system::error_code ignored;
  server.shutdown(asio::socket_base::shutdown_send, ignored);
}

// Server to client: each piece must reach the client within the write limit. When the server
// closes the connection the client gets the end of the stream, and a short while to take it.
asio::awaitable<void> toClient(TlsStream& client, tcp::socket& server, Deadline& deadline, const ServerLimits& limits) {
  std::array<char, kRelayPiece> buffer{};
  for (;;) {
    auto [error, got] = co_await server.async_read_some(asio::buffer(buffer), kAwait);
    if (error) break;
    deadline.arm(limits.write);
    auto [writeError, written] = co_await asio::async_write(client, asio::buffer(buffer.data(), got), kAwait);
    deadline.disarm();
    if (writeError) break;
  }
  // A close with unread bytes from the client would reset the connection and could lose the end
  // of the answer, so the client is left to close first.
  boost::system::error_code ignored;
  client.next_layer().shutdown(asio::socket_base::shutdown_send, ignored);
  deadline.arm(limits.headerRead);
}

}  // namespace

struct TlsFront::State {
  State(HttpServer& server, std::shared_ptr<ssl::context> tls, const ServerLimits& limits)
      : server(server), limits(limits), tls(std::move(tls)) {}

  HttpServer& server;
  ServerLimits limits;
  asio::io_context context{1};
  tcp::acceptor acceptor{context};
  std::thread thread;
  std::mutex mutex;  // guards `tls`, which the thread reads and `useIdentity` replaces
  std::shared_ptr<ssl::context> tls;
  // Handshakes under way per client address (IPv4 as a number), touched only on the thread. The
  // server counts a client once it is handed over; before that this keeps one client from
  // holding the port with handshakes it never finishes.
  std::unordered_map<uint32_t, size_t> handshaking;

  std::shared_ptr<ssl::context> currentTls() {
    std::lock_guard lock(mutex);
    return tls;
  }

  asio::awaitable<void> accept() {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(kAwait);
      if (!acceptor.is_open()) co_return;
      if (error) {
        // Out of descriptors or memory for a moment: the plain server goes on meanwhile.
        asio::steady_timer pause(context, kAcceptPause);
        co_await pause.async_wait(kAwait);
        continue;
      }
      keepFromChildren(socket.native_handle());
      asio::co_spawn(context, serveClient(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serveClient(tcp::socket socket) {
    boost::system::error_code error;
    tcp::endpoint remote = socket.remote_endpoint(error);
    uint32_t client = remote.address().is_v4() ? remote.address().to_v4().to_uint() : 0;
    if (handshaking[client] >= limits.maxPerClient) co_return;
    ++handshaking[client];
    socket.set_option(tcp::no_delay(true), error);
    // The server behind sees a local socket, which cannot tell that the phone vanished; this
    // socket can, once what it sent goes unacknowledged (an event stream's comments).
    giveUpUnacknowledgedAfter(socket.native_handle(), limits.vanishedClient);
    // The stream holds its own reference to the TLS context, which a renewal may replace.
    TlsStream stream(std::move(socket), *currentTls());
    Deadline deadline(context, stream.next_layer());
    deadline.arm(limits.headerRead);
    auto [handshakeError] = co_await stream.async_handshake(ssl::stream_base::server, kAwait);
    deadline.disarm();
    if (--handshaking[client] == 0) handshaking.erase(client);
    if (!handshakeError) co_await relay(stream, remote, deadline);
  }

  // Hands the client to the server as a connection of its own and carries its bytes both ways.
  asio::awaitable<void> relay(TlsStream& client, const tcp::endpoint& remote, Deadline& deadline) {
    auto pair = connectedSocketPair();
    if (!pair) co_return;
    // Like the server, Asio takes the pair's end as TCP whatever its family (UNIX on Linux).
    tcp::socket ours(context);
    boost::system::error_code error;
    ours.assign(tcp::v4(), pair->first.get(), error);
    if (error) co_return;
    pair->first.release();
    server.adopt(std::move(pair->second), remote, Scheme::kHttps);
    co_await (toServer(client, ours) && toClient(client, ours, deadline, limits));
  }
};

TlsFront::TlsFront(std::unique_ptr<State> state) : state_(std::move(state)) {}

TlsFront::~TlsFront() { stop(); }

Result<std::unique_ptr<TlsFront>> TlsFront::create(HttpServer& server, const TlsIdentity& identity,
                                                   const ServerLimits& limits) {
  auto tls = makeContext(identity);
  if (!tls) return std::unexpected(tls.error());
  return std::unique_ptr<TlsFront>(new TlsFront(std::make_unique<State>(server, std::move(*tls), limits)));
}

Result<void> TlsFront::start(Listener listener) {
  auto& state = *state_;
  boost::system::error_code error;
  state.acceptor.assign(tcp::v4(), listener.socket.get(), error);
  if (error) return fail("error.listen", error);
  listener.socket.release();
  asio::co_spawn(state.context, state.accept(), asio::detached);
  state.thread = std::thread([&state] { state.context.run(); });
  return {};
}

Result<void> TlsFront::useIdentity(const TlsIdentity& identity) {
  auto tls = makeContext(identity);
  if (!tls) return std::unexpected(tls.error());
  std::lock_guard lock(state_->mutex);
  state_->tls = std::move(*tls);
  return {};
}

void TlsFront::stopAccepting() {
  auto& state = *state_;
  asio::post(state.context, [&state] {
    boost::system::error_code ignored;
    state.acceptor.close(ignored);
  });
}

void TlsFront::stop() {
  auto& state = *state_;
  if (!state.thread.joinable()) return;
  state.context.stop();
  state.thread.join();
}

}  // namespace tamso::http
