#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace tamso::http {

// "Sun, 06 Nov 1994 08:49:37 GMT"
[[nodiscard]] std::string formatHttpDate(std::time_t time);
// Accepts the three forms of RFC 9110, 5.6.7: IMF-fixdate, RFC 850 and asctime.
[[nodiscard]] std::optional<std::time_t> parseHttpDate(std::string_view text);

}  // namespace tamso::http
