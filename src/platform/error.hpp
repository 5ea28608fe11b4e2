#pragma once

#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace tamso {

// A failure as a value. `key` is a message key, the only part a user is shown (in their own
// language); `detail` tells more, for the log and the curious: a path, a log tail, the
// system's own words. `cause` keeps the system error underneath, so callers can tell kinds of
// failure apart without reading text.
struct Error {
  std::string key;
  std::string detail;
  std::error_code cause{};

  Error() = default;
  Error(std::string key, std::error_code why = {}) : key(std::move(key)), cause(why) {}
  Error(std::string key, std::string detail, std::error_code why = {})
      : key(std::move(key)), detail(std::move(detail)), cause(why) {}

  // How an error travels to the page: the key, then ": " and the detail when there is one.
  [[nodiscard]] std::string text() const { return detail.empty() ? key : key + ": " + detail; }
  friend bool operator==(const Error& error, std::string_view text) { return error.text() == text; }
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string key, std::error_code cause = {}) {
  return std::unexpected(Error(std::move(key), cause));
}

inline std::unexpected<Error> fail(std::string key, std::string detail, std::error_code cause = {}) {
  return std::unexpected(Error(std::move(key), std::move(detail), cause));
}

inline std::error_code lastSystemError() { return {errno, std::system_category()}; }

// A request to the system that failed: what it was for, with the system's own words, under the
// one key that stands for all of them.
inline std::unexpected<Error> failSystem(std::string what, std::error_code cause = lastSystemError()) {
  if (cause) what += ": " + cause.message();
  return fail("error.system", std::move(what), cause);
}

// A value together with the error of the operation that produced it. Some operations answer
// with their current value even when they fail (a failed start returns the unchanged state).
template <typename T>
struct Reply {
  T value;
  std::optional<Error> error;
};

}  // namespace tamso
