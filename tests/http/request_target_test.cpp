/*
 * Checks by table how a request target, given as a path or as a full URL, is split into decoded
 * path, encoded path, form to forward and authority, and which targets are refused.
 */
#include <gtest/gtest.h>

#include "http/request_target.hpp"

namespace tamso::http {
namespace {

// Slashes are merged as sent, before decoding: "///a//b/" becomes "/a/b/", but "/%2F%2Fx" keeps
// its escapes and decodes to "///x". The query appears only in the forwarded form.
TEST(ReadRequestTarget, ReadsOneCheckedPathFromEachForm) {
  struct Case {
    std::string_view target;
    std::string_view path, encoded, forwarded, authority;
  } cases[] = {
      {"/", "/", "/", "/", ""},
      {"//index.html", "/index.html", "/index.html", "/index.html", ""},
      {"///a//b/?x=1", "/a/b/", "/a/b/", "/a/b/?x=1", ""},
      {"/%2F%2Fx", "///x", "/%2F%2Fx", "/%2F%2Fx", ""},
      {"/a%20b?q=%2F", "/a b", "/a%20b", "/a%20b?q=%2F", ""},
      {"/x?", "/x", "/x", "/x?", ""},
      {"http://Host:8080//.git/config?y", "/.git/config", "/.git/config", "/.git/config?y", "Host:8080"},
      {"HTTPS://h", "/", "/", "/", "h"},
  };
  for (const auto& c : cases) {
    auto target = readRequestTarget(c.target);
    ASSERT_TRUE(target) << c.target;
    EXPECT_EQ(target->path, c.path) << c.target;
    EXPECT_EQ(target->encodedPath, c.encoded) << c.target;
    EXPECT_EQ(target->originForm(), c.forwarded) << c.target;
    EXPECT_EQ(target->authority, c.authority) << c.target;
  }
}

// A full URL needs http or https, a host and no user name.
TEST(ReadRequestTarget, RefusesOtherFormsAndBadEscapes) {
  for (std::string_view target :
       {"", "*", "example.com:443", "index.html", "ftp://h/x", "http://user@h/x", "/%zz", "/a b", "http:///x"}) {
    EXPECT_FALSE(readRequestTarget(target)) << target;
  }
}

}  // namespace
}  // namespace tamso::http
