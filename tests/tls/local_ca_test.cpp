#include "tls/local_ca.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "platform/path_text.hpp"
#include "support/temp_dir.hpp"
#ifndef _WIN32
#include <sys/stat.h>

#include "support/run_tool.hpp"
#endif

namespace tamso::tls {
namespace {

namespace fs = std::filesystem;

constexpr std::time_t kDay = 24 * 60 * 60;

const ServerNames kNames{"studio.example", {"192.168.1.20", "10.0.0.7"}};

std::string fileText(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// A TLS handshake in memory between a server with `server`'s certificate and a client that
// trusts only `authorityPem` and asks for `name` (a DNS name or an address). True when the
// client accepted the server.
bool clientAccepts(const ServerCertificate& server, const std::string& authorityPem, const std::string& name) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> serverContext(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> clientContext(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  if (SSL_CTX_use_certificate_chain_file(serverContext.get(), pathText(server.certificate).c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(serverContext.get(), pathText(server.key).c_str(), SSL_FILETYPE_PEM) != 1) {
    return false;
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> pem(
      BIO_new_mem_buf(authorityPem.data(), static_cast<int>(authorityPem.size())), &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> authority(PEM_read_bio_X509(pem.get(), nullptr, nullptr, nullptr),
                                                        &X509_free);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(clientContext.get()), authority.get());
  SSL_CTX_set_verify(clientContext.get(), SSL_VERIFY_PEER, nullptr);

  std::unique_ptr<SSL, decltype(&SSL_free)> client(SSL_new(clientContext.get()), &SSL_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> serving(SSL_new(serverContext.get()), &SSL_free);
  if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(client.get()), name.c_str()) != 1) {
    SSL_set_tlsext_host_name(client.get(), name.c_str());
    SSL_set1_host(client.get(), name.c_str());
  }
  BIO* clientEnd = nullptr;
  BIO* serverEnd = nullptr;
  BIO_new_bio_pair(&clientEnd, 0, &serverEnd, 0);
  SSL_set_bio(client.get(), clientEnd, clientEnd);
  SSL_set_bio(serving.get(), serverEnd, serverEnd);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(serving.get());
  for (int round = 0; round < 8; ++round) {
    int clientDone = SSL_do_handshake(client.get());
    int serverDone = SSL_do_handshake(serving.get());
    if (clientDone == 1 && serverDone == 1) return SSL_get_verify_result(client.get()) == X509_V_OK;
    if (clientDone <= 0 && SSL_get_error(client.get(), clientDone) == SSL_ERROR_SSL) return false;
  }
  return false;
}

TEST(LocalAuthority, ServerCertificateIsRenewedWhenAddressesChangeOrItNearsItsEnd) {
  test::TempDir data;
  fs::path folder = data.path() / "tls";
  std::time_t now = std::time(nullptr);
  auto first = ensureServerCertificate(folder, kNames, now);
  ASSERT_TRUE(first) << first.error().text();
  std::string authority = fileText(folder / "local-ca.crt");

  // The same addresses in another order, a day later: nothing to renew.
  ServerNames reordered{kNames.hostName, {"10.0.0.7", "192.168.1.20", "192.168.1.20"}};
  auto same = ensureServerCertificate(folder, reordered, now + kDay);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->certificatePem, first->certificatePem);

  ServerNames moved{kNames.hostName, {"192.168.50.3"}};
  auto renewed = ensureServerCertificate(folder, moved, now);
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed->certificatePem, first->certificatePem);
  EXPECT_TRUE(clientAccepts(*renewed, authority, "192.168.50.3"));
  EXPECT_FALSE(clientAccepts(*renewed, authority, "192.168.1.20"));

  auto nearEnd = ensureServerCertificate(folder, moved, now + 800 * kDay);
  ASSERT_TRUE(nearEnd);
  EXPECT_NE(nearEnd->certificatePem, renewed->certificatePem);
  EXPECT_EQ(fileText(folder / "local-ca.crt"), authority) << "renewal must keep the authority phones trust";
}

TEST(LocalAuthority, DamagedKeyMakesANewAuthorityAndRemovalLeavesNothing) {
  test::TempDir data;
  fs::path folder = data.path() / "tls";
  auto first = ensureServerCertificate(folder, kNames);
  ASSERT_TRUE(first);
  auto firstAuthority = existingAuthority(folder);
  ASSERT_TRUE(firstAuthority);

  std::ofstream(folder / "local-ca.key", std::ios::trunc) << "-----BEGIN PRIVATE KEY-----\n";
  EXPECT_FALSE(existingAuthority(folder));
  auto second = ensureServerCertificate(folder, kNames);
  ASSERT_TRUE(second);
  auto secondAuthority = existingAuthority(folder);
  ASSERT_TRUE(secondAuthority);
  EXPECT_NE(secondAuthority->fingerprint, firstAuthority->fingerprint);
  EXPECT_NE(second->certificatePem, first->certificatePem) << "a certificate of the old authority was kept";
  EXPECT_TRUE(clientAccepts(*second, secondAuthority->certificatePem, "192.168.1.20"));

  ASSERT_TRUE(removeAuthority(folder));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(existingAuthority(folder));
  EXPECT_TRUE(removeAuthority(folder)) << "removing what is not there is no failure";
}

// The cases below ask openssl's command-line tool, which is not there under Wine, and read Unix
// permissions.
#ifndef _WIN32
unsigned permissions(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(LocalAuthority, IsMadeOnceWithAPrivateKeyAndPhonesCanCheckItsFingerprint) {
  test::TempDir data;
  fs::path folder = data.path() / "tls";
  EXPECT_FALSE(existingAuthority(folder));

  ASSERT_TRUE(ensureServerCertificate(folder, {"studio", {}}));
  auto made = existingAuthority(folder);
  ASSERT_TRUE(made);
  EXPECT_EQ(permissions(folder / "local-ca.key"), 0600u);
  EXPECT_EQ(permissions(folder), 0700u);
  EXPECT_EQ(fileText(folder / "local-ca.crt"), made->certificatePem);
  EXPECT_EQ(made->name, "Tamso Server local CA (studio)");
  for (const auto& entry : fs::directory_iterator(folder)) {
    EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path();
  }

  // What openssl itself says of the certificate: its name, its fingerprint, a root for servers.
  auto subject = test::runTool({"openssl", "x509", "-in", (folder / "local-ca.crt").string(), "-noout", "-subject",
                                "-fingerprint", "-sha256", "-ext", "basicConstraints,keyUsage", "-enddate"});
  ASSERT_EQ(subject.exitCode, 0) << subject.output;
  EXPECT_NE(subject.output.find("CN = Tamso Server local CA (studio)"), std::string::npos) << subject.output;
  EXPECT_NE(subject.output.find("Fingerprint=" + made->fingerprint), std::string::npos) << subject.output;
  EXPECT_NE(subject.output.find("CA:TRUE, pathlen:0"), std::string::npos) << subject.output;
  EXPECT_NE(subject.output.find("Certificate Sign, CRL Sign"), std::string::npos) << subject.output;

  // The binary form phones download is the same certificate.
  std::ofstream(data.path() / "download.crt", std::ios::binary) << made->certificateDer;
  auto downloaded = test::runTool({"openssl", "x509", "-inform", "DER", "-in", (data.path() / "download.crt").string(),
                                   "-noout", "-fingerprint", "-sha256"});
  EXPECT_NE(downloaded.output.find("Fingerprint=" + made->fingerprint), std::string::npos) << downloaded.output;

  ASSERT_TRUE(ensureServerCertificate(folder, {"other-name", {"192.168.1.20"}}));
  auto again = existingAuthority(folder);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->certificatePem, made->certificatePem);
}

TEST(LocalAuthority, ServerCertificateIsTrustedForEveryNameOfThisMachineAndNoOther) {
  test::TempDir data;
  fs::path folder = data.path() / "tls";
  auto server = ensureServerCertificate(folder, kNames);
  ASSERT_TRUE(server) << server.error().text();
  auto authority = existingAuthority(folder);
  ASSERT_TRUE(authority);
  EXPECT_EQ(permissions(server->key), 0600u);

  auto verified = test::runTool({"openssl", "verify", "-x509_strict", "-purpose", "sslserver", "-CAfile",
                                 (folder / "local-ca.crt").string(), server->certificate.string()});
  EXPECT_EQ(verified.exitCode, 0) << verified.output;
  auto dates = test::runTool({"openssl", "x509", "-in", server->certificate.string(), "-noout", "-checkend",
                              std::to_string(825 * kDay), "-ext", "extendedKeyUsage"});
  EXPECT_EQ(dates.exitCode, 1) << "valid for more than 825 days: " << dates.output;
  // Apple's systems refuse a server certificate whose whole span, backdating included, is longer.
  std::unique_ptr<FILE, decltype(&fclose)> file(fopen(server->certificate.c_str(), "r"), &fclose);
  ASSERT_TRUE(file);
  std::unique_ptr<X509, decltype(&X509_free)> issued(PEM_read_X509(file.get(), nullptr, nullptr, nullptr), &X509_free);
  ASSERT_TRUE(issued);
  int days = 0;
  int seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(issued.get()), X509_get0_notAfter(issued.get())), 1);
  EXPECT_LE(days * kDay + seconds, 825 * kDay) << "valid from its start for at most 825 days";
  EXPECT_NE(dates.output.find("TLS Web Server Authentication"), std::string::npos) << dates.output;

  struct Case {
    std::string name;
    bool trusted;
  };
  for (const Case& check : std::vector<Case>{{"localhost", true},
                                             {"127.0.0.1", true},
                                             {"::1", true},
                                             {"192.168.1.20", true},
                                             {"10.0.0.7", true},
                                             {"studio.example", false},
                                             {"studio.local", true},
                                             {"192.168.1.21", false},
                                             {"other.local", false}}) {
    EXPECT_EQ(clientAccepts(*server, authority->certificatePem, check.name), check.trusted) << check.name;
  }
}

// Signs a certificate for `subjectNames` ("DNS:name", "IP:address" or "email:who@where",
// comma-separated) with the authority's own key, as a program that read the key could, and asks
// openssl whether a client that trusts the authority would accept it for `purpose`.
bool signedWithTheKeyIsTrusted(const fs::path& folder, const fs::path& work, const std::string& subjectNames,
                               const std::string& purpose) {
  std::string key = (work / "leaf.key").string();
  std::string request = (work / "leaf.csr").string();
  std::string certificate = (work / "leaf.crt").string();
  std::vector<std::vector<std::string>> steps{
      {"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key},
      {"openssl", "req", "-new", "-key", key, "-subj", "/O=Elsewhere", "-addext", "subjectAltName=" + subjectNames,
       "-out", request},
      {"openssl", "x509", "-req", "-in", request, "-CA", (folder / "local-ca.crt").string(), "-CAkey",
       (folder / "local-ca.key").string(), "-copy_extensions", "copyall", "-days", "30", "-out", certificate}};
  for (const auto& step : steps) {
    auto run = test::runTool(step);
    EXPECT_EQ(run.exitCode, 0) << run.output;
  }
  return test::runTool(
             {"openssl", "verify", "-purpose", purpose, "-CAfile", (folder / "local-ca.crt").string(), certificate})
             .exitCode == 0;
}

TEST(LocalAuthority, VouchesOnlyForLocalNamesEvenToWhoeverHoldsItsKey) {
  test::TempDir data;
  fs::path folder = data.path() / "tls";
  // A machine named like a public domain, on a network that gives out a public address: the
  // one this machine has when the authority is made.
  ASSERT_TRUE(ensureServerCertificate(folder, {"dev", {"192.168.1.20", "203.0.113.9"}}));

  struct Case {
    std::string names;
    std::string purpose;
    bool trusted;
  };
  for (const Case& check :
       std::vector<Case>{{"DNS:www.example.com", "sslserver", false},
                         {"DNS:localhost.example.com", "sslserver", false},
                         {"DNS:web.dev", "sslserver", false},
                         {"DNS:dev", "sslserver", false},
                         {"IP:8.8.8.8", "sslserver", false},
                         {"IP:203.0.113.10", "sslserver", false},
                         {"DNS:dev.local,DNS:localhost", "sslserver", true},
                         {"IP:10.1.2.3,IP:172.31.0.1,IP:192.168.200.1,IP:100.64.1.1", "sslserver", true},
                         {"IP:203.0.113.9,IP:127.0.0.1,IP:::1,IP:fe80::1", "sslserver", true},
                         {"DNS:printer.local,DNS:www.example.com", "sslserver", false},
                         {"DNS:printer.local,email:ceo@bank.example", "smimesign", false},
                         {"DNS:printer.local", "sslclient", false}}) {
    EXPECT_EQ(signedWithTheKeyIsTrusted(folder, data.path(), check.names, check.purpose), check.trusted)
        << check.names << " for " << check.purpose;
  }

  // A new public address cannot be vouched for; the rest still is, and a new host name's .local name.
  auto later = ensureServerCertificate(folder, {"renamed", {"192.168.1.20", "198.51.100.4"}});
  ASSERT_TRUE(later) << later.error().text();
  auto authority = existingAuthority(folder);
  ASSERT_TRUE(authority);
  auto verified =
      test::runTool({"openssl", "verify", "-CAfile", (folder / "local-ca.crt").string(), later->certificate.string()});
  EXPECT_EQ(verified.exitCode, 0) << verified.output;
  EXPECT_TRUE(clientAccepts(*later, authority->certificatePem, "renamed.local"));
  EXPECT_TRUE(clientAccepts(*later, authority->certificatePem, "192.168.1.20"));
  EXPECT_FALSE(clientAccepts(*later, authority->certificatePem, "198.51.100.4"));

  // An authority without limits, as an earlier build made, is not kept.
  auto unlimited = test::runTool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                  "-nodes", "-keyout", (folder / "local-ca.key").string(), "-out",
                                  (folder / "local-ca.crt").string(), "-subj", "/CN=Unlimited", "-days", "30"});
  ASSERT_EQ(unlimited.exitCode, 0) << unlimited.output;
  EXPECT_FALSE(existingAuthority(folder));
  ASSERT_TRUE(ensureServerCertificate(folder, kNames));
  ASSERT_TRUE(existingAuthority(folder));
  EXPECT_NE(existingAuthority(folder)->fingerprint, authority->fingerprint);
  EXPECT_NE(existingAuthority(folder)->name, "Unlimited");
}
#endif  // _WIN32

}  // namespace
}  // namespace tamso::tls
