// Test helper: a real HTTP proxy (tinyproxy) on a loopback port, started
// for the test and ended with it, with the log of what it forwarded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "testsupport/tempdir.h"

namespace quenlor::testsupport {

class Tinyproxy {
 public:
  /// Starts tinyproxy in the foreground on 127.0.0.1 and waits until it
  /// accepts connections; ok() tells whether it did (false also when the
  /// program is not installed: the test then skips).
  Tinyproxy();
  ~Tinyproxy();
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  bool ok() const { return ok_; }
  /// Why it is not ok.
  const std::string& problem() const { return problem_; }
  uint16_t port() const { return port_; }
  /// "127.0.0.1:<port>", a proxy setting without a scheme.
  std::string address() const;
  /// What it logged so far (a forwarded request names its address).
  std::string Log() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  TempDir dir_;
  bool ok_ = false;
  std::string problem_;
  uint16_t port_ = 0;
};

}  // namespace quenlor::testsupport
