#include "tools/brindlecast/desktop.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"
#include "tools/brindlecast/media.h"
#include "tools/brindlecast/pace.h"
#include "tools/brindlecast/web.h"

namespace quenlor::brindlecast {
namespace {

constexpr std::chrono::milliseconds kFrameEvery{250};
constexpr Millis kWaitForEvery{500};

constexpr std::string_view kDriveOff =
    "desktop driving is OFF. A flow on --platform desktop moves the real mouse/keyboard and can act on any running "
    "app, so it must be enabled deliberately: set QUENLOR_DESKTOP_DRIVE=1 (the Quenlor app does this when you turn "
    "on desktop control). On macOS also grant Accessibility + Screen Recording permission to the controlling app in "
    "System Settings › Privacy & Security.";

}  // namespace

std::string OperatingSystemName() { return base::kOS; }

base::Result<std::unique_ptr<DesktopBackend>> NewDesktopBackend() {
  return base::Fail(base::Format(
      "desktop driving is currently supported on macOS only (no %s backend yet — the desktopBackend seam is ready "
      "for one)",
      OperatingSystemName()));
}

base::Result<std::unique_ptr<Driver>> NewDesktopDriver(RunContext& ctx, const std::string&) {
  if (base::Getenv("QUENLOR_DESKTOP_DRIVE") != "1") return base::Fail(std::string(kDriveOff));
  auto be = NewDesktopBackend();
  if (!be) return base::Fail(be.error());
  return std::unique_ptr<Driver>(std::make_unique<DesktopDriver>(ctx, std::move(*be)));
}

struct DesktopDriver::Recording {
  // The stop word to the frame task.
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  // Held while the task is stopped and the folder removed: the driver's own
  // stop and a signal's clean-up may meet here.
  std::mutex end_mu;
  std::thread task;
  std::string dir;

  ~Recording() { End(); }

  std::string Dir() {
    std::lock_guard e(end_mu);
    return dir;
  }

  void StopFrames() {
    std::lock_guard e(end_mu);
    StopFramesLocked();
  }

  // Stops the task and removes the folder; once.
  void End() {
    std::lock_guard e(end_mu);
    StopFramesLocked();
    if (!dir.empty()) RemoveTree(dir);
    dir.clear();
  }

 private:
  void StopFramesLocked() {
    if (!task.joinable()) return;
    {
      std::lock_guard l(mu);
      stopped = true;
    }
    cv.notify_all();
    task.join();
  }
};

DesktopDriver::DesktopDriver(RunContext& ctx, std::unique_ptr<DesktopBackend> be) : ctx_(ctx), be_(std::move(be)) {}

DesktopDriver::~DesktopDriver() {
  if (rec_) rec_->End();
}

void DesktopDriver::NoteAction(const std::string& op, std::optional<int> x, std::optional<int> y, std::optional<int> x2,
                               std::optional<int> y2, const std::string& text) {
  if (!live_) return;
  if (live_->App().empty()) {
    if (auto* front = dynamic_cast<FrontWindower*>(be_.get())) {
      if (auto w = front->FrontWindow(); w && !w->app.empty()) live_->SetApp(w->app, w->title);
    }
  }
  live_->Action(op, x, y, x2, y2, text);
}

void DesktopDriver::SetLiveApp(const std::string& app) {
  if (live_) live_->SetApp(app, "");
}

base::Status DesktopDriver::Boot() {
  live_ = StartLiveState(ctx_);
  ctx_.Say(base::Format("  desktop driver ready (%s backend) — driving the real screen", be_->Name()));
  return base::Ok();
}

base::Status DesktopDriver::Install(const std::string& package_path) {
  ctx_.Say(base::Format("  (install ignored for desktop: %s)", package_path));
  return base::Ok();
}

base::Status DesktopDriver::Launch(const std::string& app, const std::vector<std::string>&) {
  if (app.empty()) return base::Ok();
  SetLiveApp(app);
  NoteAction("launch", std::nullopt, std::nullopt, std::nullopt, std::nullopt, app);
  return be_->Activate(app);
}

base::Status DesktopDriver::Foreground(const std::string& app) {
  if (app.empty()) return base::Ok();
  SetLiveApp(app);
  return be_->Activate(app);
}

base::Status DesktopDriver::Tap(int x, int y) {
  NoteAction("click", x, y, std::nullopt, std::nullopt, "");
  return be_->ClickAt(x, y);
}

base::Status DesktopDriver::TapText(const std::string& label) {
  NoteAction("tapText", std::nullopt, std::nullopt, std::nullopt, std::nullopt, label);
  return be_->ClickText(label);
}

base::Status DesktopDriver::Text(const std::string& text) {
  NoteAction("type", std::nullopt, std::nullopt, std::nullopt, std::nullopt, text);
  return be_->TypeText(text);
}

base::Status DesktopDriver::Swipe(int x1, int y1, int x2, int y2) {
  NoteAction("drag", x1, y1, x2, y2, "");
  return be_->Drag(x1, y1, x2, y2);
}

base::Status DesktopDriver::Button(const std::string& name) {
  NoteAction("key", std::nullopt, std::nullopt, std::nullopt, std::nullopt, name);
  return be_->Key(name);
}

base::Status DesktopDriver::WaitFor(const std::string& label, Millis limit) {
  Pacer& pace = ctx_.pacer();
  const auto deadline = pace.Now() + limit;
  for (;;) {
    if (be_->HasText(label)) return base::Ok();
    if (pace.Now() >= deadline) return base::Fail(base::Format("timed out waiting for %q", label));
    pace.Sleep(kWaitForEvery);
  }
}

base::Status DesktopDriver::OpenURL(const std::string& url) { return be_->OpenURL(url); }

base::Status DesktopDriver::Background() { return base::Ok(); }

base::Status DesktopDriver::Terminate(const std::string& app) {
  if (app.empty()) return base::Ok();
  return be_->Quit(app);
}

base::Status DesktopDriver::Screenshot(const std::string& png_path) { return be_->Screenshot(png_path); }

base::Status DesktopDriver::RecordStart(const std::string& video_path) {
  // One recording at a time: a second start would lose the first one's task.
  if (rec_) return base::Fail("a desktop recording is already running");
  auto dir = MakeTempDir("quenlor-desktop-frames-");
  if (!dir) return base::Fail(dir.error());
  auto rec = std::make_shared<Recording>();
  rec->dir = *dir;
  rec->task = std::thread([be = be_.get(), r = rec.get(), dir = *dir] {
    int frame = 0;
    auto next = std::chrono::steady_clock::now() + kFrameEvery;
    std::unique_lock l(r->mu);
    for (;;) {
      if (r->cv.wait_until(l, next, [&] { return r->stopped; })) return;
      next += kFrameEvery;
      // A tick missed while a shot took long is not made up for.
      if (const auto now = std::chrono::steady_clock::now(); next <= now) next = now + kFrameEvery;
      l.unlock();
      char name[32];
      std::snprintf(name, sizeof name, "frame-%05d.png", frame);
      const bool shot = static_cast<bool>(be->Screenshot(base::JoinPath(dir, name)));
      l.lock();
      if (shot) frame++;
    }
  });
  // An interrupt ends the process without the driver's destructor.
  std::weak_ptr<Recording> weak = rec;
  ctx_.AddCleanup([weak] {
    if (auto r = weak.lock()) r->End();
  });
  rec_ = std::move(rec);
  rec_path_ = video_path;
  return base::Ok();
}

base::Status DesktopDriver::RecordStop() {
  if (!rec_) return base::Ok();
  std::shared_ptr<Recording> rec = std::move(rec_);
  rec->StopFrames();
  const std::string dir = rec->Dir();
  base::Status result = base::Ok();
  if (HaveFFmpeg()) {
    result =
        Run(ctx_, "ffmpeg",
            {"-y", "-framerate", "4", "-i", base::JoinPath(dir, "frame-%05d.png"), "-vf",
             "scale=trunc(iw/2)*2:trunc(ih/2)*2", "-c:v", "libx264", "-pix_fmt", "yuv420p", FFmpegPath(rec_path_)});
  } else {
    ctx_.Say("  warning: ffmpeg not found — skipping desktop recording");
  }
  rec->End();
  return result;
}

}  // namespace quenlor::brindlecast
