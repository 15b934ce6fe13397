// The step runner.
#include "tools/brindlecast/runner.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>

#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "tools/brindlecast/stable.h"

namespace quenlor::brindlecast {
namespace {

// printf-style for the verbs our Format has no room for (%.5f, %.3g, %.1f).
std::string CFormat(const char* format, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

// A pixel from a fraction of a side: fractions far outside the screen land
// on the edge of the int range, not on whatever the cast would give.
int Pixel(double fraction, int side) {
  const double v = fraction * side;
  if (std::isnan(v)) return 0;
  return static_cast<int>(std::clamp(v, static_cast<double>(std::numeric_limits<int>::min()),
                                     static_cast<double>(std::numeric_limits<int>::max())));
}

Millis OrDefault(int64_t timeout_ms, Millis fallback) { return timeout_ms >= 1 ? Millis(timeout_ms) : fallback; }

bool Passed(const RunContext& ctx, std::chrono::steady_clock::time_point deadline) {
  return ctx.pacer().Now() >= deadline;
}

template <typename T>
std::string ListOf(const std::vector<T>& items, std::string (*one)(const T&)) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += one(items[i]);
  }
  return out + "]";
}

std::string IntText(const int64_t& v) { return std::to_string(v); }
std::string DoubleText(const double& v) { return NumberText(v); }
std::string PlainText(const std::string& v) { return v; }
std::string StepItem(const Step& v) { return StepText(v); }

// The file a flow's shot is saved in: the flow's name, "-" and the shot's
// name, or the shot's name alone, with ".png", inside the output folder.
std::string ShotPath(const std::string& out_dir, const std::string& flow, const std::string& shot) {
  return OutputPath(out_dir, flow.empty() ? shot + ".png" : flow + "-" + shot + ".png");
}

base::Status RunSteps(const RunContext& ctx, Driver& d, const FlowContext& fc, const Spec& spec,
                      const std::string& app_id, const std::string& flow, const std::string& out_dir,
                      const std::vector<Step>& steps, int& shots, std::vector<std::string>& soft, int depth,
                      const std::function<base::Error(size_t, const base::Error&)>& wrap) {
  for (size_t i = 0; i < steps.size(); ++i) {
    if (auto st = RunStep(ctx, d, fc, spec, app_id, flow, out_dir, steps[i], shots, soft, depth); !st) {
      return base::Fail(wrap(i + 1, st.error()));
    }
  }
  return base::Ok();
}

base::Status RunAction(Driver& d, const Spec& spec, const std::string& app_id, const std::string& action) {
  std::string a = base::ToLower(action);
  if (a == "launch" || a == "relaunch") return d.Launch(app_id, spec.launchArgs);
  if (a == "cold" || a == "reset" || a == "coldlaunch") {
    (void)d.Terminate(app_id);
    return d.Launch(app_id, spec.launchArgs);
  }
  if (a == "stop" || a == "terminate") return d.Terminate(app_id);
  if (a == "background") return d.Background();
  if (a == "foreground") return d.Foreground(app_id);
  return base::Fail(base::Format("unknown action %q (launch|relaunch|cold|stop|background|foreground)", action));
}

}  // namespace

std::string NumberText(double v) {
  if (v != v) return "NaN";
  if (v == std::numeric_limits<double>::infinity()) return "+Inf";
  if (v == -std::numeric_limits<double>::infinity()) return "-Inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) return "0";
  std::string sci(buf, end);
  size_t e = sci.find('e');
  int exponent = std::atoi(sci.c_str() + e + 1);
  if (exponent < -4 || exponent >= 6) return sci;
  auto [fend, fec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (fec != std::errc()) return sci;
  return std::string(buf, fend);
}

std::string StepText(const Step& s) {
  std::string out = "{";
  out += "Wait:" + IntText(s.wait);
  out += " Tap:" + ListOf(s.tap, IntText);
  out += " TapFrac:" + ListOf(s.tapFrac, DoubleText);
  out += " SwipeFrac:" + ListOf(s.swipeFrac, DoubleText);
  out += " TapText:" + s.tapText;
  out += " TapTextOpt:" + s.tapTextOpt;
  out += " ScrollTo:" + s.scrollTo;
  out += " WaitFor:" + s.waitFor;
  out += " WaitForGone:" + s.waitForGone;
  out += " WaitStable:" + IntText(s.waitStable);
  out += " StableThreshold:" + NumberText(s.stableThreshold);
  out += " StableRegion:" + ListOf(s.stableRegion, DoubleText);
  out += " Timeout:" + IntText(s.timeout);
  out += " Text:" + s.text;
  out += " Swipe:" + ListOf(s.swipe, IntText);
  out += " Button:" + s.button;
  out += " OpenURL:" + s.openurl;
  out += " Action:" + s.action;
  out += " Shot:" + s.shot;
  out += " Expect:" + s.expect;
  out += " ExpectGone:" + s.expectGone;
  out += " Do:" + s.do_;
  out += " Rotate:" + s.rotate;
  out += " Location:" + ListOf(s.location, DoubleText);
  out += " Grant:" + ListOf(s.grant, PlainText);
  out += " BackgroundFor:" + IntText(s.backgroundFor);
  out += " WaitForLog:" + s.waitForLog;
  out += " If:" + s.if_;
  out += " Then:" + ListOf(s.then, StepItem);
  out += " Else:" + ListOf(s.else_, StepItem);
  return out + "}";
}

bool AnswerPrompt(const RunContext& ctx, Driver& d, const FlowContext& fc) {
  if (auto* anr = d.As<AnrDismisser>()) {
    auto [title, dismissed] = anr->DismissANR();
    if (dismissed) {
      ctx.Say(base::Format("  · system dialog %q → Wait", title));
      ctx.pacer().Sleep(Millis(700));
      return true;
    }
  }
  if (fc.auto_allow) {
    if (auto* prompts = d.As<PromptAnswerer>()) {
      auto [button, answered] = prompts->AnswerPrompt();
      if (answered) {
        ctx.Say(base::Format("  · permission prompt → %s", button));
        ctx.pacer().Sleep(Millis(700));
        return true;
      }
    }
  }
  return false;
}

base::Status WaitForAllowing(const RunContext& ctx, Driver& d, const FlowContext& fc, const std::string& label,
                             Millis limit) {
  bool answers = d.As<AnrDismisser>() != nullptr || (fc.auto_allow && d.As<PromptAnswerer>() != nullptr);
  if (!answers) return d.WaitFor(label, limit);
  auto deadline = ctx.pacer().Now() + limit;
  do {
    if (d.WaitFor(label, Millis(1000))) return base::Ok();
    AnswerPrompt(ctx, d, fc);
  } while (!Passed(ctx, deadline));
  return base::Fail(base::Format("timed out waiting for %q", label));
}

base::Status WaitForGone(const RunContext& ctx, Driver& d, const std::string& label, Millis limit) {
  auto* finder = d.As<LabelFinder>();
  if (!finder) return base::Fail("waitForGone is not supported for this platform");
  auto deadline = ctx.pacer().Now() + limit;
  while (true) {
    if (!finder->HasLabel(label)) return base::Ok();
    if (Passed(ctx, deadline)) return base::Fail(base::Format("timed out waiting for %q to disappear", label));
    ctx.pacer().Sleep(Millis(400));
  }
}

base::Result<Size> ScreenSize(Driver& d) {
  auto* sizer = d.As<Sizer>();
  if (!sizer) return base::Fail("fractional coordinates are not supported for this platform");
  return sizer->ScreenSize();
}

base::Result<std::pair<int, int>> FracToAbs(Driver& d, double fx, double fy) {
  auto size = ScreenSize(d);
  if (!size) return base::Fail(size.error());
  return std::pair<int, int>{Pixel(fx, size->width), Pixel(fy, size->height)};
}

void SettleUI(const RunContext& ctx, Driver& d, Millis limit) {
  auto* inspector = d.As<Inspector>();
  if (!inspector) {
    ctx.pacer().Sleep(std::min(limit, Millis(2000)));
    return;
  }
  auto deadline = ctx.pacer().Now() + limit;
  size_t last = 0;
  int same = 0;
  while (!Passed(ctx, deadline)) {
    auto labels = inspector->VisibleLabels();
    size_t n = labels ? labels->size() : 0;
    same = (same > 0 && n == last) ? same + 1 : 1;
    last = n;
    if (same >= 3 && n > 1) return;
    ctx.pacer().Sleep(Millis(450));
  }
}

base::Status RunStep(const RunContext& ctx, Driver& d, const FlowContext& fc, const Spec& spec,
                     const std::string& app_id, const std::string& flow, const std::string& out_dir, const Step& s,
                     int& shots, std::vector<std::string>& soft, int depth) {
  AnswerPrompt(ctx, d, fc);

  if (!s.if_.empty()) {
    auto* finder = d.As<LabelFinder>();
    if (!finder) return base::Fail("if is not supported for this platform");
    bool yes = finder->HasLabel(s.if_);
    std::string branch = yes ? "then" : "else";
    ctx.Say(base::Format("  · if %q → %s", s.if_, branch));
    return RunSteps(ctx, d, fc, spec, app_id, flow, out_dir, yes ? s.then : s.else_, shots, soft, depth + 1,
                    [&](size_t place, const base::Error& e) {
                      return base::Errorf("if %q %s step %d: %w", s.if_, branch, place, e);
                    });
  }
  if (!s.rotate.empty()) {
    auto* rotator = d.As<Rotator>();
    if (!rotator) return base::Fail("rotate is not supported for this platform");
    ctx.Say(base::Format("  · rotate %s", s.rotate));
    return rotator->Rotate(s.rotate);
  }
  if (s.location.size() == 2) {
    auto* locator = d.As<Locator>();
    if (!locator) return base::Fail("location is not supported for this platform");
    ctx.Say(base::Format("  · location %s,%s", CFormat("%.5f", s.location[0]), CFormat("%.5f", s.location[1])));
    return locator->SetLocation(s.location[0], s.location[1]);
  }
  if (!s.grant.empty()) {
    auto* granter = d.As<Granter>();
    if (!granter) return base::Fail("grant is not supported for this platform");
    std::string names;
    for (size_t i = 0; i < s.grant.size(); ++i) names += (i > 0 ? ", " : "") + s.grant[i];
    ctx.Say(base::Format("  · grant %s", names));
    return granter->Grant(app_id, s.grant);
  }
  if (s.backgroundFor > 0) {
    ctx.Say(base::Format("  · background for %dms", s.backgroundFor));
    if (auto st = d.Background(); !st) return st;
    ctx.pacer().Sleep(Millis(s.backgroundFor));
    return d.Foreground(app_id);
  }
  if (!s.waitForLog.empty()) {
    auto* logs = d.As<LogSearcher>();
    if (!logs) return base::Fail("waitForLog is not supported for this platform");
    ctx.Say(base::Format("  · waitForLog %q", s.waitForLog));
    auto deadline = ctx.pacer().Now() + OrDefault(s.timeout, Millis(30000));
    while (true) {
      auto found = logs->LogContains(s.waitForLog);
      if (!found) return base::Fail(found.error());
      if (*found) return base::Ok();
      if (Passed(ctx, deadline)) return base::Fail(base::Format("timed out waiting for log %q", s.waitForLog));
      if (!AnswerPrompt(ctx, d, fc)) ctx.pacer().Sleep(Millis(1000));
    }
  }
  if (!s.do_.empty()) {
    if (depth > 8) return base::Fail(base::Format("macro recursion too deep at %q", s.do_));
    auto macro = spec.actions.find(s.do_);
    if (macro == spec.actions.end()) {
      return base::Fail(base::Format("unknown action %q (define it under spec.actions)", s.do_));
    }
    ctx.Say(base::Format("  · do %q", s.do_));
    return RunSteps(
        ctx, d, fc, spec, app_id, flow, out_dir, macro->second, shots, soft, depth + 1,
        [&](size_t place, const base::Error& e) { return base::Errorf("action %q step %d: %w", s.do_, place, e); });
  }
  if (s.wait > 0) {
    ctx.pacer().Sleep(Millis(s.wait));
    return base::Ok();
  }
  if (s.tap.size() == 2) return d.Tap(static_cast<int>(s.tap[0]), static_cast<int>(s.tap[1]));
  if (s.tapFrac.size() == 2) {
    auto point = FracToAbs(d, s.tapFrac[0], s.tapFrac[1]);
    if (!point) return base::Fail(point.error());
    ctx.Say(base::Format("  · tapFrac [%s,%s] → [%d,%d]", CFormat("%.3g", s.tapFrac[0]), CFormat("%.3g", s.tapFrac[1]),
                         point->first, point->second));
    return d.Tap(point->first, point->second);
  }
  if (!s.tapText.empty()) {
    ctx.Say(base::Format("  · tapText %q", s.tapText));
    auto st = d.TapText(s.tapText);
    if (!st) DumpMiss(ctx, d, out_dir, flow, "tapText", s.tapText);
    return st;
  }
  if (!s.tapTextOpt.empty()) {
    bool tapped = d.TapText(s.tapTextOpt).has_value();
    ctx.Say(base::Format(tapped ? "  · tapTextOpt %q (tapped)" : "  · tapTextOpt %q (absent, skipped)", s.tapTextOpt));
    return base::Ok();
  }
  if (!s.scrollTo.empty()) {
    auto* scroller = d.As<Scroller>();
    if (!scroller) return base::Fail("scrollTo is not supported for this platform");
    ctx.Say(base::Format("  · scrollTo %q", s.scrollTo));
    auto st = scroller->ScrollTo(s.scrollTo);
    if (!st) DumpMiss(ctx, d, out_dir, flow, "scrollTo", s.scrollTo);
    return st;
  }
  if (!s.waitFor.empty()) {
    ctx.Say(base::Format("  · waitFor %q", s.waitFor));
    auto st = WaitForAllowing(ctx, d, fc, s.waitFor, OrDefault(s.timeout, Millis(8000)));
    if (!st) DumpMiss(ctx, d, out_dir, flow, "waitFor", s.waitFor);
    return st;
  }
  if (!s.waitForGone.empty()) {
    if (!d.As<LabelFinder>()) return base::Fail("waitForGone is not supported for this platform");
    ctx.Say(base::Format("  · waitForGone %q", s.waitForGone));
    return WaitForGone(ctx, d, s.waitForGone, OrDefault(s.timeout, Millis(8000)));
  }
  if (s.waitStable > 0) {
    std::string region = s.stableRegion.size() == 4 ? ", region" : "";
    if (s.stableThreshold > 0) {
      ctx.Say(base::Format("  · waitStable (%dms settle, ≤%s%% pixels%s)", s.waitStable,
                           CFormat("%.1f", s.stableThreshold * 100), region));
    } else {
      ctx.Say(base::Format("  · waitStable (%dms settle%s)", s.waitStable, region));
    }
    return WaitStable(ctx, d, out_dir, Millis(s.waitStable), OrDefault(s.timeout, Millis(20000)), s.stableRegion,
                      s.stableThreshold);
  }
  if (!s.text.empty()) return d.Text(s.text);
  if (s.swipe.size() == 4) {
    return d.Swipe(static_cast<int>(s.swipe[0]), static_cast<int>(s.swipe[1]), static_cast<int>(s.swipe[2]),
                   static_cast<int>(s.swipe[3]));
  }
  if (s.swipeFrac.size() == 4) {
    auto size = ScreenSize(d);
    if (!size) return base::Fail(size.error());
    const int w = size->width, h = size->height;
    return d.Swipe(Pixel(s.swipeFrac[0], w), Pixel(s.swipeFrac[1], h), Pixel(s.swipeFrac[2], w),
                   Pixel(s.swipeFrac[3], h));
  }
  if (!s.button.empty()) return d.Button(s.button);
  if (!s.openurl.empty()) return d.OpenURL(s.openurl);
  if (!s.action.empty()) return RunAction(d, spec, app_id, s.action);
  if (!s.shot.empty()) {
    std::string path = ShotPath(out_dir, flow, s.shot);
    if (auto st = d.Screenshot(path); !st) return st;
    ++shots;
    ctx.Say(base::Format("  shot → %s", path));
    AssertShot(ctx, d, soft, s);
    return base::Ok();
  }
  return base::Fail(base::Format("empty or ambiguous step: %s", StepText(s)));
}

}  // namespace quenlor::brindlecast
