// Test helper: a loopback listener that never answers a connection attempt.
#pragma once

#include <cstdint>

#include "pkg/base/fd.h"

namespace quenlor::testsupport {

/// A listener on 127.0.0.1 whose accept queue already holds the one
/// connection it takes and that never accepts: a further connection attempt
/// gets no answer until it gives up. Port() is 0 when it could not be set up.
class StalledListener {
 public:
  StalledListener();
  StalledListener(const StalledListener&) = delete;
  StalledListener& operator=(const StalledListener&) = delete;

  uint16_t Port() const { return port_; }
  /// Connection attempts to the port still waiting for an answer (SYN sent).
  int Waiting() const;

 private:
  base::Fd listener_;
  base::Fd filler_;
  uint16_t port_ = 0;
};

}  // namespace quenlor::testsupport
