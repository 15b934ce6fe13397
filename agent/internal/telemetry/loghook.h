// The log hook: a structured-log handler that passes every record on to the
// handler that writes the log and feeds telemetry on the way. Info and
// warning records become breadcrumbs; error records also become
// "agent_error" events; debug records never reach telemetry.
#pragma once

#include <memory>

#include "pkg/base/log.h"

namespace quenlor::telemetry {

/// Wraps inner (the standard-error text handler). Thread-safe. Until an
/// uploader is published (Start), records only pass through.
class LogHook : public base::Handler {
 public:
  explicit LogHook(std::shared_ptr<base::Handler> inner);

  /// Debug: as the inner handler decides. Info and above: always, so that
  /// such records feed telemetry even when the log level keeps them out of
  /// the log.
  bool Enabled(base::Level l) const override;
  /// Passes the record to the inner handler when that is enabled for its
  /// level, then observes it (info and above).
  void Handle(const base::Record& r) override;

 private:
  std::shared_ptr<base::Handler> inner_;
};

/// A LogHook over inner, ready to be the default logger's handler.
std::shared_ptr<base::Handler> NewHandler(std::shared_ptr<base::Handler> inner);

}  // namespace quenlor::telemetry
