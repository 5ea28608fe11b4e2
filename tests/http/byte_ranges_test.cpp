/*
 * Checks by example how a Range header becomes a list of byte ranges, how HTTP dates are read and
 * written, and how a content type is found from a file name or from the first bytes. The tests
 * share no state and call the functions directly, without a server. In the tables and lists an
 * empty result has a meaning of its own: no ranges, no date or no known type.
 */
#include "http/byte_ranges.hpp"

#include <gtest/gtest.h>

#include "http/http_date.hpp"
#include "http/media_types.hpp"

namespace tamso::http {
namespace {

// A range is a start and a length, not a first and a last byte. With 100 bytes, "0-9" is {0, 10},
// "-10" is the last ten bytes, {90, 10}, and "95-200" is clipped to {95, 5}. An unknown unit gives
// the whole file, and one range that fits is enough for a partial answer.
TEST(ParseRange, TableOfHeaders) {
  using R = std::vector<ByteRange>;
  struct Case {
    const char* header;
    RangeOutcome outcome;
    R ranges;
  };
  const uint64_t size = 100;
  const Case cases[] = {
      {"", RangeOutcome::kWhole, {}},
      {"bytes=0-9", RangeOutcome::kPartial, {{0, 10}}},
      {"Bytes=0-9", RangeOutcome::kPartial, {{0, 10}}},
      {"bytes0-9", RangeOutcome::kUnsatisfiable, {}},
      {"bytes=90-", RangeOutcome::kPartial, {{90, 10}}},
      {"bytes=-10", RangeOutcome::kPartial, {{90, 10}}},
      {"bytes=-500", RangeOutcome::kPartial, {{0, 100}}},
      {"bytes=95-200", RangeOutcome::kPartial, {{95, 5}}},
      {"bytes=0-0, 10-19", RangeOutcome::kPartial, {{0, 1}, {10, 10}}},
      {"bytes= 0-4 ,, 50-", RangeOutcome::kPartial, {{0, 5}, {50, 50}}},
      {"bytes=100-", RangeOutcome::kUnsatisfiable, {}},
      {"bytes=200-300, 150-", RangeOutcome::kUnsatisfiable, {}},
      {"bytes=200-300, 0-1", RangeOutcome::kPartial, {{0, 2}}},
      {"bytes=-0", RangeOutcome::kUnsatisfiable, {}},
      {"bytes=9-0", RangeOutcome::kUnsatisfiable, {}},
      {"bytes=a-b", RangeOutcome::kUnsatisfiable, {}},
      {"bytes=1", RangeOutcome::kUnsatisfiable, {}},
      {"bytes=", RangeOutcome::kUnsatisfiable, {}},
      {"items=0-9", RangeOutcome::kWhole, {}},
      {"bytes=--1", RangeOutcome::kUnsatisfiable, {}},
      {"bytes=0-18446744073709551616", RangeOutcome::kUnsatisfiable, {}},
      // Overlapping ranges asking for more than the file get the whole file once.
      {"bytes=0-99, 0-99", RangeOutcome::kWhole, {}},
  };
  for (const auto& c : cases) {
    auto parsed = parseRange(c.header, size);
    EXPECT_EQ(parsed.outcome, c.outcome) << c.header;
    EXPECT_EQ(parsed.ranges, c.ranges) << c.header;
  }
  // An empty file has no byte 0, so even an open range from the start cannot be met.
  EXPECT_EQ(parseRange("bytes=0-", 0).outcome, RangeOutcome::kUnsatisfiable);
}

// The three forms name the same second. The two-digit year 94 has to be read as 1994, and the last
// form pads a one-digit day with a space.
TEST(HttpDate, ParsesTheThreeFormsAndRejectsOthers) {
  const std::time_t expected = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), expected);
  EXPECT_EQ(parseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), expected);
  EXPECT_EQ(parseHttpDate("Sun Nov  6 08:49:37 1994"), expected);
  EXPECT_EQ(parseHttpDate("yesterday"), std::nullopt);
  EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT trailing"), std::nullopt);
  EXPECT_EQ(formatHttpDate(expected), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(formatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(formatHttpDate(4102444799), "Thu, 31 Dec 2099 23:59:59 GMT");
  // Times before 1970 are negative, and the year is still padded to four digits.
  EXPECT_EQ(formatHttpDate(-62135596800), "Mon, 01 Jan 0001 00:00:00 GMT");
}

// The empty string from typeByExtension means that the name tells nothing, which leaves the choice
// to the content.
TEST(MediaTypes, ExtensionFirstThenSniffing) {
  EXPECT_EQ(typeByExtension("a/b/INDEX.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(typeByExtension("app.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(typeByExtension("font.woff2"), "font/woff2");
  EXPECT_EQ(typeByExtension("README"), "");
  // A dot in a folder's name must not be taken for the start of an extension.
  EXPECT_EQ(typeByExtension("dir.d/README"), "");
  EXPECT_EQ(sniffContentType("  <!DOCTYPE html><html>"), "text/html; charset=utf-8");
  EXPECT_EQ(sniffContentType("<?xml version=\"1.0\"?>"), "text/xml; charset=utf-8");
  EXPECT_EQ(sniffContentType("\x89PNG\r\n\x1A\n...."), "image/png");
  EXPECT_EQ(sniffContentType("%PDF-1.7"), "application/pdf");
  EXPECT_EQ(sniffContentType("just words"), "text/plain; charset=utf-8");
  EXPECT_EQ(sniffContentType(std::string_view("\x01\x02\x03", 3)), "application/octet-stream");
  EXPECT_EQ(sniffContentType(""), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace tamso::http
