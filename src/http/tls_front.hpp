#pragma once

#include <filesystem>
#include <memory>

#include "http/listener.hpp"
#include "http/server.hpp"
#include "platform/error.hpp"

namespace tamso::http {

// A certificate chain and its key, as PEM files.
struct TlsIdentity {
  std::filesystem::path certificate;
  std::filesystem::path key;
};

// Serves HTTPS for an HttpServer on a listener of its own. It completes each client's TLS
// handshake (TLS 1.2 or 1.3) and relays the decrypted stream to the server through a local
// socket pair, where it runs as one of the server's own connections: the same handler, Host
// check, caps and deadlines apply unchanged, and the client's address is kept.
class TlsFront {
 public:
  // Fails with "error.certificate" when the identity cannot be loaded.
  [[nodiscard]] static Result<std::unique_ptr<TlsFront>> create(HttpServer& server, const TlsIdentity& identity,
                                                                const ServerLimits& limits);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  // Accepts on `listener` on a thread of its own until `stop`.
  [[nodiscard]] Result<void> start(Listener listener);
  // New handshakes use `identity` (a renewed certificate); those under way keep the old one.
  [[nodiscard]] Result<void> useIdentity(const TlsIdentity& identity);
  // Stops accepting. Relays end with their connections, which the server's own shutdown ends.
  void stopAccepting();
  // Ends the thread; the relays still open are cut when the front is destroyed.
  void stop();

 private:
  struct State;
  explicit TlsFront(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tamso::http
