#include "tools/brindlecast/run.h"

#include <cstdio>
#include <optional>
#include <vector>

#include "pkg/base/format.h"
#include "tools/brindlecast/inspect.h"
#include "tools/brindlecast/match.h"
#include "tools/brindlecast/media.h"
#include "tools/brindlecast/runner.h"
#include "tools/brindlecast/stable.h"
#include "tools/brindlecast/web.h"

namespace quenlor::brindlecast {
namespace {

constexpr Millis kLaunchSettle{8000};
constexpr Millis kRecordWarmUp{700};

bool Records(const std::string& record) { return record == "mp4" || record == "gif" || record == "both"; }

// The run's counts and failures, shared by all flows.
struct RunState {
  int shots = 0;
  int videos = 0;
  std::vector<std::string> failures;
};

void RunFlow(RunContext& ctx, Driver& d, const Spec& spec, const std::string& app_id, const Flow& f,
             const std::string& out_dir, RunState& run) {
  ctx.Say(base::Format("flow %q", f.name));
  if (auto* aware = d.As<FlowAware>()) aware->SetFlow(f.name);
  const FlowContext fc{.auto_allow = f.allowPermissions};
  if (auto* logs = d.As<LogSearcher>()) logs->MarkLogs();

  if (!app_id.empty() && !f.attach) {
    if (f.reset) (void)d.Terminate(app_id);
    if (auto st = d.Launch(app_id, spec.launchArgs); !st) {
      ctx.WaitIfStopping();
      ctx.Say(base::Format("  ✗ launch %s: %v", app_id, st.error()));
      run.failures.push_back(f.name + ": launch failed");
      return;
    }
    SettleUI(ctx, d, kLaunchSettle);
  }

  const bool recording = Records(f.record);
  const std::string video = OutputPath(out_dir, f.name + ".mp4");
  if (recording) {
    if (auto st = d.RecordStart(video); !st) ctx.Fatalf("flow %q start recording: %v", f.name, st.error());
    ctx.pacer().Sleep(kRecordWarmUp);
  }

  std::vector<std::string> soft;
  std::optional<base::Error> failed;
  for (size_t i = 0; i < f.steps.size(); i++) {
    auto st = RunStep(ctx, d, fc, spec, app_id, f.name, out_dir, f.steps[i], run.shots, soft, 0);
    if (!st) {
      ctx.WaitIfStopping();
      const int n = static_cast<int>(i + 1);
      ctx.Say(base::Format("  ✗ step %d: %v", n, st.error()));
      failed = base::Errorf("step %d: %w", n, st.error());
      break;
    }
  }

  if (auto* crashes = d.As<CrashChecker>()) {
    if (std::string crash = crashes->CrashSince(app_id); !crash.empty()) {
      ctx.Say(base::Format("  ✗ app crashed: %s", crash));
      soft.push_back("app crashed: " + crash);
    }
  }

  if (recording) {
    if (auto st = d.RecordStop(); !st) ctx.Say(base::Format("  warning: stop recording: %v", st.error()));
    if (FileNonEmpty(video)) {
      ctx.Say(base::Format("  video → %s", video));
      run.videos++;
    }
    if (f.record == "gif" || f.record == "both") {
      const std::string gif = OutputPath(out_dir, f.name + ".gif");
      if (auto st = ToGIF(ctx, FFmpegPath(video), FFmpegPath(gif)); !st) {
        ctx.Say(base::Format("  warning: gif conversion skipped: %v", st.error()));
      } else {
        ctx.Say(base::Format("  gif → %s", gif));
        if (f.record == "gif") std::remove(video.c_str());
      }
    }
  }

  if (failed) {
    run.failures.push_back(f.name + ": " + failed->message());
  } else if (!soft.empty()) {
    for (const auto& s : soft) run.failures.push_back(f.name + ": " + s);
    ctx.Say(base::Format("  ⚠ flow %q: %d assertion failure(s)", f.name, soft.size()));
  } else {
    ctx.Say(base::Format("  ✓ flow %q", f.name));
  }
}

}  // namespace

int RunFlows(RunContext& ctx, Driver& d, const Spec& spec, const std::string& platform, const std::string& app_id,
             const std::string& flow, const std::string& out_dir) {
  (void)platform;
  RunState run;
  for (const auto& f : spec.flows) {
    if (!flow.empty() && flow != f.name) continue;
    ctx.WaitIfStopping();
    RunFlow(ctx, d, spec, app_id, f, out_dir, run);
  }
  if (auto* reporter = d.As<Reporter>()) WriteFindings(ctx, out_dir, reporter->Findings());
  ctx.Say(base::Format("done — %d screenshot(s), %d video(s) in %s", run.shots, run.videos, out_dir));
  if (!run.failures.empty()) {
    ctx.Say(base::Format("%d flow issue(s):", run.failures.size()));
    for (const auto& line : run.failures) ctx.Say("  · " + line);
    ctx.RunCleanups();
    return 1;
  }
  ctx.RunCleanups();
  return 0;
}

}  // namespace quenlor::brindlecast
