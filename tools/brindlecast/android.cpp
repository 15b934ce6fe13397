#include "tools/brindlecast/android.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>

#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"
#include "tools/brindlecast/pace.h"

namespace quenlor::brindlecast {

namespace android {

namespace {

std::string EnvOr(const char* name, const char* fallback) {
  std::string v = base::Getenv(name);
  return v.empty() ? std::string(fallback) : v;
}

/// A whole number of int's range, blanks around it allowed.
std::optional<int> ParseInt(std::string_view s) {
  auto v = base::ParseInt(base::TrimSpace(s));
  if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(*v);
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

/// "W x H" after the line's last ":".
std::optional<Size> ParseSizeLine(std::string_view line) {
  size_t colon = line.rfind(':');
  std::string_view value = base::TrimSpace(colon == std::string_view::npos ? line : line.substr(colon + 1));
  size_t x = value.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  auto w = ParseInt(value.substr(0, x));
  auto h = ParseInt(value.substr(x + 1));
  if (!w || !h) return std::nullopt;
  return Size{*w, *h};
}

}  // namespace

std::string AdbProgram() { return EnvOr("ANDROID_ADB", "adb"); }
std::string EmulatorProgram() { return EnvOr("ANDROID_EMULATOR", "emulator"); }

std::string DeviceQuote(std::string_view value) { return base::ShellQuote(value); }

std::vector<std::string> TextChunks(std::string_view text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t at = text.find("%s", start);
    std::string piece = start == 0 ? "" : "s";
    piece.append(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at != std::string_view::npos) piece += '%';
    std::string sent;
    for (char c : piece) {
      if (c == ' ') {
        sent += "%s";
      } else {
        sent += c;
      }
    }
    if (!sent.empty()) pieces.push_back(std::move(sent));
    if (at == std::string_view::npos) break;
    start = at + 2;
  }
  return pieces;
}

std::vector<std::string_view> SplitNodes(std::string_view xml) {
  std::vector<std::string_view> nodes;
  constexpr std::string_view kOpen = "<node";
  size_t at = xml.find(kOpen);
  while (at != std::string_view::npos) {
    size_t begin = at + kOpen.size();
    size_t next = xml.find(kOpen, begin);
    std::string_view piece = xml.substr(begin, next == std::string_view::npos ? std::string_view::npos : next - begin);
    nodes.push_back(piece.substr(0, piece.find('>')));
    at = next;
  }
  return nodes;
}

std::optional<std::string_view> AttrValue(std::string_view node, std::string_view name) {
  size_t at = 0;
  while ((at = node.find(name, at)) != std::string_view::npos) {
    size_t eq = at + name.size();
    if (node.substr(eq, 2) == "=\"") {
      size_t begin = eq + 2;
      size_t end = node.find('"', begin);
      if (end == std::string_view::npos) return std::nullopt;
      return node.substr(begin, end - begin);
    }
    at = eq;
  }
  return std::nullopt;
}

std::optional<Bounds> ParseBounds(std::string_view bounds) {
  std::string s(bounds);
  for (size_t at; (at = s.find("][")) != std::string::npos;) s.replace(at, 2, ",");
  std::string_view v = s;
  while (!v.empty() && (v.front() == '[' || v.front() == ']')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '[' || v.back() == ']')) v.remove_suffix(1);
  auto parts = base::Split(v, ',');
  if (parts.size() != 4) return std::nullopt;
  int n[4];
  for (int i = 0; i < 4; ++i) {
    auto p = ParseInt(parts[i]);
    if (!p) return std::nullopt;
    n[i] = *p;
  }
  return Bounds{n[0], n[1], n[2], n[3]};
}

Hit FindInDump(std::string_view xml, const std::string& label) {
  // LabelMatch with the needle normalised once rather than at every node.
  const std::string needle = NormLabel(label);
  auto matches = [&](std::optional<std::string_view> value) {
    return value && (needle.empty() || NormLabel(*value).find(needle) != std::string::npos);
  };
  for (std::string_view node : SplitNodes(xml)) {
    if (!matches(AttrValue(node, "text")) && !matches(AttrValue(node, "content-desc"))) continue;
    auto raw = AttrValue(node, "bounds");
    if (!raw) continue;
    auto b = ParseBounds(*raw);
    if (!b) continue;
    return Hit{(b->x1 + b->x2) / 2, (b->y1 + b->y2) / 2, true};
  }
  return Hit{};
}

base::Result<Size> ParseWMSize(std::string_view output) {
  std::optional<Size> physical;
  for (std::string_view raw : SplitLines(output)) {
    std::string_view line = base::TrimSpace(raw);
    auto size = ParseSizeLine(line);
    if (!size) continue;
    if (base::HasPrefix(line, "Override size")) return *size;
    physical = size;
  }
  if (physical) return *physical;
  return base::Fail(base::Errorf("could not parse `wm size` output: %q", base::TrimSpace(output)));
}

int KeyCode(std::string_view name) {
  std::string lower = base::ToLower(name);
  static const std::pair<const char*, int> kKeys[] = {{"home", 3},         {"back", 4},  {"enter", 66}, {"menu", 82},
                                                      {"app_switch", 187}, {"lock", 26}, {"power", 26}};
  for (const auto& [key, code] : kKeys) {
    if (lower == key) return code;
  }
  return -1;
}

std::string SegmentPath(int index) {
  if (index <= 1) return kRemoteRecording;
  std::string base = kRemoteRecording;
  return base.substr(0, base.size() - 4) + "-" + std::to_string(index) + ".mp4";
}

}  // namespace android

namespace {

constexpr Millis kUICacheAge{400};
constexpr auto kAttachLimit = std::chrono::seconds(120);
constexpr auto kBootLimit = std::chrono::seconds(180);
constexpr Millis kBootPoll{2000};
constexpr auto kForegroundLimit = std::chrono::seconds(10);
constexpr Millis kForegroundPoll{500};
constexpr Millis kWaitForPoll{500};
constexpr int kScrollBudget = 8;
constexpr auto kStopResend = std::chrono::seconds(1);
constexpr const char* kLauncher = "android.intent.category.LAUNCHER";

/// The serials of the emulators the device listing shows as attached, in its order.
std::vector<std::string> RunningEmulators(const RunContext& ctx) {
  CommandOutput out = OutputKeep(ctx, android::AdbProgram(), {"devices"});
  std::vector<std::string> serials;
  for (std::string_view line : android::SplitLines(out.out)) {
    if (!base::HasPrefix(line, "emulator-") || line.find("device") == std::string_view::npos) continue;
    auto fields = base::Fields(line);
    if (!fields.empty()) serials.emplace_back(fields[0]);
  }
  return serials;
}

}  // namespace

AndroidDriver::AndroidDriver(RunContext& ctx, std::string avd) : ctx_(ctx), avd_(std::move(avd)) {}

// The running recording as its clean-up sees it: the driver while it
// records, null once the recording is stopped or the driver is gone.
struct AndroidDriver::RecSlot {
  std::mutex mu;
  AndroidDriver* driver = nullptr;
};

AndroidDriver::~AndroidDriver() {
  if (rec_slot_) {
    std::lock_guard l(rec_slot_->mu);
    rec_slot_->driver = nullptr;
  }
  if (rec_task_.joinable()) {
    AbandonRecording();
    rec_task_.join();
  }
  StopLocationTask();
}

void AndroidDriver::AbandonRecording() {
  std::vector<std::string> remotes;
  {
    std::lock_guard<std::mutex> lock(rec_mu_);
    rec_stopping_ = true;
    if (rec_cmd_) KillGroup(*rec_cmd_);
    remotes = rec_segments_;
  }
  // The local end is gone; the device's recorder would run on to its limit.
  (void)Shell({"pkill", "-INT", "screenrecord"});
  Args rm = {"rm", "-f"};
  rm.insert(rm.end(), remotes.begin(), remotes.end());
  (void)Shell(rm);
}

void AndroidDriver::ReleaseRecSlot() {
  if (!rec_slot_) return;
  std::lock_guard l(rec_slot_->mu);
  rec_slot_->driver = nullptr;
  rec_slot_.reset();
}

void AndroidDriver::SetSegmentLimit(std::chrono::seconds limit) { segment_limit_ = limit; }
void AndroidDriver::SetRecorderStopLimit(std::chrono::milliseconds limit) { stop_limit_ = limit; }

Args AndroidDriver::Adb(Args args) const {
  Args out = {"-s", serial_};
  out.insert(out.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return out;
}

base::Status AndroidDriver::RunAdb(const Args& args) { return Run(ctx_, android::AdbProgram(), Adb(args)); }

base::Result<std::string> AndroidDriver::OutputAdb(const Args& args) {
  return Output(ctx_, android::AdbProgram(), Adb(args));
}

base::Status AndroidDriver::Shell(const Args& words) {
  Args args = {"shell"};
  args.insert(args.end(), words.begin(), words.end());
  return RunAdb(args);
}

void AndroidDriver::InvalidateUI() {
  ui_cache_.clear();
  ui_cache_at_ = {};
}

std::optional<std::string> AndroidDriver::DumpUI() {
  auto now = ctx_.pacer().Now();
  if (!ui_cache_.empty() && now - ui_cache_at_ < kUICacheAge) return ui_cache_;
  if (!Shell({"uiautomator", "dump", android::kRemoteDump})) return std::nullopt;
  auto xml = OutputAdb({"exec-out", "cat", android::kRemoteDump});
  if (!xml) return std::nullopt;
  ui_cache_ = std::move(*xml);
  ui_cache_at_ = ctx_.pacer().Now();
  return ui_cache_;
}

Hit AndroidDriver::Find(const std::string& label) {
  auto xml = DumpUI();
  if (!xml) return Hit{};
  return android::FindInDump(*xml, label);
}

KnownSize AndroidDriver::SizeOK() {
  auto size = ScreenSize();
  if (!size) return KnownSize{};
  return KnownSize{size->width, size->height, true};
}

// ---- Boot ----

base::Status AndroidDriver::Boot() {
  auto running = RunningEmulators(ctx_);
  if (!running.empty()) {
    serial_ = running.front();
  } else {
    auto before = RunningEmulators(ctx_);
    auto started = StartCommand(ctx_, android::EmulatorProgram(), {"-avd", avd_, "-no-snapshot", "-no-boot-anim"},
                                /*new_group=*/true);
    if (!started) return base::Fail(base::Errorf("start emulator %q: %w", avd_, started.error()));
    // The emulator keeps running after we are gone; its Process is let go.
    auto deadline = ctx_.pacer().Now() + kAttachLimit;
    while (serial_.empty()) {
      for (const auto& s : RunningEmulators(ctx_)) {
        if (std::find(before.begin(), before.end(), s) == before.end()) {
          serial_ = s;
          break;
        }
      }
      if (!serial_.empty()) break;
      if (ctx_.pacer().Now() >= deadline) return base::Fail("emulator did not attach within timeout");
      ctx_.pacer().Sleep(kBootPoll);
    }
  }
  (void)RunAdb({"wait-for-device"});
  auto deadline = ctx_.pacer().Now() + kBootLimit;
  while (true) {
    auto out = OutputAdb({"shell", "getprop", "sys.boot_completed"});
    if (out && base::TrimSpace(*out) == "1") return base::Ok();
    if (ctx_.pacer().Now() >= deadline) {
      return base::Fail(base::Format("emulator %s did not finish booting within timeout", serial_));
    }
    ctx_.pacer().Sleep(kBootPoll);
  }
}

// ---- apps ----

base::Status AndroidDriver::Install(const std::string& package_path) { return RunAdb({"install", "-r", package_path}); }

base::Status AndroidDriver::Launch(const std::string& app, const std::vector<std::string>&) {
  InvalidateUI();
  const std::string quoted = android::DeviceQuote(app);
  std::string component;
  auto resolved = OutputAdb({"shell", "cmd", "package", "resolve-activity", "--brief", "-c", kLauncher, quoted});
  if (resolved) {
    for (std::string_view line : android::SplitLines(base::TrimSpace(*resolved))) {
      line = base::TrimSpace(line);
      if (base::HasPrefix(line, app + "/")) {
        component = std::string(line);
        break;
      }
    }
  }
  if (!component.empty() && Shell({"am", "start", "-n", android::DeviceQuote(component)})) return base::Ok();
  (void)Shell({"monkey", "-p", quoted, "-c", kLauncher, "1"});
  auto deadline = ctx_.pacer().Now() + kForegroundLimit;
  while (true) {
    auto windows = OutputAdb({"shell", "dumpsys", "window", "windows"});
    if (windows && windows->find(app + "/") != std::string::npos) return base::Ok();
    if (ctx_.pacer().Now() >= deadline) break;
    ctx_.pacer().Sleep(kForegroundPoll);
  }
  return base::Fail(
      base::Format("could not launch %s (no launcher activity resolved and app did not reach foreground)", app));
}

base::Status AndroidDriver::Foreground(const std::string& app) { return Launch(app, {}); }

base::Status AndroidDriver::Terminate(const std::string& app) {
  InvalidateUI();
  return Shell({"am", "force-stop", android::DeviceQuote(app)});
}

base::Status AndroidDriver::OpenURL(const std::string& url) {
  InvalidateUI();
  return Shell({"am", "start", "-a", "android.intent.action.VIEW", "-d", android::DeviceQuote(url)});
}

base::Status AndroidDriver::Background() {
  InvalidateUI();
  return Shell({"input", "keyevent", "3"});
}

// ---- input ----

base::Status AndroidDriver::Tap(int x, int y) {
  InvalidateUI();
  return Shell({"input", "tap", std::to_string(x), std::to_string(y)});
}

base::Status AndroidDriver::Swipe(int x1, int y1, int x2, int y2) {
  InvalidateUI();
  return Shell({"input", "swipe", std::to_string(x1), std::to_string(y1), std::to_string(x2), std::to_string(y2)});
}

base::Status AndroidDriver::Text(const std::string& text) {
  InvalidateUI();
  // The device's input turns every "%s" into a blank: a "%s" of the text
  // itself is sent as "%" and "s" in two calls, so that it stays as typed.
  for (const auto& chunk : android::TextChunks(text)) {
    if (auto st = Shell({"input", "text", android::DeviceQuote(chunk)}); !st) return st;
  }
  return base::Ok();
}

base::Status AndroidDriver::Button(const std::string& name) {
  int code = android::KeyCode(name);
  if (code < 0) {
    return base::Fail(base::Errorf("unknown button %q (home|back|enter|menu|app_switch|lock)", name));
  }
  InvalidateUI();
  return Shell({"input", "keyevent", std::to_string(code)});
}

base::Status AndroidDriver::Screenshot(const std::string& png_path) {
  return CaptureTo(ctx_, png_path, android::AdbProgram(), Adb({"exec-out", "screencap", "-p"}));
}

// ---- labels ----

bool AndroidDriver::HasLabel(const std::string& label) { return Find(label).found; }

base::Status AndroidDriver::WaitFor(const std::string& label, Millis limit) {
  auto deadline = ctx_.pacer().Now() + limit;
  while (true) {
    if (Find(label).found) return base::Ok();
    if (ctx_.pacer().Now() >= deadline) return base::Fail(base::Errorf("timed out waiting for %q", label));
    ctx_.pacer().Sleep(kWaitForPoll);
  }
}

base::Status AndroidDriver::TapText(const std::string& label) {
  return SeekTap(
      ctx_.pacer(), label, kScrollBudget, [this](const std::string& l) { return Find(l); },
      [this](int x, int y) { return Tap(x, y); },
      [this](int x1, int y1, int x2, int y2) { return Swipe(x1, y1, x2, y2); }, [this] { return SizeOK(); });
}

base::Status AndroidDriver::ScrollTo(const std::string& label) {
  return SeekTap(
      ctx_.pacer(), label, kScrollBudget, [this](const std::string& l) { return Find(l); },
      [](int, int) { return base::Ok(); }, [this](int x1, int y1, int x2, int y2) { return Swipe(x1, y1, x2, y2); },
      [this] { return SizeOK(); });
}

base::Result<Size> AndroidDriver::ScreenSize() {
  auto out = OutputAdb({"shell", "wm", "size"});
  if (!out) return base::Fail(out.error());
  return android::ParseWMSize(*out);
}

base::Result<Tree> AndroidDriver::DumpTree() {
  auto xml = DumpUI();
  return Tree{xml ? *xml : std::string(), "xml"};
}

base::Result<std::vector<std::string>> AndroidDriver::VisibleLabels() {
  std::vector<std::string> labels;
  auto xml = DumpUI();
  if (!xml) return labels;
  for (std::string_view node : android::SplitNodes(*xml)) {
    for (const char* attr : {"text", "content-desc"}) {
      auto raw = android::AttrValue(node, attr);
      if (!raw) continue;
      std::string value(base::TrimSpace(DecodeCharRefs(*raw)));
      if (value.empty() || std::find(labels.begin(), labels.end(), value) != labels.end()) continue;
      labels.push_back(std::move(value));
    }
  }
  return labels;
}

// ---- recording ----
//
// The device's recorder stops by itself after three minutes, so a recording
// is made of segments: each recorder gets a time limit below that, and a
// task starts the next one when one ends. RecordStop stops the current one,
// pulls every segment and joins them into the local file.

base::Result<base::Process> AndroidDriver::StartSegment() {
  int index = static_cast<int>(rec_segments_.size()) + 1;
  std::string remote = android::SegmentPath(index);
  Args args = Adb({"shell", "screenrecord", "--bit-rate", "8000000", "--time-limit",
                   std::to_string(segment_limit_.count()), remote});
  // What the recorder says goes to a file of its own, read back when it
  // fails: a pipe could fill while it runs for minutes.
  std::string tmpl = base::JoinPath(base::TempDir(), "brindlecast-rec-err-XXXXXX");
  int err_fd = ::mkstemp(tmpl.data());
  if (err_fd >= 0) ::unlink(tmpl.c_str());
  base::Command cmd;
  cmd.program = android::AdbProgram();
  cmd.args = args;
  cmd.new_group = true;
  if (err_fd >= 0) cmd.err = base::Stdio::Fd(err_fd);
  auto p = base::Process::Start(cmd);
  if (!p) {
    if (err_fd >= 0) ::close(err_fd);
    return p;
  }
  rec_segments_.push_back(remote);
  rec_good_.push_back(false);
  if (rec_err_fd_ >= 0) ::close(rec_err_fd_);
  rec_err_fd_ = err_fd;
  rec_args_ = std::move(args);
  return p;
}

base::Status AndroidDriver::RecordStart(const std::string& video_path) {
  if (rec_task_.joinable()) return base::Fail("a screen recording is already running");
  std::lock_guard<std::mutex> lock(rec_mu_);
  rec_remote_ = android::kRemoteRecording;
  rec_local_ = video_path;
  rec_segments_.clear();
  rec_good_.clear();
  rec_stopping_ = false;
  rec_ended_ = false;
  rec_error_.reset();
  auto p = StartSegment();
  if (!p) return base::Fail(p.error());
  rec_cmd_ = std::move(*p);
  rec_task_ = std::thread([this] { WatchSegments(); });
  // A program stopped by a signal ends the recorders here and on the device
  // and removes the segments.
  rec_slot_ = std::make_shared<RecSlot>();
  rec_slot_->driver = this;
  ctx_.AddCleanup([slot = rec_slot_] {
    std::lock_guard l(slot->mu);
    if (slot->driver) slot->driver->AbandonRecording();
  });
  return base::Ok();
}

std::string AndroidDriver::RecorderWords() {
  if (rec_err_fd_ < 0) return "";
  std::string text(4096, '\0');
  ssize_t n = ::pread(rec_err_fd_, text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return std::string(base::TrimSpace(text));
}

void AndroidDriver::WatchSegments() {
  while (true) {
    base::Process* p = nullptr;
    {
      std::lock_guard<std::mutex> lock(rec_mu_);
      p = rec_cmd_ ? &*rec_cmd_ : nullptr;
    }
    std::optional<base::ExitStatus> status;
    if (p) {
      auto waited = p->Wait();
      if (waited) status = *waited;
    }
    std::lock_guard<std::mutex> lock(rec_mu_);
    const bool clean = status && status->ok();
    if (clean && !rec_good_.empty()) rec_good_.back() = true;
    // Only a recorder that ended cleanly (at its time limit) is followed by
    // the next one: one that fails would fail again at once. One stopped by
    // the device's interrupt ends cleanly too; a failure status is its own.
    const bool failed = p && !clean && (!rec_stopping_ || (status && status->code > 0));
    if (failed) {
      std::string words = RecorderWords();
      rec_error_ = base::Errorf("recording segment %d: %s %v: %s: %s", static_cast<int>(rec_segments_.size()),
                                android::AdbProgram(), base::ListText(rec_args_),
                                status ? status->ToString() : std::string("lost"), words);
    } else if (!rec_stopping_ && p) {
      auto next = StartSegment();
      if (next) {
        rec_cmd_ = std::move(*next);
        continue;
      }
      rec_error_ = base::Errorf("recording segment %d: %w", static_cast<int>(rec_segments_.size()) + 1, next.error());
    }
    if (rec_err_fd_ >= 0) ::close(rec_err_fd_);
    rec_err_fd_ = -1;
    rec_ended_ = true;
    rec_cv_.notify_all();
    return;
  }
}

base::Status AndroidDriver::JoinSegments(const std::vector<std::string>& remotes, std::vector<std::string>& copied) {
  if (remotes.empty()) return base::Fail("no recording segment to pull");
  if (remotes.size() == 1) {
    auto st = RunAdb({"pull", remotes[0], rec_local_});
    if (st) copied.push_back(remotes[0]);
    return st;
  }
  if (!HaveFFmpeg()) return base::Fail("join recording segments: ffmpeg not found");
  auto made = MakeTempDir("brindlecast-rec-");
  if (!made) return base::Fail(base::Errorf("join recording segments: %w", made.error()));
  const std::string dir = *made;
  auto cleanup = [&] { RemoveTree(dir); };
  // A segment that cannot be pulled is left out: the others still make
  // the recording.
  std::string list;
  std::vector<std::string> pulled;
  std::optional<base::Error> pull_error;
  for (size_t i = 0; i < remotes.size(); ++i) {
    std::string part = base::JoinPath(dir, "part-" + std::to_string(i + 1) + ".mp4");
    if (auto st = RunAdb({"pull", remotes[i], part}); !st) {
      if (!pull_error) pull_error = st.error();
      continue;
    }
    pulled.push_back(remotes[i]);
    list += "file " + android::DeviceQuote(part) + "\n";
  }
  if (list.empty()) {
    cleanup();
    return base::Fail(*pull_error);
  }
  std::string list_path = base::JoinPath(dir, "segments.txt");
  if (auto st = base::WriteFileAtomic(list_path, list); !st) {
    cleanup();
    return base::Fail(st.error().Wrap("join recording segments"));
  }
  auto st = Run(ctx_, "ffmpeg",
                {"-y", "-loglevel", "error", "-f", "concat", "-safe", "0", "-i", list_path, "-c", "copy", rec_local_});
  cleanup();
  if (st) copied.insert(copied.end(), pulled.begin(), pulled.end());
  return st;
}

base::Status AndroidDriver::RecordStop() {
  if (!rec_task_.joinable()) return base::Fail("no screen recording is running");
  ReleaseRecSlot();
  {
    std::lock_guard<std::mutex> lock(rec_mu_);
    rec_stopping_ = true;
  }
  // A recorder started just before may not be running on the device yet
  // when the first interrupt comes: it is sent again every second until
  // the recording's task is done.
  bool killed = false;
  {
    const auto deadline = std::chrono::steady_clock::now() + stop_limit_;
    std::unique_lock<std::mutex> lock(rec_mu_);
    while (!rec_ended_) {
      if (std::chrono::steady_clock::now() >= deadline) {
        if (rec_cmd_) KillGroup(*rec_cmd_);
        killed = true;
        break;
      }
      lock.unlock();
      (void)Shell({"pkill", "-INT", "screenrecord"});
      lock.lock();
      auto next = std::min(deadline, std::chrono::steady_clock::now() + kStopResend);
      rec_cv_.wait_until(lock, next, [this] { return rec_ended_; });
    }
  }
  rec_task_.join();
  std::vector<std::string> all, good;
  {
    std::lock_guard<std::mutex> lock(rec_mu_);
    rec_cmd_.reset();
    all = rec_segments_;
    // The recorder that had to be killed still gets its copy attempted:
    // what it wrote until then is the end of the recording.
    if (killed && !rec_good_.empty()) rec_good_.back() = true;
    for (size_t i = 0; i < all.size(); ++i) {
      if (rec_good_[i]) good.push_back(all[i]);
    }
  }
  ctx_.pacer().Sleep(Millis(1000));
  base::Status joined = base::Ok();
  std::vector<std::string> copied;
  if (!good.empty() || !rec_error_) joined = JoinSegments(good, copied);
  // A segment whose copy failed stays on the device, where it can still be
  // fetched; the copied ones and those of failed recorders go.
  Args rm = {"rm", "-f"};
  for (const auto& remote : all) {
    const bool tried = std::find(good.begin(), good.end(), remote) != good.end();
    const bool kept = tried && std::find(copied.begin(), copied.end(), remote) == copied.end();
    if (!kept) rm.push_back(remote);
  }
  if (rm.size() > 2) (void)Shell(rm);
  if (rec_error_) return base::Fail(*rec_error_);
  return joined;
}

// ---- creation ----

base::Result<std::unique_ptr<AndroidDriver>> NewAndroidDriver(RunContext& ctx, const std::string& device) {
  std::string avd = device;
  if (avd.empty()) {
    auto out = Output(ctx, android::EmulatorProgram(), {"-list-avds"});
    if (!out) return base::Fail(out.error());
    for (std::string_view line : android::SplitLines(base::TrimSpace(*out))) {
      line = base::TrimSpace(line);
      if (!line.empty()) {
        avd = std::string(line);
        break;
      }
    }
    if (avd.empty()) return base::Fail("no Android AVDs found (create one with avdmanager)");
  }
  return std::make_unique<AndroidDriver>(ctx, avd);
}

}  // namespace quenlor::brindlecast
