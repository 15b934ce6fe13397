// The upload job record, its file "testflight-uploads.json", the log files
// of the runs and the snapshot that every TestFlight answer carries.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "agent/internal/publish/ios.h"
#include "pkg/base/fd.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/rfc3339.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::publish {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using Clock = std::chrono::system_clock;

constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";
constexpr size_t kFailedTail = 6000;
/// How many logs of one bundle id are kept.
constexpr size_t kKeptLogs = 5;
/// The shown percentage creeps by one for each whole period of a stage.
constexpr std::chrono::seconds kCreep{8};

// RFC 3339 in the computer's zone with up to nine fraction digits, trailing
// zeros dropped; the zero time for an unset one.
std::string timeText(Clock::time_point t) {
  if (t == Clock::time_point{}) return kZeroTime;
  std::string s = base::FormatRFC3339(t, base::TimeZone::kLocal, 9);
  size_t dot = s.find('.');
  if (dot == std::string::npos) return s;
  size_t end = dot + 1;
  while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
  size_t last = end;
  while (last > dot + 1 && s[last - 1] == '0') --last;
  if (last == dot + 1) last = dot;  // no fraction left: no dot either
  return s.substr(0, last) + s.substr(end);
}

// A time of the file: unset for the zero time and anything that does not
// read as a time the clock holds.
Clock::time_point readTime(const json& j, std::string_view key) {
  auto text = base::GetString(j, key);
  if (!text) return {};
  auto t = base::ParseRFC3339(*text);
  return t ? *t : Clock::time_point{};
}

std::string str(const json& j, std::string_view key) { return base::GetString(j, key).value_or(""); }

ojson encodeJob(const UploadJob& j) {
  ojson o = ojson::object();
  o["bundle"] = j.Bundle;
  o["app_id"] = j.AppID;
  o["app_name"] = j.AppName;
  o["build_number"] = j.BuildNumber;
  o["whats_new"] = j.WhatsNew;
  o["group_ids"] = j.GroupIDs.empty() ? ojson(nullptr) : ojson(j.GroupIDs);
  o["cwd"] = j.Cwd;
  o["state"] = j.State;
  o["stage"] = j.Stage;
  o["pct"] = j.Pct;
  o["ceil"] = j.Ceil;
  o["stage_at"] = timeText(j.StageAt);
  o["error"] = j.Error;
  o["share_note"] = j.ShareNote;
  o["log_path"] = j.LogPath;
  if (j.Adhoc) o["adhoc"] = true;
  if (!j.InstallURL.empty()) o["install_url"] = j.InstallURL;
  if (!j.InstallExpires.empty()) o["install_expires"] = j.InstallExpires;
  if (!j.InstallPage.empty()) o["install_page"] = j.InstallPage;
  if (j.Waiting) o["waiting"] = true;
  o["started"] = timeText(j.Started);
  o["finished"] = timeText(j.Finished);
  return o;
}

UploadJob decodeJob(const json& o) {
  UploadJob j;
  j.Bundle = str(o, "bundle");
  j.AppID = str(o, "app_id");
  j.AppName = str(o, "app_name");
  j.BuildNumber = str(o, "build_number");
  j.WhatsNew = str(o, "whats_new");
  if (const json* g = base::GetMember(o, "group_ids"); g && g->is_array()) {
    for (const json& id : *g) {
      if (id.is_string()) j.GroupIDs.push_back(id.get<std::string>());
    }
  }
  j.Cwd = str(o, "cwd");
  j.State = str(o, "state");
  j.Stage = str(o, "stage");
  j.Pct = base::GetInt(o, "pct").value_or(0);
  j.Ceil = base::GetInt(o, "ceil").value_or(0);
  j.StageAt = readTime(o, "stage_at");
  j.Error = str(o, "error");
  j.ShareNote = str(o, "share_note");
  j.LogPath = str(o, "log_path");
  j.Adhoc = base::GetBool(o, "adhoc").value_or(false);
  j.InstallURL = str(o, "install_url");
  j.InstallExpires = str(o, "install_expires");
  j.InstallPage = str(o, "install_page");
  j.Waiting = base::GetBool(o, "waiting").value_or(false);
  j.Started = readTime(o, "started");
  j.Finished = readTime(o, "finished");
  return j;
}

// The name of a log file split into its bundle part (with the "-" that
// ends it) and its build number; nullopt for any other name.
std::optional<std::pair<std::string, std::string>> logName(std::string_view name) {
  if (!base::HasSuffix(name, ".log")) return std::nullopt;
  name.remove_suffix(4);
  size_t dash = name.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view number = name.substr(dash + 1);
  if (number.empty() ||
      !std::all_of(number.begin(), number.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) {
    return std::nullopt;
  }
  return std::make_pair(std::string(name.substr(0, dash + 1)), std::string(number));
}

// Removes the logs of the same bundle id as `kept` beyond the newest
// kKeptLogs, `kept` (the log just made) counting as the newest.
void pruneLogs(const std::string& dir, const std::string& kept) {
  const std::string keptName = base::PathBase(kept);
  auto own = logName(keptName);
  if (!own) return;
  auto names = base::ListNames(dir);
  if (!names) return;
  struct Log {
    std::string name;
    struct timespec mtime;
  };
  std::vector<Log> logs;
  for (const std::string& n : *names) {
    if (n == keptName) continue;
    auto ln = logName(n);
    if (!ln || ln->first != own->first) continue;
    struct stat st;
    if (lstat(base::JoinPath(dir, n).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    logs.push_back({n, st.st_mtim});
  }
  if (logs.size() < kKeptLogs) return;
  std::sort(logs.begin(), logs.end(), [](const Log& a, const Log& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec > b.mtime.tv_nsec;
    return a.name > b.name;
  });
  for (size_t i = kKeptLogs - 1; i < logs.size(); ++i) {
    (void)unlink(base::JoinPath(dir, logs[i].name).c_str());
  }
}

}  // namespace

std::string encodeUploads(const UploadTable& t) {
  ojson o = ojson::object();
  for (const auto& [bundle, job] : t) {  // std::map: sorted by bundle id
    if (job) o[bundle] = encodeJob(*job);
  }
  return base::EncodeJSON(o, {.indent = 2});
}

UploadTable decodeUploads(std::string_view text) {
  UploadTable t;
  auto parsed = base::ParseJSON(text);
  if (!parsed || !parsed->is_object()) return t;
  for (const auto& [bundle, value] : parsed->items()) {
    if (!value.is_object()) continue;
    auto job = std::make_shared<UploadJob>(decodeJob(value));
    if (job->Bundle.empty()) job->Bundle = bundle;
    t[bundle] = std::move(job);
  }
  return t;
}

std::string uploadsPath(const State& s) { return base::JoinPath(base::DirName(s.path), "testflight-uploads.json"); }

std::string uploadLogsDir(const State& s) { return base::JoinPath(base::DirName(s.path), "testflight-logs"); }

std::string uploadLogPath(const State& s, const std::string& bundle, const std::string& build_number) {
  return base::JoinPath(uploadLogsDir(s), safeFileName(bundle) + "-" + build_number + ".log");
}

base::Result<int> openUploadLog(const State& s, const std::string& path) {
  const std::string dir = base::DirName(path);
  if (auto st = base::MkdirAll(dir, 0700); !st) return base::Fail(st.error());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  (void)s;
  pruneLogs(dir, path);
  return fd;
}

void loadUploads(State& s) {
  std::call_once(s.uploadsOnce, [&s] {
    std::lock_guard l(s.uploadMu);
    auto text = base::ReadFile(uploadsPath(s));
    s.uploads = text ? decodeUploads(*text) : UploadTable{};
    for (auto& [bundle, job] : s.uploads) {
      if (job->State != "building") continue;
      job->State = "stopped";
      job->Error = "The computer restarted during the build. Send it again.";
      job->Finished = s.now();
    }
  });
}

void saveUploadsLocked(State& s) {
  // A failed save leaves the old file; the table keeps the change.
  (void)base::WriteFileAtomic(uploadsPath(s), encodeUploads(s.uploads), 0600);
}

std::optional<v1::TestFlightUpload> uploadSnapshot(State& s, const std::string& bundle) {
  loadUploads(s);
  std::lock_guard l(s.uploadMu);
  auto it = s.uploads.find(bundle);
  if (it == s.uploads.end() || !it->second) return std::nullopt;
  const UploadJob& j = *it->second;
  v1::TestFlightUpload u;
  int64_t pct = 100;
  if (j.State == "building") {
    pct = j.Pct;
    if (pct < j.Ceil) {
      auto since = s.now() - j.StageAt;
      int64_t periods = since > Clock::duration::zero() ? since / kCreep : 0;
      pct = std::min(j.Ceil, pct + periods);
    }
  }
  u.set_build_number(j.BuildNumber);
  u.set_state(j.State);
  u.set_stage(j.Stage);
  u.set_percent(static_cast<int32_t>(std::clamp<int64_t>(pct, INT32_MIN, INT32_MAX)));
  u.set_error(j.Error);
  if (j.State == "failed" && !j.LogPath.empty()) {
    std::string tail = tailOf(j.LogPath, kFailedTail);
    // A cut at the front may split a character; the answer is UTF-8 text.
    size_t lead = 0;
    while (lead < tail.size() && lead < 3 && (static_cast<unsigned char>(tail[lead]) & 0xC0) == 0x80) ++lead;
    u.set_log_tail(base::RepairUTF8(std::string_view(tail).substr(lead)));
  }
  u.set_started(j.Started == Clock::time_point{} ? kZeroTime : base::FormatRFC3339(j.Started, base::TimeZone::kUTC));
  if (j.Finished != Clock::time_point{}) u.set_finished(base::FormatRFC3339(j.Finished, base::TimeZone::kUTC));
  u.set_share_note(j.ShareNote);
  u.set_adhoc(j.Adhoc);
  u.set_install_url(j.InstallURL);
  u.set_install_expires(j.InstallExpires);
  u.set_install_page(j.InstallPage);
  u.set_waiting(j.State == "building" && j.Waiting);
  return u;
}

std::string tailOf(const std::string& path, size_t n) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return "";
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || st.st_size < 0) return "";
  const size_t size = static_cast<size_t>(st.st_size);
  const size_t want = std::min(size, n);
  std::string out(want, '\0');
  size_t got = 0;
  while (got < want) {
    ssize_t r = pread(fd.get(), out.data() + got, want - got, static_cast<off_t>(size - want + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

std::string nonEmptyName(std::string_view name) {
  if (base::TrimSpaceRunes(name).empty()) return "Your app";
  return std::string(name);
}

std::string buildWord(std::string_view build_number) {
  if (build_number.empty()) return "the build";
  return "build " + std::string(build_number);
}

base::Error prepError(std::string sentence) {
  return base::Error(std::move(sentence)).WithKind(std::string(kPrepError));
}

bool isPrepError(const base::Error& e) { return e.kind() == kPrepError; }

}  // namespace quenlor::publish
