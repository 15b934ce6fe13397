// The Android emulator's screen as H.264 samples: the emulator's own screen
// recorder, run through adb, writes an Annex B stream to its standard
// output, which is cut into NAL units, one sample each. A recording ends by
// itself after 180 seconds; the stream is a chain of recordings for as long
// as the caller wants it.
#include <signal.h>

#include <algorithm>
#include <cstdint>

#include "agent/internal/emulator/input_internal.h"
#include "agent/internal/emulator/internal.h"
#include "agent/internal/emulator/nal.h"
#include "pkg/base/format.h"

namespace quenlor::emulator {

namespace {

using namespace std::chrono_literals;

/// What goes before every NAL unit of a sample.
constexpr std::string_view kAnnexBStartCode("\0\0\0\1", 4);
/// How long a coded slice lasts on the track.
constexpr std::chrono::nanoseconds kFrameDuration{33'333'333};
/// How often the stream looks again for a running Android emulator.
constexpr auto kIdleWait = 500ms;
/// The pause between one recording's end and the next one's start.
constexpr auto kRestartPause = 200ms;
/// The longest side of the recorded picture.
constexpr int kMaxSide = 800;
/// How long a recorder whose output ended has to exit before it is killed.
constexpr auto kExitWait = 2s;

base::Error Canceled() { return base::Error("canceled").WithKind("canceled"); }

/// Waits d or until stop is raised; true when the whole time passed.
bool sleepCtx(const base::Stop& stop, std::chrono::milliseconds d) { return !stop.WaitFor(d); }

}  // namespace

base::Status Manager::StreamVideo(const base::Stop& caller, const SampleSink& sink) {
  // The manager's own end stops the stream too, so no recorder outlives it.
  base::Stop stop = caller.Child();
  auto gone = stop_.OnRaise([stop] { stop.Raise(); });
  while (!stop.Raised()) {
    const core::EmulatorEntry* e = running();
    if (!e || e->Platform != "android") {
      if (!sleepCtx(stop, kIdleWait)) break;
      continue;
    }
    auto st = streamOnce(stop, sink);
    if (!st && !stop.Raised()) {
      log_.Debug("emulator video: recording ended", {{"err", st.error()}});
      if (!sleepCtx(stop, kRestartPause)) break;
    }
  }
  return base::Fail(Canceled());
}

base::Status Manager::streamOnce(const base::Stop& stop, const SampleSink& sink) {
  base::Command cmd;
  cmd.program = AndroidTool("adb");
  if (std::string serial = internal::AndroidSerial(&stop); !serial.empty()) cmd.args = {"-s", serial};
  for (const char* a : {"exec-out", "screenrecord", "--output-format=h264", "--bit-rate=6000000", "--time-limit=180"})
    cmd.args.emplace_back(a);
  if (std::string size = videoSize(); !size.empty()) {
    cmd.args.emplace_back("--size");
    cmd.args.push_back(std::move(size));
  }
  cmd.args.emplace_back("-");
  cmd.out = base::Stdio::Pipe();
  // Started on the streaming task, which lives as long as the recording.
  cmd.die_with_parent = true;
  if (stop.Raised()) return base::Fail(Canceled());

  auto started = base::Process::Start(cmd);
  if (!started) return base::Fail(base::Errorf("start screen recording: %w", started.error()));
  base::Process& proc = *started;
  // Whatever the way out, the recorder is killed and waited for; a stop
  // kills it at once, which ends its output.
  auto kill = stop.OnRaise([&proc] { (void)proc.Signal(SIGKILL); });
  struct Reap {
    base::Process& p;
    base::Stop::Subscription& sub;
    ~Reap() {
      sub.Reset();
      (void)p.Signal(SIGKILL);
      (void)p.Wait();
    }
  } reap{proc, kill};

  NalReader reader(proc.fd(base::Process::Stream::kOut));
  for (;;) {
    if (stop.Raised()) return base::Fail(Canceled());
    auto unit = reader.Next();
    if (!unit) {
      if (stop.Raised()) return base::Fail(Canceled());
      if (unit.error().Is(kEndOfStreamKind)) {
        // Tell a recorder that failed from one that reached its time limit.
        if (auto st = proc.WaitFor(kExitWait); st && !st->ok()) {
          return base::Fail(base::Format("screen recording: adb %s", st->ToString()));
        }
      }
      return base::Fail(unit.error());
    }
    std::string sample;
    sample.reserve(kAnnexBStartCode.size() + unit->bytes.size());
    sample.append(kAnnexBStartCode);
    sample.append(unit->bytes);
    const bool picture = unit->type >= 1 && unit->type <= 5;
    sink(std::move(sample), picture ? kFrameDuration : std::chrono::nanoseconds(0));
  }
}

std::string Manager::videoSize() {
  auto screen = androidScreen();
  if (!screen) return {};
  const auto [w, h] = *screen;
  if (w <= 0 || h <= 0) return {};
  const int longer = std::max(w, h);
  if (longer <= kMaxSide) return {};
  const double ratio = static_cast<double>(kMaxSide) / static_cast<double>(longer);
  auto side = [ratio](int n) {
    auto v = static_cast<int64_t>(static_cast<double>(n) * ratio);
    return v - v % 2;
  };
  const int64_t vw = side(w), vh = side(h);
  if (vw <= 0 || vh <= 0) return {};
  return base::Format("%dx%d", vw, vh);
}

}  // namespace quenlor::emulator
