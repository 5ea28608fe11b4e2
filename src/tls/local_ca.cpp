#include "tls/local_ca.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <iterator>
#include <memory>

#include "platform/path_text.hpp"
#include "platform/settings_file.hpp"

namespace tamso::tls {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAuthorityKey = "local-ca.key";
constexpr std::string_view kAuthorityCertificate = "local-ca.crt";
constexpr std::string_view kServerKey = "server.key";
constexpr std::string_view kServerCertificate = "server.crt";

constexpr long kAuthorityDays = 3653;
// The longest life that Apple's systems accept for a server certificate under a root the user
// installed; Android and desktop browsers accept it too.
constexpr long kServerDays = 825;
constexpr std::time_t kRenewalMargin = 30L * 24 * 60 * 60;
// A phone whose clock runs a little behind still accepts a certificate made just now.
constexpr long kBackdateSeconds = 60L * 60;
// A certificate's common name holds at most 64 characters.
constexpr size_t kMaxHostInName = 40;

template <auto Free>
struct Freer {
  template <typename T>
  void operator()(T* pointer) const {
    Free(pointer);
  }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Freer<X509_free>>;
using Bio = std::unique_ptr<BIO, Freer<BIO_free_all>>;
using GeneralNames = std::unique_ptr<GENERAL_NAMES, Freer<GENERAL_NAMES_free>>;
using NameConstraints = std::unique_ptr<NAME_CONSTRAINTS, Freer<NAME_CONSTRAINTS_free>>;
using BigNumber = std::unique_ptr<BIGNUM, Freer<BN_free>>;

struct KeyPair {
  Key key;
  Certificate certificate;
};

// One subject alternative name: a DNS name in lower case, or an address's raw bytes.
struct SubjectName {
  int type;
  std::string value;
  auto operator<=>(const SubjectName&) const = default;
};

std::unexpected<Error> failCrypto(std::string what) {
  if (unsigned long code = ERR_get_error(); code != 0) {
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    what += ": ";
    what += text.data();
  }
  ERR_clear_error();
  return fail("error.certificate", std::move(what));
}

std::string memoryText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

std::string certificatePem(X509* certificate) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) return {};
  return memoryText(bio.get());
}

// Writes the key to `path` (owner-only, replaced in one step). Its text lives only in secure
// memory, wiped when the buffer is freed.
Result<void> saveKey(const fs::path& path, EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return failCrypto("key encoding");
  }
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return savePreferences(path, std::string_view(data, static_cast<size_t>(size)));
}

Result<void> saveCertificate(const fs::path& path, X509* certificate) {
  std::string pem = certificatePem(certificate);
  if (pem.empty()) return failCrypto("certificate encoding");
  return savePreferences(path, pem);
}

// OpenSSL takes file names as UTF-8 on every system.
Bio openPemFile(const fs::path& path) { return Bio(BIO_new_file(pathText(path).c_str(), "r")); }

Certificate readCertificate(const fs::path& path) {
  Bio bio = openPemFile(path);
  Certificate certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  return certificate;
}

Key readKey(const fs::path& path) {
  Bio bio = openPemFile(path);
  Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  return key;
}

// A key and certificate that belong together, or nothing.
std::optional<KeyPair> loadPair(const fs::path& keyPath, const fs::path& certificatePath) {
  KeyPair pair{readKey(keyPath), readCertificate(certificatePath)};
  if (!pair.key || !pair.certificate || X509_check_private_key(pair.certificate.get(), pair.key.get()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  return pair;
}

std::string certificateDer(X509* certificate) {
  unsigned char* bytes = nullptr;
  int length = i2d_X509(certificate, &bytes);
  if (length <= 0) return {};
  std::string der(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
  OPENSSL_free(bytes);
  return der;
}

std::string fingerprint(X509* certificate) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (X509_digest(certificate, EVP_sha256(), digest.data(), &length) != 1) return {};
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned int index = 0; index < length; ++index) {
    if (index > 0) text += ':';
    text += kDigits[digest[index] >> 4];
    text += kDigits[digest[index] & 0xF];
  }
  return text;
}

Key newKey() { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

// A random positive serial of 127 bits: browsers refuse two certificates of one issuer with the
// same serial, and a new authority must not collide with one a phone still holds.
bool setRandomSerial(X509* certificate) {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return false;
  bytes[0] &= 0x7F;
  BigNumber number(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  return number && BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate)) != nullptr;
}

bool addNameEntry(X509_NAME* name, const char* field, std::string_view value) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
  return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, bytes, static_cast<int>(value.size()), -1, 0) == 1;
}

// A version 3 certificate of `key` named `commonName`, valid from a little before `now` for `days`
// in all: the backdating comes out of its span, which Apple's systems cap for server certificates.
Certificate newCertificate(EVP_PKEY* key, std::string_view commonName, long days, std::time_t now) {
  Certificate certificate(X509_new());
  X509_NAME* subject = certificate ? X509_get_subject_name(certificate.get()) : nullptr;
  bool made = subject && X509_set_version(certificate.get(), X509_VERSION_3) == 1 &&
              setRandomSerial(certificate.get()) && addNameEntry(subject, "O", "Tamso Server") &&
              addNameEntry(subject, "CN", commonName) && X509_set_pubkey(certificate.get(), key) == 1 &&
              X509_time_adj_ex(X509_getm_notBefore(certificate.get()), 0, -kBackdateSeconds, &now) != nullptr &&
              X509_time_adj_ex(X509_getm_notAfter(certificate.get()), static_cast<int>(days), -kBackdateSeconds,
                               &now) != nullptr;
  return made ? std::move(certificate) : nullptr;
}

bool addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (!extension) return false;
  bool added = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

std::string lowerCase(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// An address's bytes as a certificate names it; nothing for text that is no address (or one
// with a zone, which no certificate can name).
std::optional<std::string> addressBytes(const std::string& address) {
  ASN1_OCTET_STRING* bytes = a2i_IPADDRESS(address.c_str());
  ERR_clear_error();
  if (!bytes) return std::nullopt;
  const auto* data = reinterpret_cast<const char*>(ASN1_STRING_get0_data(bytes));
  std::string value(data, static_cast<size_t>(ASN1_STRING_length(bytes)));
  ASN1_OCTET_STRING_free(bytes);
  return value;
}

// Whether `name` lies in `subtree`: a DNS name is the subtree's or below it; an address range
// is its address's bytes followed by its mask's.
bool within(const SubjectName& name, const SubjectName& subtree) {
  if (name.type != subtree.type) return false;
  if (name.type == GEN_DNS) return name.value == subtree.value || name.value.ends_with("." + subtree.value);
  size_t length = name.value.size();
  if (subtree.value.size() != 2 * length) return false;
  for (size_t index = 0; index < length; ++index) {
    if (((name.value[index] ^ subtree.value[index]) & subtree.value[length + index]) != 0) return false;
  }
  return true;
}

bool permits(const std::vector<SubjectName>& subtrees, const SubjectName& name) {
  return std::ranges::any_of(subtrees, [&](const SubjectName& subtree) { return within(name, subtree); });
}

// What the authority may ever vouch for: localhost, names under .local and the address ranges
// of local networks. A phone that trusts it then trusts nothing else from it, even should its
// key leak. Not the host name: a DNS limit covers every name below it too, and a machine called
// "dev" would get an authority for a whole public domain.
std::vector<SubjectName> localSubtrees(const ServerNames& names) {
  struct Range {
    const char* address;
    const char* mask;
  };
  static constexpr std::array kLocalRanges{
      Range{"127.0.0.0", "255.0.0.0"},
      Range{"10.0.0.0", "255.0.0.0"},
      Range{"172.16.0.0", "255.240.0.0"},
      Range{"192.168.0.0", "255.255.0.0"},
      Range{"169.254.0.0", "255.255.0.0"},
      Range{"100.64.0.0", "255.192.0.0"},  // shared address space, which some hotspots hand out
      Range{"::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      Range{"fc00::", "fe00::"},
      Range{"fe80::", "ffc0::"}};
  std::vector<SubjectName> subtrees{{GEN_DNS, "localhost"}, {GEN_DNS, "local"}};
  for (const Range& range : kLocalRanges) {
    subtrees.push_back({GEN_IPADD, *addressBytes(range.address) + *addressBytes(range.mask)});
  }
  // A network that gives out public addresses: the ones this machine has now, each alone.
  for (const std::string& address : names.addresses) {
    auto bytes = addressBytes(address);
    if (bytes && !permits(subtrees, {GEN_IPADD, *bytes})) {
      subtrees.push_back({GEN_IPADD, *bytes + std::string(bytes->size(), '\xFF')});
    }
  }
  return subtrees;
}

// `name` as a GENERAL_NAME; null when out of memory.
GENERAL_NAME* generalName(const SubjectName& name) {
  ASN1_STRING* value = name.type == GEN_DNS ? ASN1_IA5STRING_new() : ASN1_OCTET_STRING_new();
  GENERAL_NAME* general = GENERAL_NAME_new();
  if (!value || !general || ASN1_STRING_set(value, name.value.data(), static_cast<int>(name.value.size())) != 1) {
    ASN1_STRING_free(value);
    GENERAL_NAME_free(general);
    return nullptr;
  }
  GENERAL_NAME_set0_value(general, name.type, value);
  return general;
}

SubjectName subjectName(const GENERAL_NAME* general) {
  int type = 0;
  const auto* value = static_cast<const ASN1_STRING*>(GENERAL_NAME_get0_value(general, &type));
  const auto* data = reinterpret_cast<const char*>(ASN1_STRING_get0_data(value));
  return {type, std::string(data, static_cast<size_t>(ASN1_STRING_length(value)))};
}

bool addNameConstraints(X509* certificate, const std::vector<SubjectName>& permitted) {
  NameConstraints constraints(NAME_CONSTRAINTS_new());
  if (!constraints) return false;
  constraints->permittedSubtrees = sk_GENERAL_SUBTREE_new_null();
  if (!constraints->permittedSubtrees) return false;
  for (const SubjectName& name : permitted) {
    GENERAL_SUBTREE* subtree = GENERAL_SUBTREE_new();
    GENERAL_NAME* base = generalName(name);
    if (!subtree || !base) {
      GENERAL_SUBTREE_free(subtree);
      GENERAL_NAME_free(base);
      return false;
    }
    GENERAL_NAME_free(subtree->base);
    subtree->base = base;
    if (sk_GENERAL_SUBTREE_push(constraints->permittedSubtrees, subtree) <= 0) {
      GENERAL_SUBTREE_free(subtree);
      return false;
    }
  }
  // Critical: a verifier that cannot honour the limits must refuse the authority outright.
  return X509_add1_ext_i2d(certificate, NID_name_constraints, constraints.get(), 1, 0) == 1;
}

std::vector<SubjectName> permittedSubtrees(X509* certificate) {
  NameConstraints constraints(
      static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(certificate, NID_name_constraints, nullptr, nullptr)));
  ERR_clear_error();
  std::vector<SubjectName> subtrees;
  for (int index = 0; constraints && index < sk_GENERAL_SUBTREE_num(constraints->permittedSubtrees); ++index) {
    subtrees.push_back(subjectName(sk_GENERAL_SUBTREE_value(constraints->permittedSubtrees, index)->base));
  }
  return subtrees;
}

struct LoadedAuthority {
  KeyPair pair;
  std::vector<SubjectName> permitted;
};

Result<LoadedAuthority> makeAuthority(const fs::path& folder, const ServerNames& names) {
  Key key = newKey();
  if (!key) return failCrypto("authority key");
  Certificate certificate =
      newCertificate(key.get(), authorityName(names.hostName), kAuthorityDays, std::time(nullptr));
  X509* made = certificate.get();
  std::vector<SubjectName> permitted = localSubtrees(names);
  // A root for phones: it may sign server certificates (and nothing else: no mail or code
  // signing) for local names, and nothing below them may sign again.
  bool signed_ = made && X509_set_issuer_name(made, X509_get_subject_name(made)) == 1 &&
                 addExtension(made, made, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
                 addExtension(made, made, NID_key_usage, "critical,keyCertSign,cRLSign") &&
                 addExtension(made, made, NID_ext_key_usage, "serverAuth") &&
                 addExtension(made, made, NID_subject_key_identifier, "hash") && addNameConstraints(made, permitted) &&
                 X509_sign(made, key.get(), EVP_sha256()) > 0;
  if (!signed_) return failCrypto("authority certificate");
  // The key first: a certificate never lies beside a key that is not its own, which a load
  // would take for damage and replace.
  if (auto saved = saveKey(folder / kAuthorityKey, key.get()); !saved) return std::unexpected(saved.error());
  if (auto saved = saveCertificate(folder / kAuthorityCertificate, made); !saved) return std::unexpected(saved.error());
  return LoadedAuthority{{std::move(key), std::move(certificate)}, std::move(permitted)};
}

// The authority in `folder`, when its key and certificate belong together and it is limited to
// local names (one made without limits could vouch for any site, so it is not kept).
std::optional<LoadedAuthority> loadAuthority(const fs::path& folder) {
  auto pair = loadPair(folder / kAuthorityKey, folder / kAuthorityCertificate);
  if (!pair) return std::nullopt;
  std::vector<SubjectName> permitted = permittedSubtrees(pair->certificate.get());
  if (permitted.empty()) return std::nullopt;
  return LoadedAuthority{std::move(*pair), std::move(permitted)};
}

Result<LoadedAuthority> loadOrMakeAuthority(const fs::path& folder, const ServerNames& names) {
  if (auto loaded = loadAuthority(folder)) return std::move(*loaded);
  return makeAuthority(folder, names);
}

// The name this machine answers to by multicast DNS: its host name's first label under .local;
// empty when it has no host name of its own.
std::string localName(std::string_view hostName) {
  std::string host = lowerCase(std::string(hostName));
  return host.empty() || host == "localhost" ? std::string() : host.substr(0, host.find('.')) + ".local";
}

// The names the server certificate carries: this machine's, less those the authority may not
// vouch for (a public address that came after it was made).
std::vector<SubjectName> wantedNames(const ServerNames& names, const LoadedAuthority& authority) {
  std::vector<SubjectName> wanted{{GEN_DNS, "localhost"}};
  if (std::string local = localName(names.hostName); !local.empty()) wanted.push_back({GEN_DNS, std::move(local)});
  std::vector<std::string> addresses{"127.0.0.1", "::1"};
  addresses.insert(addresses.end(), names.addresses.begin(), names.addresses.end());
  for (const std::string& address : addresses) {
    if (auto bytes = addressBytes(address)) wanted.push_back({GEN_IPADD, std::move(*bytes)});
  }
  std::erase_if(wanted, [&](const SubjectName& name) { return !permits(authority.permitted, name); });
  std::ranges::sort(wanted);
  wanted.erase(std::ranges::unique(wanted).begin(), wanted.end());
  return wanted;
}

std::vector<SubjectName> certificateNames(X509* certificate) {
  GeneralNames names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
  std::vector<SubjectName> found;
  for (int index = 0; names && index < sk_GENERAL_NAME_num(names.get()); ++index) {
    SubjectName name = subjectName(sk_GENERAL_NAME_value(names.get(), index));
    if (name.type == GEN_DNS || name.type == GEN_IPADD) found.push_back(std::move(name));
  }
  std::ranges::sort(found);
  return found;
}

bool addSubjectNames(X509* certificate, const std::vector<SubjectName>& wanted) {
  GeneralNames names(sk_GENERAL_NAME_new_null());
  if (!names) return false;
  for (const SubjectName& wantedName : wanted) {
    GENERAL_NAME* name = generalName(wantedName);
    if (!name || sk_GENERAL_NAME_push(names.get(), name) <= 0) {
      GENERAL_NAME_free(name);
      return false;
    }
  }
  return X509_add1_ext_i2d(certificate, NID_subject_alt_name, names.get(), 0, 0) == 1;
}

// The server certificate in `folder` when it can serve on: its own key beside it, signed by the
// present authority, naming exactly `wanted`, and valid now and for the renewal margin.
Certificate reusableServerCertificate(const fs::path& folder, const LoadedAuthority& authority,
                                      const std::vector<SubjectName>& wanted, std::time_t now) {
  auto pair = loadPair(folder / kServerKey, folder / kServerCertificate);
  if (!pair) return nullptr;
  X509* certificate = pair->certificate.get();
  std::time_t renewBy = now + kRenewalMargin;
  bool usable = X509_verify(certificate, authority.pair.key.get()) == 1 &&
                X509_cmp_time(X509_get0_notBefore(certificate), &now) < 0 &&
                X509_cmp_time(X509_get0_notAfter(certificate), &renewBy) > 0 && certificateNames(certificate) == wanted;
  ERR_clear_error();
  return usable ? std::move(pair->certificate) : nullptr;
}

// The certificate's common name, one of the names it carries (a verifier may hold the common
// name to the authority's limits too).
std::string serverCommonName(std::string_view hostName) {
  std::string local = localName(hostName);
  return !local.empty() && local.size() <= kMaxHostInName ? local : "localhost";
}

Result<Certificate> issueServerCertificate(const fs::path& folder, const LoadedAuthority& authority,
                                           const std::vector<SubjectName>& wanted, std::string_view hostName,
                                           std::time_t now) {
  Key key = newKey();
  if (!key) return failCrypto("server key");
  Certificate certificate = newCertificate(key.get(), serverCommonName(hostName), kServerDays, now);
  X509* made = certificate.get();
  X509* issuer = authority.pair.certificate.get();
  bool signed_ = made && X509_set_issuer_name(made, X509_get_subject_name(issuer)) == 1 &&
                 addExtension(made, issuer, NID_basic_constraints, "critical,CA:FALSE") &&
                 addExtension(made, issuer, NID_key_usage, "critical,digitalSignature") &&
                 addExtension(made, issuer, NID_ext_key_usage, "serverAuth") &&
                 addExtension(made, issuer, NID_subject_key_identifier, "hash") &&
                 addExtension(made, issuer, NID_authority_key_identifier, "keyid:always") &&
                 addSubjectNames(made, wanted) && X509_sign(made, authority.pair.key.get(), EVP_sha256()) > 0;
  if (!signed_) return failCrypto("server certificate");
  if (auto saved = saveKey(folder / kServerKey, key.get()); !saved) return std::unexpected(saved.error());
  if (auto saved = saveCertificate(folder / kServerCertificate, made); !saved) return std::unexpected(saved.error());
  return certificate;
}

std::string commonName(X509* certificate) {
  std::array<char, 256> name{};
  int length = X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name.data(),
                                         static_cast<int>(name.size()));
  return length > 0 ? std::string(name.data(), static_cast<size_t>(length)) : std::string();
}

Authority describe(X509* certificate) {
  return Authority{commonName(certificate), certificatePem(certificate), certificateDer(certificate),
                   fingerprint(certificate)};
}

}  // namespace

std::string authorityName(std::string_view hostName) {
  if (hostName.empty()) return "Tamso Server local CA";
  return "Tamso Server local CA (" + std::string(hostName.substr(0, kMaxHostInName)) + ")";
}

std::optional<Authority> existingAuthority(const fs::path& folder) {
  auto authority = loadAuthority(folder);
  if (!authority) return std::nullopt;
  return describe(authority->pair.certificate.get());
}

Result<ServerCertificate> ensureServerCertificate(const fs::path& folder, const ServerNames& names, std::time_t now) {
  auto authority = loadOrMakeAuthority(folder, names);
  if (!authority) return std::unexpected(authority.error());
  std::vector<SubjectName> wanted = wantedNames(names, *authority);
  Certificate certificate = reusableServerCertificate(folder, *authority, wanted, now);
  if (!certificate) {
    auto issued = issueServerCertificate(folder, *authority, wanted, names.hostName, now);
    if (!issued) return std::unexpected(issued.error());
    certificate = std::move(*issued);
  }
  std::vector<std::string> leftOut;
  std::ranges::copy_if(names.addresses, std::back_inserter(leftOut), [&](const std::string& address) {
    auto bytes = addressBytes(address);
    return bytes && !permits(authority->permitted, {GEN_IPADD, *bytes});
  });
  return ServerCertificate{folder / kServerCertificate, folder / kServerKey, certificatePem(certificate.get()),
                           std::move(leftOut)};
}

Result<void> removeAuthority(const fs::path& folder) {
  std::error_code error;
  fs::remove_all(folder, error);
  if (error) return failSystem("remove local authority", error);
  return {};
}

}  // namespace tamso::tls
