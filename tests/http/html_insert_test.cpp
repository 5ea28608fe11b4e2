#include "http/html_insert.hpp"

#include <gtest/gtest.h>

namespace tamso::http {
namespace {

// Every way of cutting the page into pieces gives the same result.
// The last end of the body, as an earlier one may be text in a script or a comment.
TEST(HtmlInsert, PutsTheSnippetBeforeTheLastBodyEndHoweverThePageIsCut) {
  const std::pair<std::string, std::string> cases[] = {
      {"<html><body><p>x</p></body></html>", "<html><body><p>x</p>[S]</body></html>"},
      {"<BODY>x</BODY >", "<BODY>x[S]</BODY >"},
      {"<p>no body end", "<p>no body end[S]"},
      {"", "[S]"},
      {"a</bod", "a</bod[S]"},
      {"</body></body>", "</body>[S]</body>"},
      {R"(<script>t="</body>"</script><body>x</body>)", R"(<script>t="</body>"</script><body>x[S]</body>)"},
      {"<!-- </body> --><body>x</BODY></html>", "<!-- </body> --><body>x[S]</BODY></html>"},
      {"x</body>tail", "x[S]</body>tail"},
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

// A "</body" followed by more than a page's closing tags is given up; the snippet goes at the end.
TEST(HtmlInsert, GivesUpAnEndOfBodyThatMuchFollows) {
  const std::string page = "<script>'</body>'</script>" + std::string(70 * 1024, 'x');
  HtmlInsert insert("[S]");
  std::string out;
  for (size_t at = 0; at < page.size(); at += 4096) insert.feed(std::string_view(page).substr(at, 4096), out);
  insert.finish(out);
  EXPECT_EQ(out, page + "[S]");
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
