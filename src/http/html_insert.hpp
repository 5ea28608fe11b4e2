#pragma once

#include <string>
#include <string_view>

#include "http/exchange.hpp"

namespace tamso::http {

// Whether an answer with this header may have a snippet put into its body: HTML, sent whole and
// as it is. A compressed body cannot be edited without decoding it, a range is a slice of
// another representation, and a status without a body has nothing to edit.
[[nodiscard]] bool takesHtmlInsert(const ResponseHeader& header);

// Puts a snippet into an HTML body before its last "</body" (in any letter case), or at its end
// when there is none, as the body passes in pieces: what follows the latest "</body" is held
// back (up to 64 KiB) in case another comes, and otherwise only the few bytes that may begin
// that tag. The body grows by exactly the snippet's length.
class HtmlInsert {
 public:
  explicit HtmlInsert(std::string_view snippet) : snippet_(snippet) {}

  // Appends to `out` what may go out now of `piece`.
  void feed(std::string_view piece, std::string& out);
  // Appends the rest: what was held back, with the snippet at the end if no tag came.
  void finish(std::string& out);

 private:
  std::string_view snippet_;
  std::string held_;
  bool holding_ = false;  // `held_` begins with the latest "</body"
  bool inserted_ = false;
};

}  // namespace tamso::http
