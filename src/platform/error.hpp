#pragma once

#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace tamso {

// A failure as a value. `text` is a message key, optionally followed by ": " and a detail;
// `cause` keeps the system error underneath, so callers can tell kinds of failure apart
// without parsing text.
struct Error {
  std::string text;
  std::error_code cause{};

  Error() = default;
  Error(std::string key, std::error_code why = {}) : text(std::move(key)), cause(why) {}

  // The message key: the part before the first ':'.
  [[nodiscard]] std::string_view key() const {
    std::string_view view = text;
    return view.substr(0, view.find(':'));
  }
  friend bool operator==(const Error& error, std::string_view key) { return error.text == key; }
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string key, std::error_code cause = {}) {
  return std::unexpected(Error(std::move(key), cause));
}

// A value together with the error of the operation that produced it. Some operations answer
// with their current value even when they fail (a failed start returns the unchanged state).
template <typename T>
struct Reply {
  T value;
  std::optional<Error> error;
};

inline std::error_code lastSystemError() { return {errno, std::system_category()}; }

}  // namespace tamso
