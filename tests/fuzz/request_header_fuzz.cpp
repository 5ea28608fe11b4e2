// Raw request bytes through the request parser: malformed or oversized headers end in an error,
// never an exception or a crash.
#include <boost/beast/http/error.hpp>

#include "http/request_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tamso::http::RequestParser parser;
  parser.header_limit(4096);
  parser.body_limit(boost::none);
  char body[64];
  parser.lend(body, sizeof body);
  boost::beast::error_code error;
  size_t offset = 0;
  while (offset < size && !parser.is_done()) {
    size_t used = parser.put(boost::asio::buffer(data + offset, size - offset), error);
    if (error == boost::beast::http::error::need_buffer && parser.left() == 0) {
      parser.lend(body, sizeof body);
      error = {};
    }
    if (error || used == 0) break;
    offset += used;
  }
  return 0;
}
