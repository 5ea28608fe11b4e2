#include "http/html_insert.hpp"

#include <gtest/gtest.h>

namespace tamso::http {
namespace {

// Every way of cutting the page into pieces gives the same result.
TEST(HtmlInsert, PutsTheSnippetBeforeTheFirstBodyEndHoweverThePageIsCut) {
  const std::pair<std::string, std::string> cases[] = {
      {"<html><body><p>x</p></body></html>", "<html><body><p>x</p>[S]</body></html>"},
      {"<BODY>x</BODY >", "<BODY>x[S]</BODY >"},
      {"<p>no body end", "<p>no body end[S]"},
      {"", "[S]"},
      {"a</bod", "a</bod[S]"},
      {"</body></body>", "[S]</body></body>"},
  };
  for (const auto& [page, expected] : cases) {
    for (size_t pieceSize : {1, 2, 3, 5, 7, 1000}) {
      HtmlInsert insert("[S]");
      std::string out;
      for (size_t at = 0; at < page.size(); at += pieceSize)
        insert.feed(std::string_view(page).substr(at, pieceSize), out);
      insert.finish(out);
      EXPECT_EQ(out, expected) << page << " in pieces of " << pieceSize;
    }
  }
}

TEST(HtmlInsert, OnlyWholeUncompressedHtmlAnswersTakeIt) {
  const struct {
    unsigned status;
    const char* type;
    const char* encoding;
    const char* range;
    bool takes;
  } cases[] = {
      {200, "text/html; charset=utf-8", "", "", true},
      {404, "TEXT/HTML", "", "", true},
      {200, "text/html", "identity", "", true},
      {200, "text/html", "gzip", "", false},
      {200, "text/html", "br", "", false},
      {206, "text/html", "", "bytes 0-9/100", false},
      {200, "text/html", "", "bytes 0-9/100", false},
      {304, "text/html", "", "", false},
      {204, "text/html", "", "", false},
      {200, "text/css", "", "", false},
      {200, "application/xhtml+xml", "", "", false},
      {200, "", "", "", false},
  };
  for (const auto& c : cases) {
    ResponseHeader header;
    header.result(c.status);
    if (*c.type) header.set(Field::content_type, c.type);
    if (*c.encoding) header.set(Field::content_encoding, c.encoding);
    if (*c.range) header.set(Field::content_range, c.range);
    EXPECT_EQ(takesHtmlInsert(header), c.takes) << c.status << " " << c.type << " " << c.encoding << " " << c.range;
  }
}

}  // namespace
}  // namespace tamso::http
