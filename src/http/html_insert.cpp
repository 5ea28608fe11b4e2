#include "http/html_insert.hpp"

#include "platform/text.hpp"

namespace tamso::http {
namespace {

constexpr std::string_view kBodyEnd = "</body";
// How much may follow a candidate end of the body before it is given up (the snippet then goes
// at the end): after the real one come a few closing tags, not the rest of a page.
constexpr size_t kHoldLimit = 64 * 1024;

// Where `what` last begins in `text` at or after `from`, in any letter case.
size_t findLastIgnoringCase(std::string_view text, std::string_view what, size_t from) {
  for (size_t at = text.size() >= what.size() ? text.size() - what.size() + 1 : 0; at-- > from;) {
    if (equalsIgnoringCase(text.substr(at, what.size()), what)) return at;
  }
  return std::string_view::npos;
}

}  // namespace

bool takesHtmlInsert(const ResponseHeader& header) {
  unsigned status = header.result_int();
  if (status < 200 || status == 204 || status == 206 || status == 304) return false;
  if (!header[Field::content_range].empty()) return false;
  std::string_view encoding = trimmed(header[Field::content_encoding]);
  if (!encoding.empty() && !equalsIgnoringCase(encoding, "identity")) return false;
  std::string_view type = trimmed(header[Field::content_type]);
  return equalsIgnoringCase(trimmed(type.substr(0, type.find(';'))), "text/html");
}

void HtmlInsert::feed(std::string_view piece, std::string& out) {
  if (inserted_) {
    out += piece;
    return;
  }
  held_ += piece;
  // The last end of the body so far; one that a later one follows was in a script's text or a
  // comment, where the snippet would break the page or never run.
  size_t end = findLastIgnoringCase(held_, kBodyEnd, holding_ ? 1 : 0);
  if (end != std::string_view::npos) {
    out.append(held_, 0, end);
    held_.erase(0, end);
    holding_ = true;
  }
  if (holding_ && held_.size() <= kHoldLimit) return;
  holding_ = false;
  // Only a tail shorter than the tag may be its beginning.
  size_t keep = std::min(held_.size(), kBodyEnd.size() - 1);
  out.append(held_, 0, held_.size() - keep);
  held_.erase(0, held_.size() - keep);
}

void HtmlInsert::finish(std::string& out) {
  if (!inserted_ && holding_) out += snippet_;
  out += held_;
  if (!inserted_ && !holding_) out += snippet_;
  held_.clear();
  inserted_ = true;
}

}  // namespace tamso::http
