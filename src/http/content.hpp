#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <ctime>
#include <string_view>

#include "http/exchange.hpp"
#include "platform/unique_fd.hpp"

namespace tamso::http {

// An open regular file to be sent as a representation.
struct ContentFile {
  std::string_view name;  // gives the content type by its extension
  std::time_t modified = 0;
  const UniqueFd& file;
  uint64_t size = 0;
};

// Answers with the file as a content server does (RFC 9110): content type by extension or
// by sniffing, Last-Modified, the preconditions with 304/412, If-Range, single and multiple
// byte ranges (206) or 416, and no body for HEAD. Headers the caller set are kept, except that
// the server's own error answers drop Cache-Control.
asio::awaitable<void> serveContent(Exchange& exchange, const ContentFile& file);

// A plain-text error response: the status, the text and a line feed, as text/plain with
// "X-Content-Type-Options: nosniff" and no Content-Length carried over.
asio::awaitable<void> plainTextError(Exchange& exchange, Status status, std::string_view text);

}  // namespace tamso::http
