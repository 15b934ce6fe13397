// Package storagetool: the assistants' tool for disk space. An assistant
// asks for the disk's state, runs the automatic clean-up, lists what could be
// removed and removes what the user agreed to; every answer is a JSON object
// whose texts tell the assistant what it may do next. It stands on the
// storage collector, seen through the interface GC, and on a disk reader.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/storagegc/storagegc.h"
#include "agent/internal/sysinfo/sysinfo.h"
#include "pkg/base/error.h"
#include "pkg/base/stop.h"

namespace quenlor::storagetool {

/// What the tool needs of the storage collector.
class GC {
 public:
  virtual ~GC() = default;
  virtual std::vector<storagegc::Result> Apply(const base::Stop& ctx, const std::vector<std::string>& ids) = 0;
  virtual bool AutoEnabled() = 0;
  virtual std::optional<storagegc::SweepReport> LastSweep() = 0;
  virtual bool Low(uint64_t total, uint64_t free) = 0;
  virtual std::vector<storagegc::Suggestion> Suggestions(const base::Stop& ctx, bool fresh) = 0;
  virtual std::optional<storagegc::SweepReport> Sweep(const base::Stop& ctx, bool manual) = 0;
};

/// The collector itself as the tool's GC.
std::shared_ptr<GC> Over(std::shared_ptr<storagegc::GC> gc);

/// One request's arguments.
struct Args {
  std::string action;
  std::vector<std::string> ids;
  bool fresh = false;
};
/// The request's JSON object; an error names what could not be read.
base::Result<Args> ParseArgs(const std::string& json);

/// Bytes in decimal units: "999 KB", "1 MB", "1.3 GB".
std::string Size(uint64_t bytes);
/// How long ago a Unix time (seconds) was, by now.
std::string Ago(int64_t unixSeconds, std::chrono::system_clock::time_point now);

class Tool {
 public:
  struct Deps {
    std::shared_ptr<GC> gc;  ///< absent: every action fails
    /// The disk's figures; absent: every disk object is null.
    std::function<base::Result<sysinfo::Disk>()> disk;
    std::function<std::chrono::system_clock::time_point()> now;  ///< the system clock when absent
  };
  explicit Tool(Deps deps) : d_(std::move(deps)) {}

  /// The answer's JSON text, or an error sentence for the assistant.
  base::Result<std::string> Run(const base::Stop& ctx, const Args& args);

 private:
  Deps d_;
};

}  // namespace quenlor::storagetool
