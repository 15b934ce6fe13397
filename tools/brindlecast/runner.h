// The step runner: carries out one step of a flow against the driver, with
// its macros and branches, its waits and the answers to system dialogs that
// get in the way. Everything it prints goes through the run's Say, one line
// at a time.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "tools/brindlecast/driver.h"
#include "tools/brindlecast/flow_spec.h"
#include "tools/brindlecast/match.h"
#include "tools/brindlecast/run_context.h"

namespace quenlor::brindlecast {

/// What the steps of one flow share besides the flow spec itself.
struct FlowContext {
  /// Whether permission prompts are answered (the flow's allowPermissions).
  bool auto_allow = false;
};

/// Runs one step of the flow whose choices fc holds. depth is 0 for a
/// flow's own steps and one more for each
/// macro or branch level; shots is the run's screenshot count and
/// soft_failures the current flow's list, both shared.
base::Status RunStep(const RunContext& ctx, Driver& d, const FlowContext& fc, const Spec& spec,
                     const std::string& app_id, const std::string& flow, const std::string& out_dir, const Step& step,
                     int& shots, std::vector<std::string>& soft_failures, int depth);

/// Deals with a not-responding dialog, or with a permission prompt when
/// the flow answers them; true when it pressed something.
bool AnswerPrompt(const RunContext& ctx, Driver& d, const FlowContext& fc);
/// WaitFor in one-second slices with prompts answered between them, when
/// the driver can answer any; else WaitFor with the whole limit.
base::Status WaitForAllowing(const RunContext& ctx, Driver& d, const FlowContext& fc, const std::string& label,
                             Millis limit);
/// Waits until no visible element matches the label.
base::Status WaitForGone(const RunContext& ctx, Driver& d, const std::string& label, Millis limit);
/// The driver's screen size, for the fractional coordinates.
base::Result<Size> ScreenSize(Driver& d);
/// The point at the fractions of the screen, truncated toward zero.
base::Result<std::pair<int, int>> FracToAbs(Driver& d, double fx, double fy);
/// Lets the screen settle after a launch; never fails.
void SettleUI(const RunContext& ctx, Driver& d, Millis limit);

/// The step's fields as "{Wait:0 Tap:[] ...}", as the empty-step error shows it.
std::string StepText(const Step& step);
/// A number in the default form of the messages: the shortest digits that
/// read back the same, with an exponent ("1e+06", "1e-05") when the decimal
/// exponent is below -4 or 6 and above.
std::string NumberText(double v);

}  // namespace quenlor::brindlecast
