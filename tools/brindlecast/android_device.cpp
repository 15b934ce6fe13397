// The device operations of the Android driver: rotation, a simulated
// location kept fresh by a task of its own, permission grants, log marks and
// searches, the crash check after a flow, and the answers to the system's
// permission prompt and its "isn't responding" dialog.
#include <array>
#include <charconv>
#include <cmath>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "tools/brindlecast/android.h"
#include "tools/brindlecast/match.h"
#include "tools/brindlecast/media.h"
#include "tools/brindlecast/pace.h"

namespace quenlor::brindlecast {

namespace android {

namespace {

struct Rotation {
  std::string_view name;
  int user_rotation;
};
constexpr std::array<Rotation, 5> kRotations{{
    {"portrait", 0},
    {"landscape", 1},
    {"landscape-left", 1},
    {"portrait-upside-down", 2},
    {"landscape-right", 3},
}};

}  // namespace

const std::vector<Permission>& AndroidPerms() {
  static const std::vector<Permission> perms{
      {"camera", {"android.permission.CAMERA"}},
      {"microphone", {"android.permission.RECORD_AUDIO"}},
      {"location", {"android.permission.ACCESS_FINE_LOCATION", "android.permission.ACCESS_COARSE_LOCATION"}},
      {"location-always",
       {"android.permission.ACCESS_FINE_LOCATION", "android.permission.ACCESS_COARSE_LOCATION",
        "android.permission.ACCESS_BACKGROUND_LOCATION"}},
      {"notifications", {"android.permission.POST_NOTIFICATIONS"}},
      {"photos", {"android.permission.READ_MEDIA_IMAGES", "android.permission.READ_MEDIA_VIDEO"}},
      {"contacts", {"android.permission.READ_CONTACTS", "android.permission.WRITE_CONTACTS"}},
      {"calendar", {"android.permission.READ_CALENDAR", "android.permission.WRITE_CALENDAR"}},
  };
  return perms;
}

std::string GeoNumber(double v) {
  // The shortest text that reads back to the same double, with an exponent
  // only for the tiny magnitudes (as 1e-05).
  std::array<char, 64> buf{};
  const bool tiny = v != 0 && std::fabs(v) < 1e-4;
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v,
                                 tiny ? std::chars_format::scientific : std::chars_format::fixed);
  if (ec != std::errc()) return base::Format("%v", v);
  return std::string(buf.data(), end);
}

Args GeoFix(double latitude, double longitude, int n) {
  const double j = (n % 2) * 0.00001;
  return {"emu", "geo", "fix", GeoNumber(longitude + j), GeoNumber(latitude + j)};
}

std::string CrashText(std::string_view crash_log, const std::string& app) {
  if (app.empty()) return "";
  // The crash report names its process as "Process: APP, PID: N": the id
  // must end there, so that another app whose id merely begins with this
  // one's does not count.
  const std::string marker = "Process: " + app;
  bool ours = false;
  for (size_t at = crash_log.find(marker); at != std::string_view::npos; at = crash_log.find(marker, at + 1)) {
    const size_t after = at + marker.size();
    if (after == crash_log.size() || crash_log[after] == ',' || crash_log[after] == ' ' || crash_log[after] == '\t' ||
        crash_log[after] == '\r' || crash_log[after] == '\n') {
      ours = true;
      break;
    }
  }
  if (!ours) return "";
  std::vector<std::string> taken;
  for (const std::string& line : base::Split(crash_log, '\n')) {
    if (line.find("FATAL EXCEPTION") == std::string::npos && line.find("Exception") == std::string::npos &&
        line.find("Caused by") == std::string::npos) {
      continue;
    }
    std::string_view keep = line;
    constexpr std::string_view kTag = "AndroidRuntime:";
    if (size_t tag = keep.find(kTag); tag != std::string_view::npos) keep = keep.substr(tag + kTag.size());
    taken.emplace_back(base::TrimSpace(keep));
    if (taken.size() == 4) break;
  }
  std::string out;
  for (size_t i = 0; i < taken.size(); ++i) {
    if (i > 0) out += " | ";
    out += taken[i];
  }
  return out;
}

}  // namespace android

namespace {

using namespace std::chrono_literals;

constexpr const char* kPermissionNames =
    "camera|microphone|location|location-always|notifications|photos|contacts|calendar";
// Each fix of the location task is a short emulator console command; one
// that hangs must not hold up the stop for long.
constexpr auto kFixLimit = 30s;
constexpr auto kFixEvery = 2s;

// The prompt's allowing buttons, best first.
constexpr std::array<std::string_view, 4> kAllowIds{
    "permission_allow_foreground_only_button",
    "permission_allow_button",
    "permission_allow_always_radio_button",
    "allow_button",
};

base::Status SendFix(const RunContext& ctx, const std::string& serial, double latitude, double longitude, int n,
                     std::chrono::nanoseconds limit) {
  Args args{"-s", serial};
  for (std::string& a : android::GeoFix(latitude, longitude, n)) args.push_back(std::move(a));
  return Run(ctx, android::AdbProgram(), args, limit);
}

}  // namespace

// The running location task as its clean-up sees it: the task's stop and
// the signal it raises as it ends. Empty once the clean-up has stopped it.
struct AndroidDriver::GeoSlot {
  std::mutex mu;
  std::optional<base::Stop> stop, done;
};

base::Status AndroidDriver::Rotate(const std::string& orientation) {
  InvalidateUI();
  if (base::EqualFold(orientation, "auto")) {
    return Shell({"settings", "put", "system", "accelerometer_rotation", "1"});
  }
  const std::string lowered = base::ToLower(orientation);
  const android::Rotation* hit = nullptr;
  for (const auto& r : android::kRotations) {
    if (r.name == lowered) hit = &r;
  }
  if (!hit) {
    return base::Fail(base::Errorf(
        "unknown rotation %q (portrait|landscape|landscape-right|portrait-upside-down|auto)",
        orientation));
  }
  if (auto off = Shell({"settings", "put", "system", "accelerometer_rotation", "0"}); !off) return off;
  return Shell({"settings", "put", "system", "user_rotation", std::to_string(hit->user_rotation)});
}

base::Status AndroidDriver::SetLocation(double latitude, double longitude) {
  if (!base::HasPrefix(serial_, "emulator-")) {
    return base::Fail(base::Errorf("location needs an emulator (%s is a device)", serial_));
  }
  if (auto first = SendFix(ctx_, serial_, latitude, longitude, 0, kCommandLimit); !first) return first;
  if (!geo_slot_) geo_slot_ = std::make_shared<GeoSlot>();
  StopLocationTask();
  base::Stop stop, done;
  geo_stop_ = stop;
  // A task that replaces another keeps its clean-up; the first one since the
  // start, or since the clean-up ran, registers it. The check and the new
  // task's stop go in together: a clean-up that runs in between would leave
  // the new task without one.
  bool must_register = false;
  {
    std::lock_guard l(geo_slot_->mu);
    must_register = !geo_slot_->stop.has_value();
    geo_slot_->stop = stop;
    geo_slot_->done = done;
  }
  geo_task_ = std::thread([&ctx = ctx_, stop, done, serial = serial_, latitude, longitude] {
    for (int n = 1; !stop.WaitFor(kFixEvery); ++n) (void)SendFix(ctx, serial, latitude, longitude, n, kFixLimit);
    done.Raise();
  });
  if (must_register) {
    ctx_.AddCleanup([slot = geo_slot_] {
      std::lock_guard l(slot->mu);
      if (!slot->stop) return;
      slot->stop->Raise();
      // The fix on its way, if any, goes before the clean-up is done.
      (void)slot->done->WaitFor(kFixLimit + 5s);
      slot->stop.reset();
      slot->done.reset();
    });
  }
  return {};
}

void AndroidDriver::StopLocationTask() {
  if (geo_stop_) geo_stop_->Raise();
  if (geo_task_.joinable()) geo_task_.join();
  geo_stop_.reset();
}

base::Status AndroidDriver::Grant(const std::string& app, const std::vector<std::string>& permissions) {
  for (const std::string& name : permissions) {
    const std::string lowered = base::ToLower(name);
    const android::Permission* perm = nullptr;
    for (const auto& p : android::AndroidPerms()) {
      if (p.name == lowered) perm = &p;
    }
    if (!perm) return base::Fail(base::Errorf("unknown permission %q (%s)", name, kPermissionNames));
    for (const std::string& android_name : perm->android) {
      if (auto granted = Shell({"pm", "grant", android::DeviceQuote(app), android_name}); !granted) {
        ctx_.Say(base::Format("  · grant %s: %v", android_name, FirstLine(granted.error().message())));
      }
    }
  }
  return {};
}

void AndroidDriver::MarkLogs() {
  auto now = OutputAdb({"shell", "date", android::DeviceQuote("+%m-%d %H:%M:%S.000")});
  if (now) log_mark_ = std::string(base::TrimSpace(*now));
}

std::string AndroidDriver::LogsSince(const std::string& buffer) {
  Args args{"logcat", "-d"};
  if (!buffer.empty()) {
    args.push_back("-b");
    args.push_back(buffer);
  }
  if (!log_mark_.empty()) {
    args.push_back("-T");
    args.push_back(log_mark_);
  }
  return OutputKeep(ctx_, android::AdbProgram(), Adb(std::move(args))).out;
}

base::Result<bool> AndroidDriver::LogContains(const std::string& text) {
  return LogsSince("").find(text) != std::string::npos;
}

std::string AndroidDriver::CrashSince(const std::string& app) {
  if (app.empty()) return "";
  return android::CrashText(LogsSince("crash"), app);
}

std::pair<std::string, bool> AndroidDriver::AnswerPrompt() {
  auto dump = DumpUI();
  if (!dump || dump->find("permissioncontroller") == std::string::npos) return {"", false};
  const std::vector<std::string_view> nodes = android::SplitNodes(*dump);
  for (std::string_view id : kAllowIds) {
    const std::string suffix = ":id/" + std::string(id);
    for (std::string_view node : nodes) {
      auto rid = android::AttrValue(node, "resource-id");
      if (!rid || !base::HasSuffix(*rid, suffix)) continue;
      auto bounds_text = android::AttrValue(node, "bounds");
      auto b = bounds_text ? android::ParseBounds(*bounds_text) : std::nullopt;
      if (!b) continue;
      // A tap that did not reach the device answered nothing.
      if (!Tap((b->x1 + b->x2) / 2, (b->y1 + b->y2) / 2)) return {"", false};
      if (id == "permission_allow_always_radio_button") {
        // The "allow always" choice is a radio button on a settings page:
        // once chosen, back returns to the app.
        ctx_.pacer().Sleep(500ms);
        (void)Button("back");
      }
      return {std::string(id), true};
    }
  }
  return {"", false};
}

std::pair<std::string, bool> AndroidDriver::DismissANR() {
  auto dump = DumpUI();
  if (!dump || (dump->find("isn&apos;t responding") == std::string::npos &&
                dump->find("isn't responding") == std::string::npos)) {
    return {"", false};
  }
  const std::vector<std::string_view> nodes = android::SplitNodes(*dump);
  std::string title;
  for (std::string_view node : nodes) {
    auto text = android::AttrValue(node, "text");
    if (text && LabelMatch(*text, "isn't responding")) title = NormLabel(*text);
  }
  for (std::string_view node : nodes) {
    auto text = android::AttrValue(node, "text");
    if (!text || NormLabel(*text) != "wait") continue;
    auto bounds_text = android::AttrValue(node, "bounds");
    auto b = bounds_text ? android::ParseBounds(*bounds_text) : std::nullopt;
    if (!b) continue;
    if (!Tap((b->x1 + b->x2) / 2, (b->y1 + b->y2) / 2)) return {"", false};
    return {title, true};
  }
  return {"", false};
}

}  // namespace quenlor::brindlecast
