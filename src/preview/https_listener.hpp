#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "http/server.hpp"
#include "http/tls_front.hpp"
#include "platform/error.hpp"
#include "preview/ca_page.hpp"
#include "tls/local_ca.hpp"

namespace tamso {

// What the server certificate names besides localhost and loopback: this PC's host name and every
// address of its connected adapters, so that a phone may use whichever the URLs panel offers.
[[nodiscard]] tls::ServerNames localServerNames();

// Where and how a session's TLS side listens.
struct HttpsSetup {
  std::filesystem::path tlsFolder;  // the local authority's folder
  int64_t firstPort = 0;            // the range the TLS port is taken from
  int64_t lastPort = 0;
  // How often the certificate is checked while serving, besides the checks `renew` is asked for.
  std::chrono::milliseconds renewalCheck = std::chrono::hours(1);
};

// A session served over TLS as well: a TlsFront on the next free port of the range, with a
// server certificate of the local authority, which is offered to phones on `page` meanwhile.
// The certificate is kept current while it listens, so a server left running for months renews
// it before it ends, and one whose PC moved to another network follows without a restart.
class HttpsListener {
 public:
  [[nodiscard]] static Result<std::unique_ptr<HttpsListener>> start(http::HttpServer& server, CaPage& page,
                                                                    const HttpsSetup& setup);
  // Stops the checks, withdraws the authority from the page and stops the front.
  ~HttpsListener();
  HttpsListener(const HttpsListener&) = delete;
  HttpsListener& operator=(const HttpsListener&) = delete;

  [[nodiscard]] int64_t port() const { return port_; }
  // Whether the certificate leaves out this PC's `address`, as one the authority may not vouch
  // for (a public address gained after it was made): a phone would refuse it there.
  [[nodiscard]] bool leavesOut(std::string_view address) const;
  // Issues a new certificate when this PC's names changed, it nears its end, or the authority was
  // replaced; new handshakes get it, connections already open keep theirs.
  void renew();
  // The first stage of a stop, before the plain server's own graceful shutdown; destroying the
  // listener is the second.
  void stopAccepting() { front_->stopAccepting(); }

 private:
  HttpsListener(std::unique_ptr<http::TlsFront> front, CaPage& page, std::filesystem::path tlsFolder, int64_t port,
                tls::ServerCertificate certificate);
  void offerAuthority();
  void checkEvery(std::chrono::milliseconds interval, const std::stop_token& stop);

  std::unique_ptr<http::TlsFront> front_;
  CaPage& page_;
  std::filesystem::path tlsFolder_;
  int64_t port_;
  mutable std::mutex mu_;  // one renewal at a time, as two would write the same files; guards the certificate
  tls::ServerCertificate certificate_;
  std::jthread checker_;  // last, so that it stops before the rest goes
};

}  // namespace tamso
