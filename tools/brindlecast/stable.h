// What the runner reads off the screen: waiting until screenshots stop
// changing, the labels a shot expects, and the dump left behind by a miss.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "tools/brindlecast/driver.h"
#include "tools/brindlecast/flow_spec.h"
#include "tools/brindlecast/run_context.h"

namespace quenlor::brindlecast {

/// 8-bit RGBA pixels with their bounds (min inclusive, max exclusive).
struct Image {
  int min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  int stride = 0;
  std::vector<uint8_t> pix;
};

struct Rect {
  int min_x = 0, min_y = 0, max_x = 0, max_y = 0;
};

base::Result<Image> DecodeRGBA(const std::string& png);
double FrameDiffFraction(const Image& a, const Image& b, const Rect& r);
Rect RegionRect(const Rect& bounds, const std::vector<double>& region);

/// Waits until the screen is still for settle; an error only when a screenshot fails.
base::Status WaitStable(const RunContext& ctx, Driver& d, const std::string& out_dir, Millis settle, Millis limit,
                        const std::vector<double>& region, double threshold);
/// The shot step's label checks; appends to soft failures, never fails.
void AssertShot(const RunContext& ctx, Driver& d, std::vector<std::string>& soft_failures, const Step& step);
/// The screenshot, tree and labels left after a miss of kind ("tapText", "scrollTo", "waitFor").
void DumpMiss(const RunContext& ctx, Driver& d, const std::string& out_dir, const std::string& flow,
              const std::string& kind, const std::string& target);
/// A short file-name-safe form of a label.
std::string Sanitize(const std::string& label);

/// The path of the file called name in out_dir, for every file a run writes
/// there (videos, GIFs, shots, miss dumps, probes). The name stays as it is
/// but for what would lead out of the folder: each "/" and NUL becomes "_",
/// and a name of "", "." or ".." becomes "_", so that a flow or shot named
/// "../x" writes ".._x" inside out_dir.
std::string OutputPath(const std::string& out_dir, const std::string& name);

}  // namespace quenlor::brindlecast
