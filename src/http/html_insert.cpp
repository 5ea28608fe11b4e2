#include "http/html_insert.hpp"

#include "platform/text.hpp"

namespace tamso::http {
namespace {

constexpr std::string_view kBodyEnd = "</body";

size_t findIgnoringCase(std::string_view text, std::string_view what) {
  for (size_t at = 0; at + what.size() <= text.size(); ++at) {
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
  size_t end = findIgnoringCase(held_, kBodyEnd);
  if (end != std::string_view::npos) {
    out.append(held_, 0, end).append(snippet_).append(held_, end);
    held_.clear();
    inserted_ = true;
    return;
  }
  // Only a tail shorter than the tag may be its beginning.
  size_t keep = std::min(held_.size(), kBodyEnd.size() - 1);
  out.append(held_, 0, held_.size() - keep);
  held_.erase(0, held_.size() - keep);
}

void HtmlInsert::finish(std::string& out) {
  out += held_;
  held_.clear();
  if (!inserted_) out += snippet_;
  inserted_ = true;
}

}  // namespace tamso::http
