#include "preview/https_listener.hpp"

#include <algorithm>
#include <condition_variable>

#include "http/listener.hpp"
#include "platform/network_interfaces.hpp"
#include "tls/local_ca.hpp"

namespace tamso {

namespace fs = std::filesystem;

tls::ServerNames localServerNames() {
  tls::ServerNames names{hostName(), {}};
  if (auto interfaces = listNetworkInterfaces()) {
    for (const NetworkInterface& interface : *interfaces) {
      if (!interface.connected || interface.loopback) continue;
      for (const InterfaceAddress& address : interface.addresses) names.addresses.push_back(address.address);
    }
  }
  return names;
}

Result<std::unique_ptr<HttpsListener>> HttpsListener::start(http::HttpServer& server, CaPage& page,
                                                            const HttpsSetup& setup) {
  auto certificate = tls::ensureServerCertificate(setup.tlsFolder, localServerNames());
  if (!certificate) return std::unexpected(certificate.error());
  auto front = http::TlsFront::create(server, {certificate->certificate, certificate->key}, {});
  if (!front) return std::unexpected(front.error());
  auto listener = http::listenAvailable(setup.firstPort, setup.lastPort);
  if (!listener) return std::unexpected(listener.error());
  int port = listener->port;
  if (auto started = (*front)->start(std::move(*listener)); !started) return std::unexpected(started.error());
  std::unique_ptr<HttpsListener> https(
      new HttpsListener(std::move(*front), page, setup.tlsFolder, port, std::move(*certificate)));
  https->offerAuthority();
  https->checker_ = std::jthread([listening = https.get(), interval = setup.renewalCheck](const std::stop_token& stop) {
    listening->checkEvery(interval, stop);
  });
  return https;
}

HttpsListener::HttpsListener(std::unique_ptr<http::TlsFront> front, CaPage& page, fs::path tlsFolder, int64_t port,
                             tls::ServerCertificate certificate)
    : front_(std::move(front)),
      page_(page),
      tlsFolder_(std::move(tlsFolder)),
      port_(port),
      certificate_(std::move(certificate)) {}

HttpsListener::~HttpsListener() {
  checker_ = {};  // stops and joins the checker before what it uses goes
  page_.withdraw();
}

void HttpsListener::renew() {
  std::lock_guard lock(mu_);
  auto certificate = tls::ensureServerCertificate(tlsFolder_, localServerNames());
  if (!certificate) return;
  // The same certificate may now leave out an address the PC just gained.
  bool reissued = certificate->certificatePem != certificate_.certificatePem;
  if (reissued && !front_->useIdentity({certificate->certificate, certificate->key})) return;
  certificate_ = std::move(*certificate);
  // The authority itself is new only when its files were lost or damaged; phones then need it anew.
  if (reissued) offerAuthority();
}

bool HttpsListener::leavesOut(std::string_view address) const {
  std::lock_guard lock(mu_);
  return std::ranges::find(certificate_.leftOut, address) != certificate_.leftOut.end();
}

// The authority whose certificate the front serves, for phones to install; it exists, as the
// certificate was just made from it.
void HttpsListener::offerAuthority() {
  if (auto authority = tls::existingAuthority(tlsFolder_)) page_.offer(*authority);
}

void HttpsListener::checkEvery(std::chrono::milliseconds interval, const std::stop_token& stop) {
  std::mutex idle;
  std::unique_lock lock(idle);
  std::condition_variable_any wake;
  for (;;) {
    // Nothing but the stop wakes it before the interval is over.
    wake.wait_for(lock, stop, interval, [] { return false; });
    if (stop.stop_requested()) return;
    renew();
  }
}

}  // namespace tamso
