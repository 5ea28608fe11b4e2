/*
 * Answers a request from an open file: the preconditions are tested first, then the content type
 * is settled, and last the file goes out whole, with a snippet inserted, or as one or several byte
 * ranges. The helpers share nothing but the exchange, whose response header each step fills in or
 * corrects. Status and header fields must therefore be final before the first send, and after a
 * failed send the code just returns.
 */
#include "http/content.hpp"

#include <openssl/rand.h>

#include <array>
#include <string>
#include <vector>

#include "http/byte_ranges.hpp"
#include "http/html_insert.hpp"
#include "http/http_date.hpp"
#include "http/media_types.hpp"
#include "platform/files.hpp"
#include "platform/hex.hpp"

namespace tamso::http {
namespace {

// Files up to this size are read and sent with their header in one write; larger ones go
// out through sendfile without passing through user space.
constexpr uint64_t kInlineLimit = 16 * 1024;

// The result of one conditional header. kNone means it has no say, because it is absent or, for
// the date preconditions, cannot be judged; callers then go on as if it had not been sent.
enum class Condition { kNone, kTrue, kFalse };

std::string_view header(const Exchange& exchange, Field field) { return exchange.request()[field]; }

bool isGetOrHead(const Exchange& exchange) {
  auto method = exchange.request().method();
  return method == beast::http::verb::get || method == beast::http::verb::head;
}

// We send no entity tag, so only "*" can match (RFC 9110, 13.1.1).
Condition ifMatch(std::string_view value) {
  if (value.empty()) return Condition::kNone;
  // Walks the comma-separated list. For `"a", *` the first item fails, the second loses its
  // leading space and matches. A trailing comma puts `at` at the end, which stops the loop.
  for (size_t at = 0; at < value.size();) {
    size_t comma = value.find(',', at);
    std::string_view item = value.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item == "*") return Condition::kTrue;
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  return Condition::kFalse;
}

// True when the representation was not modified after the date in `value`.
Condition notModifiedSince(std::string_view value, std::time_t modified) {
  // Serves two headers with opposite use: kTrue lets a request with If-Unmodified-Since proceed,
  // but turns one with If-Modified-Since into a 304.
  if (value.empty() || modified <= 0) return Condition::kNone;
  auto date = parseHttpDate(value);
  if (!date) return Condition::kNone;
  // Equality counts as unmodified, so a client that sends back the Last-Modified it was given gets
  // kTrue.
  return modified <= *date ? Condition::kTrue : Condition::kFalse;
}

// Stricter than notModifiedSince: the date must equal the file's exactly, and a date that cannot
// be parsed gives kFalse, not kNone. In doubt the client gets the whole file, as a range joined to
// its older copy could mix two versions.
Condition ifRange(std::string_view value, std::time_t modified) {
  if (value.empty()) return Condition::kNone;
  if (value.starts_with('"') || value.starts_with("W/")) return Condition::kFalse;  // no entity tag here
  if (modified <= 0) return Condition::kFalse;
  auto date = parseHttpDate(value);
  return date && *date == modified ? Condition::kTrue : Condition::kFalse;
}

// A 304 has no body, so the fields that describe one are dropped; Last-Modified and whatever else
// the caller set stay.
asio::awaitable<void> notModified(Exchange& exchange) {
  auto& response = exchange.response();
  response.erase(Field::content_type);
  response.erase(Field::content_length);
  response.erase(Field::content_encoding);
  response.result(Status::not_modified);
  co_await exchange.send({});
}

asio::awaitable<void> preconditionFailed(Exchange& exchange) {
  exchange.response().result(Status::precondition_failed);
  co_await exchange.send({});
}

std::string randomBoundary() {
  unsigned char bytes[30];
  RAND_bytes(bytes, sizeof bytes);
  return hexText(bytes);
}

// The last position is inclusive, hence the minus one: start 0 and length 500 of 1234 bytes give
// "bytes 0-499/1234". The length must be at least 1, or the subtraction goes wrong.
std::string contentRange(const ByteRange& range, uint64_t size) {
  return "bytes " + std::to_string(range.start) + "-" + std::to_string(range.start + range.length - 1) + "/" +
         std::to_string(size);
}

asio::awaitable<void> sendWhole(Exchange& exchange, const ContentFile& file) {
  setContentLength(exchange.response(), file.size);
  if (file.size <= kInlineLimit && !exchange.isHead()) {
    std::string body(file.size, '\0');
    auto got = readAt(file.file, body, 0);
    // After a failed or short read the string still holds zero bytes, so it is not sent; control
    // falls through to the sendfile path, with no header sent yet.
    if (got && *got == file.size) {
      co_await exchange.send(body);
      co_return;
    }
  }
  bool sent = co_await exchange.sendHeader();
  if (!sent) co_return;
  co_await exchange.sendFile(file.file, 0, file.size);
}

// Pages larger than this are sent as they are: nobody writes such a page by hand.
constexpr uint64_t kInsertLimit = 16 * 1024 * 1024;

// A page with the exchange's snippet put in, sent whole: a range of it would be a range of
// another representation than the file's, so Range is ignored (RFC 9110, 14.2 lets a server).
asio::awaitable<void> sendWithInsert(Exchange& exchange, const ContentFile& file) {
  auto& response = exchange.response();
  response.erase(Field::accept_ranges);
  std::string_view snippet = exchange.htmlInsert();
  // Set before the page is read, so that HEAD gets the same length as GET without reading the
  // file. The sum is right only if `feed` and `finish` together put the snippet in exactly once.
  setContentLength(response, file.size + snippet.size());
  if (exchange.isHead()) {
    co_await exchange.sendHeader();
    co_return;
  }
  std::string page(file.size, '\0');
  auto got = readAt(file.file, page, 0);
  // No header has gone out yet, so the answer can still become a 500; plainTextError drops the
  // length set above.
  if (!got || *got != file.size) {
    co_return co_await plainTextError(exchange, Status::internal_server_error, "file changed while it was read");
  }
  HtmlInsert insert(snippet);
  std::string body;
  body.reserve(page.size() + snippet.size());
  insert.feed(page, body);
  insert.finish(body);
  co_await exchange.send(body);
}

asio::awaitable<void> sendMultipart(Exchange& exchange, const ContentFile& file, const std::vector<ByteRange>& ranges,
                                    std::string_view type) {
  std::string boundary = randomBoundary();
  std::vector<std::string> partHeads;
  uint64_t length = 0;
  // All part heads are built before anything is sent, because Content-Length has to count them.
  for (const auto& range : ranges) {
    // The line break before a later delimiter ends the previous part's bytes; the first part has
    // none before it.
    std::string head = (partHeads.empty() ? "--" : "\r\n--") + boundary +
                       "\r\nContent-Range: " + contentRange(range, file.size) + "\r\n";
    if (!type.empty()) head += "Content-Type: " + std::string(type) + "\r\n";
    head += "\r\n";
    // With a 60-character boundary, no type and a file of 1234 bytes, ranges 0-9 and 20-39 have
    // heads of 97 and 101 bytes: 107 + 121, plus 68 for the tail, makes 296.
    length += head.size() + range.length;
    partHeads.push_back(std::move(head));
  }
  std::string tail = "\r\n--" + boundary + "--\r\n";
  length += tail.size();
  auto& response = exchange.response();
  response.result(Status::partial_content);
  // Replaces the file's own type, which moves into the part heads; `type` must therefore not point
  // into the response header.
  response.set(Field::content_type, "multipart/byteranges; boundary=" + boundary);
  setContentLength(response, length);
  bool sent = co_await exchange.sendHeader();
  if (!sent) co_return;
  for (size_t index = 0; index < ranges.size(); ++index) {
    sent = co_await exchange.write(asio::buffer(partHeads[index]));
    if (!sent) co_return;
    sent = co_await exchange.sendFile(file.file, ranges[index].start, ranges[index].length);
    if (!sent) co_return;
  }
  co_await exchange.write(asio::buffer(tail));
}

}  // namespace

asio::awaitable<void> plainTextError(Exchange& exchange, Status status, std::string_view text) {
  auto& response = exchange.response();
  response.result(status);
  response.set(Field::content_type, "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  response.erase(Field::content_length);
  // The copy lives in the coroutine's frame, so it stays valid while the send is suspended.
  std::string body(text);
  body += '\n';
  co_await exchange.send(body);
}

asio::awaitable<void> serveContent(Exchange& exchange, const ContentFile& file) {
  auto& response = exchange.response();
  if (file.modified > 0) response.set(Field::last_modified, formatHttpDate(file.modified));

  // RFC 9110, 13.2.2: evaluate the preconditions in this order.
  Condition match = ifMatch(header(exchange, Field::if_match));
  // If-Unmodified-Since counts only when If-Match is absent.
  if (match == Condition::kNone) match = notModifiedSince(header(exchange, Field::if_unmodified_since), file.modified);
  if (match == Condition::kFalse) co_return co_await preconditionFailed(exchange);
  // If-None-Match, once present, rules out If-Modified-Since even when it does not match, since
  // the date is tested only in the else branch.
  if (std::string_view noneMatch = header(exchange, Field::if_none_match); !noneMatch.empty()) {
    // Without an entity tag only "*" matches, and it does since the file exists.
    if (ifMatch(noneMatch) == Condition::kTrue) {
      if (isGetOrHead(exchange)) co_return co_await notModified(exchange);
      co_return co_await preconditionFailed(exchange);
    }
  } else if (isGetOrHead(exchange) &&
             notModifiedSince(header(exchange, Field::if_modified_since), file.modified) == Condition::kTrue) {
    co_return co_await notModified(exchange);
  }

  std::string_view rangeHeader = header(exchange, Field::range);
  if (!isGetOrHead(exchange) ||
      (!rangeHeader.empty() && ifRange(header(exchange, Field::if_range), file.modified) == Condition::kFalse)) {
    // Dropping the header makes the request one for the whole file.
    rangeHeader = {};
  }

  // A copy, because sendMultipart overwrites this field while it still needs the file's type.
  std::string type(response[Field::content_type]);
  if (type.empty()) {
    // The caller's type wins, then the extension; only when both are empty are the first 512 bytes
    // examined, or none if the read fails.
    type = typeByExtension(file.name);
    if (type.empty()) {
      std::array<char, 512> head;
      auto got = readAt(file.file, head, 0);
      type = sniffContentType(std::string_view(head.data(), got ? *got : 0));
    }
    response.set(Field::content_type, type);
  }
  // Has to come after the type is set, since takesHtmlInsert judges the response header, and
  // before the range is parsed, since an altered page goes out whole.
  if (!exchange.htmlInsert().empty() && file.size <= kInsertLimit && isGetOrHead(exchange) &&
      takesHtmlInsert(response)) {
    co_return co_await sendWithInsert(exchange, file);
  }
  response.set(Field::accept_ranges, "bytes");

  RangeRequest ranges = parseRange(rangeHeader, file.size);
  switch (ranges.outcome) {
    case RangeOutcome::kWhole:
      co_return co_await sendWhole(exchange, file);
    case RangeOutcome::kUnsatisfiable:
      // These fields describe the file, not the error text that is sent in its place.
      response.erase(Field::cache_control);
      response.erase(Field::last_modified);
      response.set(Field::content_range, "bytes */" + std::to_string(file.size));
      co_return co_await plainTextError(exchange, Status::range_not_satisfiable, "invalid range: failed to overlap");
    case RangeOutcome::kPartial:
      break;
  }
  if (ranges.ranges.size() > 1) co_return co_await sendMultipart(exchange, file, ranges.ranges, type);
  // Relies on kPartial coming with at least one range; `front` on an empty vector is undefined.
  const ByteRange& range = ranges.ranges.front();
  response.result(Status::partial_content);
  response.set(Field::content_range, contentRange(range, file.size));
  // Counts the bytes of the range, not of the file, and must match what sendFile is given below.
  setContentLength(response, range.length);
  bool sent = co_await exchange.sendHeader();
  if (!sent) co_return;
  co_await exchange.sendFile(file.file, range.start, range.length);
}

}  // namespace tamso::http
