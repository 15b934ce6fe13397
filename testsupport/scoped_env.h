// Test helpers: set or clear an environment variable for a scope, or give
// the process a whole environment of its own for a scope.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace quenlor::testsupport {

/// Sets (or, with nullptr, unsets) the variable and restores the old value on destruction.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

/// Makes entries ("KEY=value", in this order, the same key more than once
/// if wanted, as a parent may start us) the whole process environment, and
/// puts the old one back on destruction. Leave the environment alone
/// (setenv, ScopedEnv) while it is in place.
class ScopedEnviron {
 public:
  explicit ScopedEnviron(std::vector<std::string> entries) : entries_(std::move(entries)), old_(environ) {
    for (std::string& e : entries_) ptrs_.push_back(e.data());
    ptrs_.push_back(nullptr);
    environ = ptrs_.data();
  }
  ~ScopedEnviron() { environ = old_; }
  ScopedEnviron(const ScopedEnviron&) = delete;
  ScopedEnviron& operator=(const ScopedEnviron&) = delete;

 private:
  std::vector<std::string> entries_;
  std::vector<char*> ptrs_;
  char** old_;
};

}  // namespace quenlor::testsupport
