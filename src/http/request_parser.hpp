#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstring>

#include "http/exchange.hpp"

namespace tamso::http {

// Parses one request into a header and streams its body into buffers the caller lends.
// Beast's own parser stores fields in storage that throws for a single field of 64 KiB or more,
// from inside the read operation where nothing can catch it; this one turns such a field into
// a header-limit error like any other oversized header.
class RequestParser final : public beast::http::basic_parser<true> {
 public:
  [[nodiscard]] const RequestHeader& header() const { return header_; }
  // The next body bytes go to `data`; returns how much of the lent buffer was filled so far.
  void lend(void* data, size_t size) {
    out_ = static_cast<char*>(data);
    left_ = size;
  }
  [[nodiscard]] size_t left() const { return left_; }

 private:
  using error_code = boost::system::error_code;
  // A stored field keeps its name and value lengths in 16 bits, each with two bytes of framing.
  static constexpr size_t kFieldPartLimit = 65535 - 2;

  void on_request_impl(beast::http::verb method, beast::string_view methodText, beast::string_view target, int version,
                       error_code&) override {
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
    if (nameText.size() > kFieldPartLimit || value.size() > kFieldPartLimit) {
      error = beast::http::error::header_limit;
      return;
    }
    header_.insert(name, nameText, value);
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(beast::string_view body, error_code& error) override { return take(body, error); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& error) override {
    return take(body, error);
  }
  void on_finish_impl(error_code&) override {}

  size_t take(beast::string_view body, error_code& error) {
    size_t count = std::min(body.size(), left_);
    if (count > 0) std::memcpy(out_, body.data(), count);
    out_ += count;
    left_ -= count;
    if (count < body.size()) error = beast::http::error::need_buffer;
    return count;
  }

  RequestHeader header_;
  char* out_ = nullptr;
  size_t left_ = 0;
};

}  // namespace tamso::http
