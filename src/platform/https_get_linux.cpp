/*
 * Fetches one https document per call through a single libcurl handle. open() sets the options
 * that hold for every request; get() sets the headers, address, time limit and body buffer before
 * each transfer. curl_easy_perform() blocks while collectBody() gathers the body, and the status
 * and Location are read from the handle afterwards. Because calls share the handle, two of them
 * must not run at once.
 */
#include <curl/curl.h>

#include "platform/https_get.hpp"

namespace tamso {
namespace {

using Clock = std::chrono::steady_clock;
using Transfer = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

struct Collected {
  std::string body;
  std::size_t limit = 0;
  bool tooLarge = false;
};

// Stops the transfer as soon as the body passes the limit, so an endless answer costs nothing.
std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* target) {
  auto& collected = *static_cast<Collected*>(target);
  std::size_t bytes = size * count;
  // The body never grows past the limit, so this subtraction cannot wrap. With a limit of 10 and 8
  // bytes held, a piece of 2 fits and a piece of 3 is refused.
  if (bytes > collected.limit - collected.body.size()) {
    collected.tooLarge = true;
    return 0;
  }
  collected.body.append(data, bytes);
  return bytes;
}

// The static local runs the global set-up once, even when several threads open their first client
// together.
void initCurl() {
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)initialised;
}

// One libcurl handle for every request, so a redirect on the same host can reuse its connection.
class CurlClient final : public HttpsClient {
 public:
  explicit CurlClient(Transfer transfer) : transfer_(std::move(transfer)) {}

  Result<HttpsAnswer> get(const std::string& url, const std::vector<std::string>& headers, std::size_t bodyLimit,
                          Clock::time_point deadline) override {
    // Rounding up keeps a last 0.3 ms as 1 ms instead of cutting it to 0.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    // A limit of 0 would mean "no limit" to the library.
    if (left.count() <= 0) return fail("error.httpsTimeout");
    curl_slist* fields = nullptr;
    for (const std::string& header : headers) {
      curl_slist* longer = curl_slist_append(fields, header.c_str());
      // A failed append leaves the old list untouched and still owned here, so it is freed by
      // hand.
      if (longer == nullptr) {
        curl_slist_free_all(fields);
        return fail("error.httpsFailed", "no header list");
      }
      fields = longer;
    }
    HeaderList list(fields, curl_slist_free_all);
    CURL* easy = transfer_.get();
    Collected collected{.body = {}, .limit = bodyLimit};
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &collected);
    CURLcode code = curl_easy_perform(easy);
    // libcurl keeps the pointer, not a copy, and the list is freed on return.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    // Checked before the code, since a refused piece also makes libcurl report a write error.
    if (collected.tooLarge) return fail("error.httpsTooLarge");
    if (code == CURLE_OPERATION_TIMEDOUT) return fail("error.httpsTimeout");
    if (code != CURLE_OK) return fail("error.httpsFailed", curl_easy_strerror(code));
    HttpsAnswer answer;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    answer.status = static_cast<int>(status);
    curl_header* location = nullptr;
    if (curl_easy_header(easy, "Location", 0, CURLH_HEADER, -1, &location) == CURLHE_OK) {
      // The text belongs to the handle, so it is copied before the next transfer. Without the
      // field, location stays empty.
      answer.location = location->value;
    }
    answer.body = std::move(collected.body);
    return answer;
  }

 private:
  Transfer transfer_;
};

}  // namespace

Result<std::unique_ptr<HttpsClient>> HttpsClient::open(const std::string& caFile) {
  initCurl();
  Transfer transfer(curl_easy_init(), curl_easy_cleanup);
  if (!transfer) return fail("error.httpsSetup", "no transfer handle");
  CURL* easy = transfer.get();
  bool set = curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
             curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
             curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
             curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
             curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collectBody) == CURLE_OK &&
             (caFile.empty() || curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str()) == CURLE_OK);
  if (!set) return fail("error.httpsSetup", "transfer options refused");
  return std::make_unique<CurlClient>(std::move(transfer));
}

}  // namespace tamso
