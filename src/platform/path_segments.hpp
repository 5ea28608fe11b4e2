#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

#include "platform/text.hpp"

namespace tamso {

// The pieces of a "/"-separated path between its slashes, empty ones included: "a//b/" gives
// "a", "", "b", "", and "" gives one empty piece. A view that allocates nothing: every request
// walks its path through it.
class PathSegments {
 public:
  class Iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;

    Iterator() = default;
    explicit Iterator(std::string_view path) : rest_(path), ended_(false) { advance(); }
    std::string_view operator*() const { return segment_; }
    Iterator& operator++() {
      advance();
      return *this;
    }
    void operator++(int) { advance(); }
    bool operator==(std::default_sentinel_t) const { return ended_; }

   private:
    void advance() {
      if (last_) {
        ended_ = true;
        return;
      }
      size_t slash = rest_.find('/');
      segment_ = rest_.substr(0, slash);
      last_ = slash == std::string_view::npos;
      if (!last_) rest_.remove_prefix(slash + 1);
    }

    std::string_view rest_;
    std::string_view segment_;
    bool last_ = false;
    bool ended_ = true;
  };

  explicit PathSegments(std::string_view path) : path_(path) {}
  [[nodiscard]] Iterator begin() const { return Iterator(path_); }
  [[nodiscard]] static std::default_sentinel_t end() { return {}; }

 private:
  std::string_view path_;
};

[[nodiscard]] inline PathSegments pathSegments(std::string_view path) { return PathSegments(path); }

// A name that a project never shows or serves: hidden (a leading ".", which covers "." and
// "..") or a dependency folder ("node_modules" in any letter case).
[[nodiscard]] inline bool hiddenOrDependency(std::string_view segment) {
  return segment.starts_with('.') || equalsIgnoringCase(segment, "node_modules");
}

}  // namespace tamso
