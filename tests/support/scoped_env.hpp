#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace tamso::test {

// Sets (or, with nullptr, unsets) one environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(name, value);
  }
  ~ScopedEnv() { set(name_.c_str(), old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void set(const char* name, const char* value) {
#ifdef _WIN32
    ::_putenv_s(name, value ? value : "");  // an empty value removes the variable
#else
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
#endif
  }

  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace tamso::test
