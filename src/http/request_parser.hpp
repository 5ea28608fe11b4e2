/*
 * Fills a RequestHeader from the parser's callbacks: the request line sets method, target and
 * version, then each field that storable accepts is added.
 */
#pragma once

#include "http/lending_parser.hpp"

namespace tamso::http {

// Parses one request into a header and streams its body into buffers the caller lends.
class RequestParser final : public LendingParser<true> {
 public:
  [[nodiscard]] const RequestHeader& header() const { return header_; }

 private:
  void on_request_impl(beast::http::verb method, beast::string_view methodText, beast::string_view target, int version,
                       error_code&) override {
    // Beast's method setter throws on verb::unknown, so a method it has no verb for is kept as its
    // text.
    if (method == beast::http::verb::unknown) {
      header_.method_string(methodText);
    } else {
      header_.method(method);
    }
    header_.target(target);
    header_.version(static_cast<unsigned>(version));
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(Field name, beast::string_view nameText, beast::string_view value, error_code& error) override {
    // insert keeps a repeated field as a further entry, where set would replace the earlier value.
    if (storable(nameText, value, error)) header_.insert(name, nameText, value);
  }
  void on_header_impl(error_code&) override {}

  RequestHeader header_;
};

}  // namespace tamso::http
