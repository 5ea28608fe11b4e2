// Serves a folder through the preview server's static handler, for load tests:
//   tamso_static_server <folder> <port> [threads [tls port tls folder]]
// With a TLS port, the same server is also reached over TLS there, with a certificate of the
// local authority kept in the TLS folder.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "http/server.hpp"
#include "http/tls_front.hpp"
#include "preview/folder_handler.hpp"
#include "tls/local_ca.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <folder> <port> [threads]\n", argv[0]);
    return 2;
  }
  auto catalogs = tamso::loadCatalogs();
  auto root = tamso::ConfinedDir::open(argv[1]);
  if (!catalogs || !root) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  tamso::Localizer locale(*catalogs);
  tamso::SwitchHandler handler(std::make_shared<tamso::FolderHandler>(argv[1], std::move(*root), locale));
  tamso::http::ServerLimits limits;
  if (argc > 3) limits.threads = static_cast<unsigned>(std::atoi(argv[3]));
  tamso::http::HttpServer server(handler, limits);
  auto listener = tamso::http::listenIPv4(std::atoi(argv[2]));
  if (!listener) {
    std::fprintf(stderr, "cannot listen: %s\n", listener.error().cause.message().c_str());
    return 1;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::unique_ptr<tamso::http::TlsFront> front;
  if (argc > 5) {
    auto certificate = tamso::tls::ensureServerCertificate(argv[5], {});
    auto tlsListener = tamso::http::listenIPv4(std::atoi(argv[4]));
    auto created = certificate
                       ? tamso::http::TlsFront::create(server, {certificate->certificate, certificate->key}, limits)
                       : std::unexpected(certificate.error());
    if (!tlsListener || !created || !(*created)->start(std::move(*tlsListener))) {
      std::fprintf(stderr, "cannot serve TLS\n");
      return 1;
    }
    front = std::move(*created);
  }
  std::thread serving([&] { (void)server.serve(std::move(*listener)); });
  int received = 0;
  sigwait(&signals, &received);
  if (front) front->stopAccepting();
  server.shutdown(std::chrono::seconds(2));
  if (front) front->stop();
  serving.join();
  return 0;
}
