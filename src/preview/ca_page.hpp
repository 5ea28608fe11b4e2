#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "http/handler.hpp"
#include "locale/catalogs.hpp"
#include "preview/published.hpp"
#include "tls/local_ca.hpp"

namespace tamso {

// The reserved paths of the phone's certificate page. A project's dot paths are refused in every
// mode, so these never hide one of its files.
inline constexpr std::string_view kCaPagePath = "/.tamso/ca";
inline constexpr std::string_view kCaCertificatePath = "/.tamso/ca.crt";

// "http://host:port/anything" as "http://host:port/.tamso/ca": the page at the same address.
[[nodiscard]] std::string caPageURL(std::string_view url);

// The page a phone opens over plain http, from the window's second QR code, to trust the local
// authority: the certificate to download (never its key), illustrated steps for Android and iOS
// in the phone's language, and the fingerprint to compare with the one in the window. Only while
// an authority is offered; otherwise every request goes on to `next` untouched, so that the
// reserved paths answer as any dot path does.
class CaPage final : public http::Handler {
 public:
  CaPage(http::Handler& next, const Catalogs& catalogs) : next_(next), catalogs_(catalogs) {}

  // Serves `authority` from now on; its pages in the eight languages are made here, once.
  void offer(const tls::Authority& authority);
  void withdraw();
  // The fingerprint of the authority on offer; empty when none is.
  [[nodiscard]] std::string fingerprint() const;

  boost::asio::awaitable<void> serve(http::Exchange& exchange) override;

 private:
  struct Offer;

  http::Handler& next_;
  const Catalogs& catalogs_;
  Published<Offer> offer_;
};

}  // namespace tamso
