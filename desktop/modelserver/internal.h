// What the module's commands and pulls share.
#pragma once

#include <string>

#include "pkg/base/error.h"
#include "pkg/base/stop.h"
#include "pkg/httpc/httpc.h"

namespace quenlor::desktop::modelserver {

/// The error of an answer whose status is a client or server error:
/// "<METHOD> <address>: status 404 Not Found".
base::Error StatusError(const httpc::Request& req, int status);

/// The stop of one run: raised by the commands' own stop (their end) and by
/// the application's (when there is one).
class RunStop {
 public:
  RunStop(const base::Stop& own, const base::Stop* app) : stop_(own.Child()) {
    if (app) {
      base::Stop s = stop_;
      sub_ = app->OnRaise([s] { s.Raise(); });
    }
  }
  const base::Stop& stop() const { return stop_; }

 private:
  base::Stop stop_;
  base::Stop::Subscription sub_;
};

}  // namespace quenlor::desktop::modelserver
