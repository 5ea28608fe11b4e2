#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace tamso::tls {

// The local certificate authority that phones on the LAN are asked to trust. Its key never
// leaves `folder` (owner-only, written once, never read out of this module).
struct Authority {
  std::string name;  // its common name, under which phones list it
  std::string certificatePem;
  std::string certificateDer;  // the same certificate in binary form, as phones download it
  // SHA-256 of the certificate as phones and browsers show it: upper-case hex pairs joined by ':'.
  std::string fingerprint;
};

// What the server certificate must name: localhost, 127.0.0.1 and ::1 always; besides them the
// host name's "<first label>.local" for multicast DNS, and every address in `addresses`.
struct ServerNames {
  std::string hostName;
  std::vector<std::string> addresses;
};

// Where a TLS listener finds its certificate and key.
struct ServerCertificate {
  std::filesystem::path certificate;
  std::filesystem::path key;
  std::string certificatePem;
  // The addresses of `ServerNames` it leaves out, as given: those the authority may not vouch for.
  std::vector<std::string> leftOut;
};

// The authority's name, which a phone shows in its list of installed certificates.
[[nodiscard]] std::string authorityName(std::string_view hostName);

// The authority in `folder` if there is one; never makes it.
[[nodiscard]] std::optional<Authority> existingAuthority(const std::filesystem::path& folder);

// A server certificate for `names` signed by the authority in `folder`. The authority is made on
// first use (EC P-256, ten years), limited to server certificates for local names: localhost,
// names under .local, the address ranges of local networks and the public addresses in `names`. A key and
// certificate that do not belong together, cannot be read or lack those limits are replaced by a
// new pair. The server certificate carries the names of `names` that the authority may vouch
// for; it is reused while it names exactly these, comes from the present authority and has more
// than a month left; otherwise a new key and certificate replace it.
[[nodiscard]] Result<ServerCertificate> ensureServerCertificate(const std::filesystem::path& folder,
                                                                const ServerNames& names,
                                                                std::time_t now = std::time(nullptr));

// Deletes the authority's key and every certificate in `folder`, and the folder itself.
[[nodiscard]] Result<void> removeAuthority(const std::filesystem::path& folder);

}  // namespace tamso::tls
