// Touch, key and rotation input to the running emulator.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "agent/internal/emulator/input_internal.h"
#include "agent/internal/emulator/internal.h"
#include "pkg/base/fd.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"
#include "pkg/httpc/httpc.h"

namespace quenlor::emulator {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxQueuedTouches = 32;
constexpr auto kAdbLimit = 5s;
constexpr auto kDevicesLimit = 3s;
constexpr auto kSerialReuse = 10s;
constexpr auto kIosInputLimit = 5000ms;
constexpr size_t kIosErrorBody = 512;

// Below 0 (and NaN) becomes 0, above 1 becomes 1.
double Clamp01(double v) {
  if (!(v > 0)) return 0;
  return v > 1 ? 1 : v;
}

// One size of "wm size": "1080x2340"; 0 for what is not a positive number.
std::pair<int, int> ReadSize(std::string_view text) {
  text = base::TrimSpace(text);
  size_t x = text.find('x');
  if (x == std::string_view::npos) return {0, 0};
  auto num = [](std::string_view part) {
    auto n = base::ParseInt(base::TrimSpace(part));
    return n && *n > 0 && *n <= 1 << 20 ? static_cast<int>(*n) : 0;
  };
  return {num(text.substr(0, x)), num(text.substr(x + 1))};
}

// adb, aimed at the serial when there is one, with the words after it.
base::Command Adb(const std::string& serial, std::initializer_list<std::string> words) {
  base::Command cmd;
  cmd.program = AndroidTool("adb");
  if (!serial.empty()) cmd.args = {"-s", serial};
  cmd.args.insert(cmd.args.end(), words);
  return cmd;
}

// Opens the trace for appending without following a link: an existing file
// is opened as it is, a missing one is created exclusively.
base::Fd OpenTrace(const std::string& path) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  for (int attempt = 0; attempt < 2; ++attempt) {
    base::Fd fd(::open(path.c_str(), kFlags));
    if (!fd.valid() && errno == ENOENT) fd = base::Fd(::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0644));
    if (fd.valid()) {
      struct stat st {};
      if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
      return fd;
    }
    if (errno != EEXIST) return {};
  }
  return {};
}

}  // namespace

namespace internal {

int ScalePosition(double fraction, int size) { return static_cast<int>(std::lround(fraction * size)); }

std::string ChooseEmulatorSerial(std::string_view devices_out) {
  std::string first;
  for (const auto& line : base::Split(devices_out, '\n')) {
    auto f = base::Fields(line);
    if (f.size() < 2 || f[1] != "device" || !base::HasPrefix(f[0], "emulator-")) continue;
    if (f[0] == "emulator-5554") return std::string(f[0]);
    if (first.empty()) first = f[0];
  }
  return first;
}

std::string AndroidSerial(const base::Stop* stop) {
  auto r = RunCombined(Adb("", {"devices"}), kDevicesLimit, stop);
  if (!r.status) return {};
  return ChooseEmulatorSerial(r.out);
}

base::Result<std::pair<int, int>> ParseWmSize(std::string_view out) {
  std::pair<int, int> physical{0, 0}, override_size{0, 0};
  for (const auto& raw : base::Split(out, '\n')) {
    std::string_view line = base::TrimSpace(raw);
    if (base::HasPrefix(line, "Physical size:")) {
      physical = ReadSize(line.substr(std::string_view("Physical size:").size()));
    } else if (base::HasPrefix(line, "Override size:")) {
      override_size = ReadSize(line.substr(std::string_view("Override size:").size()));
    }
  }
  auto size = override_size.first > 0 && override_size.second > 0 ? override_size : physical;
  if (size.first <= 0 || size.second <= 0)
    return base::Fail(base::Errorf("could not parse screen size from %q", base::TrimSpace(out)));
  return size;
}

std::string EscapeAndroidText(std::string_view text) {
  std::string spaced;
  for (char c : text) {
    if (c == ' ')
      spaced += "%s";
    else
      spaced += c;
  }
  return base::ShellQuote(spaced);
}

std::string_view AndroidKeyCode(std::string_view button) {
  static const std::pair<std::string_view, std::string_view> kCodes[] = {
      {"back", "KEYCODE_BACK"},
      {"home", "KEYCODE_HOME"},
      {"lock", "KEYCODE_POWER"},
      {"power", "KEYCODE_POWER"},
      {"recents", "KEYCODE_APP_SWITCH"},
      {"appswitch", "KEYCODE_APP_SWITCH"},
      {"app_switch", "KEYCODE_APP_SWITCH"},
      {"volumeup", "KEYCODE_VOLUME_UP"},
      {"volume_up", "KEYCODE_VOLUME_UP"},
      {"volumedown", "KEYCODE_VOLUME_DOWN"},
      {"volume_down", "KEYCODE_VOLUME_DOWN"},
  };
  const std::string lower = base::ToLower(button);
  for (const auto& [name, code] : kCodes)
    if (name == lower) return code;
  return {};
}

const char kAndroidRotateScript[] =
    "settings put system accelerometer_rotation 0; if [ \"$(settings get system user_rotation)\" = 0 ]; then "
    "settings put system user_rotation 1; else settings put system user_rotation 0; fi";

std::optional<IosInput> IosInputFor(std::string_view button, std::string_view text) {
  nlohmann::ordered_json body;
  if (!text.empty()) {
    body["action"] = "text";
    body["text"] = std::string(text);
  } else {
    std::string b = base::ToLower(button);
    if (b == "rotate") {
      body["action"] = "rotate";
    } else if (b == "home" || b == "recents" || b == "lock" || b == "siri" || b == "power") {
      body["action"] = "button";
      body["button"] = b == "power" ? "lock" : b;
    } else {
      return std::nullopt;
    }
  }
  return IosInput{body["action"].get<std::string>(), base::EncodeJSON(body)};
}

}  // namespace internal

// ---- Touches ----

void Manager::traceTouch(std::string_view action, double x, double y) {
  std::call_once(traceOnce_, [this] {
    if (auto dir = base::PrivateRuntimeDir()) traceDir_ = *dir;
  });
  if (traceDir_.empty()) return;
  struct stat st {};
  if (lstat(base::JoinPath(traceDir_, "quenlor-touch-debug").c_str(), &st) != 0) return;
  base::Fd fd = OpenTrace(base::JoinPath(traceDir_, "quenlor-touch.log"));
  if (!fd.valid()) return;
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&secs, &local);
  char clock[16];
  std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
  const std::string act(action.substr(0, 64));
  char line[160];
  int n = std::snprintf(line, sizeof line, "%s.%03d %-4s %.3f %.3f\n", clock, static_cast<int>(ms), act.c_str(), x, y);
  if (n > 0) (void)base::WriteFull(fd.get(), std::string_view(line, std::min<size_t>(n, sizeof line - 1)));
}

base::Status Manager::InjectTouch(std::string_view action, double x, double y, int32_t) {
  traceTouch(action, x, y);
  x = Clamp01(x);
  y = Clamp01(y);
  const core::EmulatorEntry* e = running();
  if (!e) return base::Fail("no emulator is running");
  if (e->Platform == "ios") return injectIOS(action, x, y, *e);
  if (e->Platform == "android") return injectAndroid(action, x, y);
  return base::Fail(base::Errorf("touch injection unsupported for platform %q", e->Platform));
}

base::Status Manager::injectAndroid(std::string_view action, double x, double y) {
  std::string act(action);
  for (char& c : act) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (act != "DOWN" && act != "MOVE" && act != "UP") return base::Ok();
  std::lock_guard<std::mutex> lock(andMu_);
  if (act == "MOVE" && !andQueue_.empty() && andQueue_.back().action == "MOVE") {
    andQueue_.back().x = x;
    andQueue_.back().y = y;
  } else {
    andQueue_.push_back({std::move(act), x, y});
  }
  if (andQueue_.size() > kMaxQueuedTouches)
    andQueue_.erase(andQueue_.begin(), andQueue_.end() - static_cast<std::ptrdiff_t>(kMaxQueuedTouches));
  if (!andRun_) {
    andRun_ = true;
    if (!andWorker_) {
      andWorker_ = true;
      tasks_->Go([this] { drainAndroid(); });
    } else {
      andCv_.notify_one();
    }
  }
  return base::Ok();
}

// The one drain task. It sends the queued touches oldest first, one at a
// time, and between bursts waits for the next rather than ending, so that a
// manager's life costs one thread however many bursts come.
void Manager::drainAndroid() {
  base::SetThreadName("emu-touch");
  auto wake = stop_.OnRaise([this] {
    std::lock_guard<std::mutex> lock(andMu_);
    andCv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(andMu_);
  while (!stop_.Raised()) {
    if (andQueue_.empty()) {
      andRun_ = false;
      andCv_.wait(lock, [this] { return !andQueue_.empty() || stop_.Raised(); });
      continue;
    }
    AndroidTouch t = std::move(andQueue_.front());
    andQueue_.erase(andQueue_.begin());
    lock.unlock();
    sendAndroidTouch(t);
    lock.lock();
  }
  andRun_ = false;
}

void Manager::sendAndroidTouch(const AndroidTouch& t) {
  auto size = androidScreen();
  if (!size) {
    log_.Debug("emulator touch inject", {{"err", size.error()}});
    return;
  }
  std::vector<std::string> words{"motionevent", t.action, std::to_string(internal::ScalePosition(t.x, size->first)),
                                 std::to_string(internal::ScalePosition(t.y, size->second))};
  auto st = opts_.inject ? opts_.inject(words) : adbInput(words);
  if (!st) log_.Debug("emulator touch inject", {{"action", t.action}, {"err", st.error()}});
}

base::Status Manager::adbInput(const std::vector<std::string>& words) {
  base::Command cmd = Adb(androidSerialCached(), {"shell", "input"});
  cmd.args.insert(cmd.args.end(), words.begin(), words.end());
  auto r = internal::RunCombined(std::move(cmd), kAdbLimit, &stop_);
  if (!r.status) return base::Fail(base::Errorf("adb input: %v: %s", r.status.error(), base::TrimSpace(r.out)));
  return base::Ok();
}

base::Result<std::pair<int, int>> Manager::androidScreen() {
  {
    std::lock_guard<std::mutex> lock(injMu_);
    if (androidW_ > 0 && androidH_ > 0) return std::pair{androidW_, androidH_};
  }
  auto r = internal::RunCombined(Adb(androidSerialCached(), {"shell", "wm", "size"}), kAdbLimit, &stop_);
  if (!r.status) return base::Fail(base::Errorf("wm size: %v", r.status.error()));
  auto size = internal::ParseWmSize(r.out);
  if (!size) return size;
  std::lock_guard<std::mutex> lock(injMu_);
  androidW_ = size->first;
  androidH_ = size->second;
  return size;
}

std::string Manager::androidSerialCached() {
  std::lock_guard<std::mutex> lock(serialMu_);
  const auto now = std::chrono::steady_clock::now();
  if (!serial_.empty() && now - serialAt_ < kSerialReuse) return serial_;
  serial_ = internal::AndroidSerial(&stop_);
  serialAt_ = now;
  return serial_;
}

// ---- Keys ----

base::Status Manager::InjectKey(std::string_view button, std::string_view text) {
  const core::EmulatorEntry* e = running();
  if (!e) return base::Fail("no emulator is running");
  if (e->Platform == "ios") return injectIOSKey(*e, button, text);
  if (e->Platform != "android")
    return base::Fail(base::Errorf("key injection unsupported for platform %q", e->Platform));
  if (!text.empty()) return adbInput({"text", internal::EscapeAndroidText(text)});
  if (base::ToLower(button) == "rotate") return rotateAndroid();
  std::string_view code = internal::AndroidKeyCode(button);
  if (code.empty()) return base::Fail(base::Errorf("unknown emulator button %q", button));
  return adbInput({"keyevent", std::string(code)});
}

base::Status Manager::rotateAndroid() {
  auto r = internal::RunCombined(Adb(internal::AndroidSerial(&stop_), {"shell", internal::kAndroidRotateScript}),
                                 kAdbLimit, &stop_);
  if (!r.status) return base::Fail(base::Errorf("adb rotate: %v: %s", r.status.error(), base::TrimSpace(r.out)));
  std::lock_guard<std::mutex> lock(injMu_);
  androidW_ = 0;
  androidH_ = 0;
  return base::Ok();
}

base::Status Manager::injectIOSKey(const core::EmulatorEntry& e, std::string_view button, std::string_view text) {
  auto in = internal::IosInputFor(button, text);
  if (!in) return base::Ok();
  if (e.StreamPort <= 0) return base::Fail("iOS input needs the simulator stream");
  httpc::Request req;
  req.method = "POST";
  req.url = base::Format("http://127.0.0.1:%d/input", e.StreamPort);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = in->body;
  req.timeout = kIosInputLimit;
  req.maxResponseBytes = kIosErrorBody;
  req.keepPartialBody = true;
  req.stop = &stop_;
  auto resp = httpc::Client().Do(req);
  if (!resp) return base::Fail(base::Errorf("iOS %s: %v", in->action, resp.error()));
  if (resp->status >= 300) {
    std::string_view body(resp->body);
    return base::Fail(base::Errorf("iOS %s: %s", in->action, base::TrimSpace(body.substr(0, kIosErrorBody))));
  }
  return base::Ok();
}

}  // namespace quenlor::emulator
