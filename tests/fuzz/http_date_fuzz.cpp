// Conditional-request dates: any text parses or not without harm, and a parsed date survives a
// round trip through the form we send.
#include <cstdlib>
#include <string_view>

#include "http/http_date.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = tamso::http::parseHttpDate(text);
  if (parsed && *parsed >= 0 && *parsed < 253402300800) {  // years 1970 to 9999
    auto again = tamso::http::parseHttpDate(tamso::http::formatHttpDate(*parsed));
    if (again != parsed) std::abort();
  }
  return 0;
}
