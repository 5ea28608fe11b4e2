#pragma once

#include <string>
#include <string_view>

namespace tamso::http {

// The content type for a file name's extension: the built-in table first, then the types the
// system registers in /etc/mime.types; empty when neither knows it. Text types carry
// "charset=utf-8".
[[nodiscard]] std::string typeByExtension(std::string_view name);
// The content type of a file whose extension says nothing, from its first bytes (at most 512),
// after the WHATWG MIME sniffing rules for the types a website holds.
[[nodiscard]] std::string_view sniffContentType(std::string_view head);

}  // namespace tamso::http
