#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstring>

#include "http/exchange.hpp"

namespace tamso::http {

// A parser that streams the body of a message into buffers the caller lends, piece by piece,
// so that no body is ever held whole. What the header becomes is the derived parser's affair.
template <bool isRequest>
class LendingParser : public beast::http::basic_parser<isRequest> {
 public:
  // The next body bytes go to `data`; `left` then tells how much of it is still free.
  void lend(void* data, size_t size) {
    out_ = static_cast<char*>(data);
    left_ = size;
  }
  [[nodiscard]] size_t left() const { return left_; }

 protected:
  using error_code = boost::system::error_code;

  // Whether a field can be stored in a header. Beast keeps a field's name and value lengths in
  // 16 bits, each with two bytes of framing, and throws for a longer one from inside the read,
  // where nothing can catch it: such a field is a header-limit error like any other oversized header.
  static bool storable(std::string_view name, std::string_view value, error_code& error) {
    constexpr size_t kFieldPartLimit = 65535 - 2;
    if (name.size() <= kFieldPartLimit && value.size() <= kFieldPartLimit) return true;
    error = beast::http::error::header_limit;
    return false;
  }

 private:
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

  char* out_ = nullptr;
  size_t left_ = 0;
};

}  // namespace tamso::http
