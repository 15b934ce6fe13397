// The iOS simulator's device operations: location, privacy grants, the log,
// crash reports and system permission alerts.
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/retry.h"
#include "pkg/base/strings.h"
#include "tools/brindlecast/ios.h"
#include "tools/brindlecast/pace.h"

namespace quenlor::brindlecast {
namespace {

// The names the messages list: Android's table (the simulator takes
// "reminders" and "motion" as well).
constexpr const char* kPermNames = "camera|microphone|location|location-always|notifications|photos|contacts|calendar";
constexpr int kCrashAttempts = 10;
constexpr Millis kCrashPause{1000};
// A report's header is its first line; more is not a header.
constexpr size_t kMaxHeader = 1u << 20;

// The buttons of a permission alert that allow, most useful first.
const char* const kAllowLabels[] = {"Allow While Using App", "Allow Full Access", "Change to Always Allow", "Allow"};

}  // namespace

namespace ios {

const std::vector<std::pair<std::string, std::string>>& Perms() {
  static const auto* perms = new std::vector<std::pair<std::string, std::string>>{
      {"camera", "camera"},     {"microphone", "microphone"},
      {"location", "location"}, {"location-always", "location-always"},
      {"photos", "photos"},     {"contacts", "contacts"},
      {"calendar", "calendar"}, {"reminders", "reminders"},
      {"motion", "motion"}};
  return *perms;
}

std::string LogTime(std::chrono::system_clock::time_point t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  localtime_r(&secs, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

base::Result<std::string> CrashReportDir() {
  auto home = base::HomeDir();
  if (!home) return base::Fail(home.error());
  return base::JoinPath(*home, "Library/Logs/DiagnosticReports");
}

}  // namespace ios

base::Status IOSDriver::SetLocation(double latitude, double longitude) {
  char point[96];
  std::snprintf(point, sizeof point, "%f,%f", latitude, longitude);
  return Run(ctx_, "xcrun", Simctl({"location", udid_, "set", point}));
}

base::Status IOSDriver::Grant(const std::string& app, const std::vector<std::string>& permissions) {
  for (const std::string& name : permissions) {
    const std::string key = base::ToLower(name);
    const auto& perms = ios::Perms();
    auto it = std::find_if(perms.begin(), perms.end(), [&](const auto& p) { return p.first == key; });
    if (it != perms.end()) {
      if (auto st = Run(ctx_, "xcrun", Simctl({"privacy", udid_, "grant", it->second, app})); !st) return st;
      continue;
    }
    if (key == "notifications") {
      ctx_.Say("  · grant notifications: not supported by simctl (answer the prompt with allowPermissions)");
      continue;
    }
    return base::Fail(base::Format("unknown permission %q (%s)", name, kPermNames));
  }
  return base::Ok();
}

void IOSDriver::MarkLogs() { log_mark_ = std::chrono::system_clock::now(); }

base::Result<bool> IOSDriver::LogContains(const std::string& text) {
  const auto start = log_mark_ == std::chrono::system_clock::time_point{}
                         ? std::chrono::system_clock::now() - std::chrono::seconds(60)
                         : log_mark_;
  auto out = Output(ctx_, "xcrun",
                    Simctl({"spawn", udid_, "log", "show", "--style", "compact", "--start", ios::LogTime(start),
                            "--predicate", base::Format("eventMessage CONTAINS %q", text)}));
  if (!out) return base::Fail(out.error());
  return out->find(text) != std::string::npos;
}

bool IOSDriver::AppRunning(const std::string& app) {
  auto out = Output(ctx_, "xcrun", Simctl({"spawn", udid_, "launchctl", "list"}));
  return out && out->find("UIKitApplication:" + app + "[") != std::string::npos;
}

std::string IOSDriver::CrashReport(const std::string& app) {
  // Without a home folder there is no report to read.
  auto reports = ios::CrashReportDir();
  if (!reports) return "";
  const std::string dir = *reports;
  auto names = base::ListNames(dir);
  if (!names) return "";
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    if (!name.ends_with(".ips")) continue;
    const std::string path = base::JoinPath(dir, name);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto mtime =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (mtime < log_mark_) continue;
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::string header;
    for (char c; header.size() < kMaxHeader && in.get(c) && c != '\n';) header += c;
    nlohmann::json j = base::ParseJSON(header).value_or(nlohmann::json(nlohmann::json::value_t::discarded));
    if (!j.is_object()) continue;
    auto id = j.find("bundleID");
    if (id != j.end() && id->is_string() && id->get<std::string>() == app) return "crash report " + path;
  }
  return "";
}

std::string IOSDriver::CrashSince(const std::string& app) {
  if (app.empty() || log_mark_ == std::chrono::system_clock::time_point{}) return "";
  // The report may be written a while after the app went; an app that runs
  // did not crash.
  struct Look {
    std::string report;
    bool settled;
  };
  return base::RetryWithPause(
             {.attempts = kCrashAttempts, .pause = kCrashPause}, PauseOn(ctx_.pacer()),
             [&]() -> Look {
               if (std::string report = CrashReport(app); !report.empty()) return {std::move(report), true};
               return {"", AppRunning(app)};
             },
             [](const Look& l) { return !l.settled; })
      .report;
}

std::pair<std::string, bool> IOSDriver::AnswerPrompt() {
  const auto* tree = DescribeAll();
  if (!tree) return {"", false};
  for (const char* label : kAllowLabels) {
    for (const ios::AxElement& e : *tree) {
      if (e.type != "Button" || e.ax_label != label || !(e.width > 0)) continue;
      const Hit c = ios::Centre(e);
      // A tap that did not reach the simulator answered nothing.
      if (!Tap(c.x, c.y)) return {"", false};
      return {label, true};
    }
  }
  return {"", false};
}

}  // namespace quenlor::brindlecast
