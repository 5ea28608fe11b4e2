/*
 * Serves a local authority's certificate and a page of steps for installing it. Offering an
 * authority renders the embedded HTML template once per language, then publishes pages,
 * certificate and fingerprint together as a single object. Each request loads that object once and
 * answers from it, or passes to the next handler when nothing is on offer or the path is neither
 * of the two reserved ones. The page goes out with a security policy whose style digest is
 * computed from the same template.
 */
#include "preview/ca_page.hpp"

#include <openssl/sha.h>

#include <array>
#include <span>

#include "http/content.hpp"
#include "http/exchange.hpp"
#include "locale/localizer.hpp"
#include "platform/embedded.hpp"
#include "preview/network_urls.hpp"

namespace tamso {

std::span<const EmbeddedFile> embeddedCaPage();

namespace {

using http::Field;
using http::Status;

// The embedded span must not be empty, since its first file is taken without a check.
std::string_view pageTemplate() { return embeddedCaPage().front().data; }

// Nothing on the page runs or loads: its one style sheet is allowed by its digest, the drawings
// are inline, and it cannot be framed.
const std::string& securityPolicy() {
  // Built on the first call and kept, so the digest is computed once per run.
  static const std::string policy = [] {
    std::string_view page = pageTemplate();
    // The digest must cover exactly the bytes between the tags, because a browser hashes the
    // element's content, whitespace included. It is taken from the unrendered template, so a
    // "{{name}}" inside the style would change the sent bytes and the browser would refuse the
    // style. The tag must be a bare "<style>" to be found.
    size_t start = page.find("<style>") + std::string_view("<style>").size();
    std::string_view style = page.substr(start, page.find("</style>") - start);
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(style.data()), style.size(), digest.data());
    std::string policy = "default-src 'none'; style-src 'sha256-";
    appendBase64(policy, std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    return policy + "'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  }();
  return policy;
}

// Works in one pass over the input, so the "&" of an entity it adds is not escaped again: "a<b"
// becomes "a&lt;b". Single quotes stay as they are, so the result fits text and double-quoted
// attributes.
std::string escapeHtml(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

// The template with each "{{name}}" filled in: the language, the fingerprint, or the catalog
// text of that key, in which "{authority}" stands for the name the phone lists the authority by.
std::string renderPage(const Localizer& texts, const tls::Authority& authority) {
  std::string_view page = pageTemplate();
  std::string out;
  size_t at = 0;
  // `at` marks the end of what has been copied or replaced. In "Hi {{lang}}!", `open` is 3 and
  // `close` 9, so "Hi " is copied, "lang" is looked up and `at` becomes 11, leaving "!" for the
  // end. Each "{{" in the template needs its "}}".
  for (size_t open = page.find("{{"); open != std::string_view::npos; open = page.find("{{", at)) {
    size_t close = page.find("}}", open);
    std::string_view name = page.substr(open + 2, close - open - 2);
    out += page.substr(at, open - at);
    if (name == "lang") {
      out += texts.current();
    } else if (name == "fingerprint") {
      // Lines break only between the pairs, never inside one.
      std::string pairs = authority.fingerprint;
      // "AB:CD" becomes "AB:<wbr>CD". The search resumes after the colon just handled, and the
      // inserted tag holds no colon, so the loop ends.
      for (size_t colon = pairs.find(':'); colon != std::string::npos; colon = pairs.find(':', colon + 1)) {
        pairs.insert(colon + 1, "<wbr>");
      }
      out += pairs;
    } else {
      std::string text = escapeHtml(texts.text(name));
      constexpr std::string_view kAuthority = "{authority}";
      // Catalog text and authority name are escaped separately, each once; escaping leaves braces
      // alone, so the slot is still found. The first slot alone is filled.
      if (size_t slot = text.find(kAuthority); slot != std::string::npos) {
        text.replace(slot, kAuthority.size(), escapeHtml(authority.name));
      }
      out += text;
    }
    at = close + 2;
  }
  out += page.substr(at);
  return out;
}

}  // namespace

// Filled completely before it is published, so a reader never pairs one authority's fingerprint
// with another's certificate. `pages` follows the order of `kLanguageTags`.
struct CaPage::Offer {
  std::string fingerprint;
  std::string certificate;  // DER, which both Android and iOS install
  std::array<std::string, kLanguageTags.size()> pages;
};

std::string caPageURL(std::string_view url) {
  size_t scheme = url.find("://");
  size_t path = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  return std::string(url.substr(0, path)) + std::string(kCaPagePath);
}

void CaPage::offer(const tls::Authority& authority) {
  auto made = std::make_shared<Offer>();
  made->fingerprint = authority.fingerprint;
  made->certificate = authority.certificateDer;
  Localizer texts(catalogs_);
  for (size_t index = 0; index < kLanguageTags.size(); ++index) {
    texts.set(kLanguageTags[index]);
    made->pages[index] = renderPage(texts, authority);
  }
  offer_.store(std::move(made));
}

void CaPage::withdraw() { offer_.store(nullptr); }

std::string CaPage::fingerprint() const {
  auto offered = offer_.load();
  return offered ? offered->fingerprint : std::string();
}

// The offer is loaded once and held in the coroutine for the length of the send, so a change of
// offer meanwhile does not mix two authorities in one answer. Paths must match exactly; the method
// is checked only after that, so a POST to another path still reaches `next_`.
boost::asio::awaitable<void> CaPage::serve(http::Exchange& exchange) {
  auto offered = offer_.load();
  const auto& target = exchange.target();
  const bool page = target && target->path == kCaPagePath;
  const bool certificate = target && target->path == kCaCertificatePath;
  if (!offered || !(page || certificate)) co_return co_await next_.serve(exchange);

  auto& response = exchange.response();
  response.set(Field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  if (exchange.method() != "GET" && !exchange.isHead()) {
    response.set(Field::allow, "GET, HEAD");
    co_return co_await http::plainTextError(exchange, Status::method_not_allowed, "Method not allowed");
  }
  if (certificate) {
    response.set(Field::content_type, "application/x-x509-ca-cert");
    // Saved as a file, which Android's Settings then install from.
    response.set(Field::content_disposition, R"(attachment; filename="tamso-local-ca.crt")");
    co_await exchange.send(offered->certificate);
    co_return;
  }
  std::string_view language = preferredLanguage(exchange.request()[Field::accept_language]);
  response.set(Field::content_type, "text/html; charset=utf-8");
  response.set(Field::content_language, language);
  // The same address answers in different languages, so a cache must tell them apart by this
  // field.
  response.set(Field::vary, "Accept-Language");
  response.set("Content-Security-Policy", securityPolicy());
  response.set("Referrer-Policy", "no-referrer");
  co_await exchange.send(offered->pages[static_cast<size_t>(languageIndex(language))]);
}

}  // namespace tamso
