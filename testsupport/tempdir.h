// Test helpers: a scoped temporary folder and condition waits with deadlines.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace quenlor::testsupport {

/// A fresh folder under the temp dir, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  /// path()/name
  std::string Join(const std::string& name) const { return path_ + "/" + name; }
  /// Writes a file below the folder (parents created) and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

/// Polls cond until it is true or the deadline passes; true when it became true.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds deadline = std::chrono::seconds(10));

}  // namespace quenlor::testsupport
