/*
 * Fetches one https document per call through WinHTTP, with blocking calls. open() creates the
 * session that a client keeps; each get() splits the address, opens a connection and a request
 * handle under that session, sends, waits for the answer's headers and then reads the body in
 * pieces. The time left is worked out again before sending and before each read. A failing step
 * returns at once, and the handles opened so far close themselves.
 */
#include "platform/windows_api.hpp"

#include <winhttp.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "platform/https_get.hpp"

namespace tamso {
namespace {

using Clock = std::chrono::steady_clock;

// HINTERNET is a plain pointer, so unique_ptr can own it as void; the closer is not called for a
// null handle.
struct InternetCloser {
  void operator()(HINTERNET handle) const { ::WinHttpCloseHandle(handle); }
};
using Internet = std::unique_ptr<void, InternetCloser>;

// Call this directly after the step that failed: another system call in between could replace the
// thread's last error, and with it the choice between a timeout and a general failure.
std::unexpected<Error> failed(std::string_view step) {
  const DWORD code = ::GetLastError();
  if (code == ERROR_WINHTTP_TIMEOUT) return fail("error.httpsTimeout");
  return fail("error.httpsFailed", std::string(step) + ": WinHTTP error " + std::to_string(code));
}

// What is left of the time until `deadline`, as WinHTTP's limits count it; none when it has passed.
std::optional<int> millisecondsLeft(Clock::time_point deadline) {
  // Rounds up, so 0.2 ms left still counts as 1. A result of 0 must not get through, because
  // WinHTTP takes a limit of 0 as no limit at all.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return std::nullopt;
  // A far deadline is capped at 2147483647 ms, about 24 days, where the cast would otherwise
  // overflow.
  return static_cast<int>(std::min<int64_t>(left, std::numeric_limits<int>::max()));
}

// Each step of WinHTTP has a limit of its own; giving each the time that is left keeps the whole
// request within the deadline.
bool limitTo(HINTERNET request, int left) { return ::WinHttpSetTimeouts(request, left, left, left, left) != FALSE; }

struct Address {
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring pathAndQuery;
};

// Only https addresses, the only scheme WinHTTP is then asked to speak.
Result<Address> httpsAddress(const std::string& url) {
  std::wstring wide = wideText(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // A length of -1 with a null pointer asks for a pointer into the given text instead of a copy.
  // The parts therefore live only as long as `wide` and are not null-terminated, which is why they
  // are copied below with their lengths.
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (::WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts) == FALSE) {
    return fail("error.httpsFailed", "invalid address");
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTPS) return fail("error.httpsFailed", "not an https address");
  Address address{
      .host = std::wstring(parts.lpszHostName, parts.dwHostNameLength), .port = parts.nPort, .pathAndQuery = {}};
  address.pathAndQuery.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  address.pathAndQuery.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  // The fragment is the client's own; it is never sent.
  address.pathAndQuery = address.pathAndQuery.substr(0, address.pathAndQuery.find(L'#'));
  if (address.pathAndQuery.empty()) address.pathAndQuery = L"/";
  return address;
}

std::wstring headerText(const std::vector<std::string>& headers) {
  std::wstring text;
  // WinHTTP takes all extra fields as one text with CR LF between them. No headers give an empty
  // text, which get() passes on as none.
  for (const std::string& header : headers) text += wideText(header) + L"\r\n";
  return text;
}

std::string locationOf(HINTERNET request) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                        WINHTTP_NO_HEADER_INDEX);
  // The first call has no buffer and is expected to fail, reporting the size needed. Any other
  // error, such as an answer without the field, means there is no location.
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  std::wstring location(size / sizeof(wchar_t), L'\0');
  if (::WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, location.data(), &size,
                            WINHTTP_NO_HEADER_INDEX) == FALSE) {
    return {};
  }
  // Sizes are in bytes, and only the first one counts the terminating null. For "/next" the first
  // call asks for 12 bytes, so 6 characters, and the second reports 10, which trims the text to 5.
  location.resize(size / sizeof(wchar_t));
  return narrowText(location);
}

// A WinHTTP session: it keeps connections to a host for the next request by itself.
class WinHttpClient final : public HttpsClient {
 public:
  explicit WinHttpClient(Internet session) : session_(std::move(session)) {}

  Result<HttpsAnswer> get(const std::string& url, const std::vector<std::string>& headers, std::size_t bodyLimit,
                          Clock::time_point deadline) override {
    auto address = httpsAddress(url);
    if (!address) return std::unexpected(address.error());
    // Declared before the request, so the request handle is closed first and its parent connection
    // after it. No traffic happens yet; this only names the host and port.
    Internet connection(::WinHttpConnect(session_.get(), address->host.c_str(), address->port, 0));
    if (!connection) return failed("WinHttpConnect");
    Internet request(::WinHttpOpenRequest(connection.get(), L"GET", address->pathAndQuery.c_str(), nullptr,
                                          WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
    if (!request) return failed("WinHttpOpenRequest");
    // Redirects are the caller's to judge, never followed here.
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    if (::WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never) == FALSE) {
      return failed("WinHttpSetOption");
    }
    // Taken after the local set-up, just before the first step that waits on the network.
    auto left = millisecondsLeft(deadline);
    if (!left) return fail("error.httpsTimeout");
    if (!limitTo(request.get(), *left)) return failed("WinHttpSetTimeouts");
    std::wstring fields = headerText(headers);
    if (::WinHttpSendRequest(request.get(), fields.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : fields.c_str(),
                             static_cast<DWORD>(fields.size()), WINHTTP_NO_REQUEST_DATA, 0, 0, 0) == FALSE) {
      return failed("WinHttpSendRequest");
    }
    if (::WinHttpReceiveResponse(request.get(), nullptr) == FALSE) return failed("WinHttpReceiveResponse");
    HttpsAnswer answer;
    DWORD status = 0;
    DWORD size = sizeof status;
    // The number flag makes WinHTTP write the status as a DWORD rather than as text.
    if (::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                              WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX) == FALSE) {
      return failed("WinHttpQueryHeaders");
    }
    answer.status = static_cast<int>(status);
    answer.location = locationOf(request.get());
    auto body = readBody(request.get(), bodyLimit, deadline);
    if (!body) return std::unexpected(body.error());
    answer.body = std::move(*body);
    return answer;
  }

 private:
  // Stops as soon as the body passes the limit, so an endless answer costs nothing.
  static Result<std::string> readBody(HINTERNET request, std::size_t limit, Clock::time_point deadline) {
    std::string body;
    std::array<char, 16384> piece{};
    while (true) {
      auto left = millisecondsLeft(deadline);
      if (!left) return fail("error.httpsTimeout");
      // Renewed before each read, so a server that sends a few bytes at a time cannot win the full
      // limit again with every piece.
      if (::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &*left, sizeof *left) == FALSE) {
        return failed("WinHttpSetOption");
      }
      DWORD got = 0;
      if (::WinHttpReadData(request, piece.data(), static_cast<DWORD>(piece.size()), &got) == FALSE) {
        return failed("WinHttpReadData");
      }
      // A successful read of zero bytes marks the end of the body.
      if (got == 0) return body;
      // The body never exceeds the limit, so the subtraction cannot wrap. With a limit of 20000
      // and 16384 bytes held, 3616 more are accepted and 3617 are not.
      if (got > limit - body.size()) return fail("error.httpsTooLarge");
      body.append(piece.data(), got);
    }
  }

  Internet session_;
};

}  // namespace

Result<std::unique_ptr<HttpsClient>> HttpsClient::open(const std::string& caFile) {
  // Refused rather than ignored, so a caller never believes its own authorities are in force.
  if (!caFile.empty()) return fail("error.httpsSetup", "WinHTTP trusts the system's store only");
  // The last argument, 0, leaves the session synchronous; get() depends on each call returning
  // only when its step is done.
  Internet session(::WinHttpOpen(L"Tamso Server", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return failed("WinHttpOpen");
  return std::make_unique<WinHttpClient>(std::move(session));
}

}  // namespace tamso
