// The flow spec: which app to drive, its launch arguments, the macros and the
// flows, as a JSON file (or Maestro flows standing in its place) is loaded.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace quenlor::brindlecast {

class RunContext;

/// One step. A step normally sets one action key; "set" means a non-empty
/// text or list, or a number above 0. Durations are whole milliseconds.
struct Step {
  int64_t wait = 0;
  std::vector<int64_t> tap;
  std::vector<double> tapFrac;
  std::vector<double> swipeFrac;
  std::string tapText;
  std::string tapTextOpt;
  std::string scrollTo;
  std::string waitFor;
  std::string waitForGone;
  int64_t waitStable = 0;
  double stableThreshold = 0;
  std::vector<double> stableRegion;
  int64_t timeout = 0;
  std::string text;
  std::vector<int64_t> swipe;
  std::string button;
  std::string openurl;
  std::string action;
  std::string shot;
  std::string expect;
  std::string expectGone;
  std::string do_;  ///< "do"
  std::string rotate;
  std::vector<double> location;
  std::vector<std::string> grant;
  int64_t backgroundFor = 0;
  std::string waitForLog;
  std::string if_;  ///< "if"
  std::vector<Step> then;
  std::vector<Step> else_;  ///< "else"
};

struct Flow {
  std::string name;
  std::string record;
  bool reset = false;
  bool attach = false;
  bool allowPermissions = false;
  std::vector<Step> steps;
};

struct Spec {
  std::map<std::string, std::string> app;
  std::vector<std::string> launchArgs;
  std::map<std::string, std::vector<Step>> actions;
  std::vector<Flow> flows;
};

/// Loads a spec: Maestro flows when IsMaestroPath holds (the import's notes
/// said as "maestro note: ..." lines), else the file's
/// first JSON value, decoded strictly (unknown keys refused, keys matched
/// exactly or else without regard to case) with SpecHint's hint on errors.
base::Result<Spec> LoadSpec(const RunContext& ctx, const std::string& path);

/// True for an existing folder, or a path whose last extension is ".yaml" or
/// ".yml" in any case.
bool IsMaestroPath(const std::string& path);

/// The hint appended to a decoding error's message (possibly empty).
std::string SpecHint(const std::string& message);

}  // namespace quenlor::brindlecast
