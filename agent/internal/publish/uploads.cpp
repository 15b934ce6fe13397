// Upload jobs: the start, the run (key, app state, build number, options,
// the build here or on a cloud Mac), the log follower that turns the
// build's output into stages, the end of a run, the processing watch, and
// cancel and dismiss.
#include <fcntl.h>
#include <poll.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "agent/internal/exec/env.h"
#include "agent/internal/proctree/proctree.h"
#include "agent/internal/publish/ios.h"
#include "pkg/base/fd.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "pkg/base/waiter.h"

namespace quenlor::publish {

const UploadMilestone kUploadMilestones[8] = {
    {R"((?i)pod install|Pods changed|Installing (packages|iOS parts)|Generating the iOS project)", 8, 14,
     "Syncing CocoaPods…"},
    {R"(^\s*(› )?(CompileC|CompileSwift|SwiftCompile|SwiftDriver|Compiling)\b|(?i)^Archiving )", 15, 55,
     "Building the app…"},
    {R"(^\s*(› )?(Ld |Linking ))", 52, 58, "Linking…"},
    {R"((?i)ARCHIVE SUCCEEDED)", 60, 63, "Built. Signing it…"},
    {R"((?i)-exportArchive|^> Signing the app|^Exporting)", 65, 71, "Signing it…"},
    {R"((?i)EXPORT SUCCEEDED|^Exported)", 74, 78, "Signed. Uploading…"},
    {R"((?i)^Uploading build|^> Uploading to App Store Connect|^> Uploading the app)", 80, 96, "Uploading…"},
    {R"((?i)^Uploaded build|Upload succeeded|UPLOAD SUCCEEDED)", 97, 98, "Upload finished…"},
};

namespace {

using Clock = std::chrono::system_clock;

constexpr size_t kReadBuffer = 256u << 10;
constexpr const char* kMask = "••••";

// The milestone rows compiled once: each row alone, and for each row the
// rows of its percentage or above as one multi-line pattern, which finds
// in a run of lines the next line that any of those rows matches.
class Milestones {
 public:
  Milestones() {
    // No match of the joined pattern takes in a line feed (\s included), so
    // each one lies within one line, where ^ and \b see what they see in
    // that line alone.
    RE2::Options joined;
    joined.set_never_nl(true);
    for (const UploadMilestone& m : kUploadMilestones) {
      rows_.push_back(std::make_unique<RE2>(m.re));
      std::string re = "(?m)";
      for (const UploadMilestone& o : kUploadMilestones) {
        if (o.pct < m.pct) continue;
        if (re.size() > 4) re += '|';
        re += "(?:" + std::string(o.re) + ")";
      }
      from_.push_back(std::make_unique<RE2>(re, joined));
    }
  }
  /// The first row whose pattern matches the line, or -1.
  int Match(std::string_view line) const {
    for (size_t i = 0; i < rows_.size(); ++i) {
      if (RE2::PartialMatch(line, *rows_[i])) return static_cast<int>(i);
    }
    return -1;
  }
  /// In text (lines each ended by a line feed), the start of the first line
  /// that a row above pct matches, or npos. Lines before it match none of
  /// those rows.
  size_t NextLine(std::string_view text, int64_t pct) const {
    const RE2* re = nullptr;
    int64_t lowest = 0;
    for (size_t i = 0; i < rows_.size(); ++i) {
      const int64_t p = kUploadMilestones[i].pct;
      if (p > pct && (!re || p < lowest)) {
        re = from_[i].get();
        lowest = p;
      }
    }
    if (!re) return std::string_view::npos;
    if (!re->ok()) return 0;  // every line is a candidate
    // Most runs have no such line: asking only whether there is one is the
    // quicker pass, and only a run that has one is searched for where.
    if (!re->Match(text, 0, text.size(), RE2::UNANCHORED, nullptr, 0)) return std::string_view::npos;
    re2::StringPiece m;
    if (!re->Match(text, 0, text.size(), RE2::UNANCHORED, &m, 1)) return std::string_view::npos;
    const size_t at = static_cast<size_t>(m.data() - text.data());
    const size_t nl = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
    return nl == std::string_view::npos ? 0 : nl + 1;
  }

 private:
  std::vector<std::unique_ptr<RE2>> rows_;
  std::vector<std::unique_ptr<RE2>> from_;  ///< from_[i]: the rows whose pct is at least row i's
};

const Milestones& milestones() {
  static const Milestones m;  // compiled once, never changed: no wiring
  return m;
}

bool replaced(const State& s, const std::shared_ptr<UploadJob>& job) {
  auto it = s.uploads.find(job->Bundle);
  return it == s.uploads.end() || it->second != job;
}

// The stage setter of the preparation steps.
void setStage(State& s, const std::shared_ptr<UploadJob>& job, const std::string& sentence, int64_t pct) {
  std::lock_guard l(s.uploadMu);
  job->Stage = sentence;
  job->Pct = pct;
  job->Ceil = pct + 1;
  job->StageAt = s.now();
  saveUploadsLocked(s);
}

void watchProcessing(State& s, const AppleCred& cred, const std::shared_ptr<UploadJob>& job);

void uploadExited(State& s, const AppleCred& cred, const std::shared_ptr<UploadJob>& job, base::Status result) {
  std::unique_lock l(s.uploadMu);
  if (job->cancel) {
    job->cancel->Raise();
    job->cancel.reset();
  }
  job->Waiting = false;
  // The agent is going: the job stays "building" in the file, which the
  // next start reads as a build the restart ended.
  if (s.own.Raised() && job->State == "building") return;
  if (job->State == "stopped") {
    saveUploadsLocked(s);
    return;
  }
  const std::string name = nonEmptyName(job->AppName);
  const std::string build = job->BuildNumber;
  const Clock::time_point now = s.now();
  if (!result) {
    job->State = "failed";
    job->Finished = now;
    job->Error = isPrepError(result.error()) ? result.error().message() : "The build or upload failed.";
    saveUploadsLocked(s);
    l.unlock();
    s.notify(name + ": " + buildWord(build) + " failed", "Open Publish → Apple to see what went wrong.");
    return;
  }
  if (job->Adhoc) {
    job->State = "ready";
    job->Pct = 100;
    job->Stage = "Ready to install on your iPhone.";
    job->StageAt = now;
    job->Finished = now;
    saveUploadsLocked(s);
    const std::string path = installTabPath(job->Bundle, job->Cwd);
    l.unlock();
    s.notifyLink(name + " is ready to install", "Tap to open it in Quenlor, then tap Install.", path);
    return;
  }
  job->State = "processing";
  job->Pct = 100;
  job->Stage = "Uploaded. Apple is processing it (usually 10–30 minutes)…";
  job->StageAt = now;
  saveUploadsLocked(s);
  const std::vector<std::string> groups = job->GroupIDs;
  const std::string appID = job->AppID, whatsNew = job->WhatsNew;
  l.unlock();
  if (!groups.empty()) {
    waitAndShare(s, cred, appID, name, build, whatsNew, groups);
    std::lock_guard l2(s.uploadMu);
    job->ShareNote = "Quenlor shares it with your testers as soon as Apple finishes.";
    saveUploadsLocked(s);
  }
  watchProcessing(s, cred, job);
}

void watchProcessing(State& s, const AppleCred& cred, const std::shared_ptr<UploadJob>& job) {
  s.tasks.Go([&s, cred, job] {
    const Clock::time_point deadline = s.now() + kTfProcessWait;
    std::string build, appID;
    {
      std::lock_guard l(s.uploadMu);
      build = job->BuildNumber;
      appID = job->AppID;
    }
    while (s.now() < deadline) {
      if (!s.sleep(s.own, kUploadPoll)) return;
      {
        std::lock_guard l(s.uploadMu);
        if (replaced(s, job)) return;
      }
      auto token = ascToken(s, cred);
      if (!token) continue;
      TfRecord tf{s, *token, appID, std::nullopt};
      auto builds = tf.listBuilds(build, 1);
      if (!builds || builds->empty()) continue;
      const std::string state = (*builds)[0].b.processing();
      if (state == "PROCESSING") continue;
      std::unique_lock l(s.uploadMu);
      if (replaced(s, job)) return;
      if (state == "VALID") {
        job->State = "ready";
        job->Stage = "Ready in TestFlight";
      } else {
        job->State = "failed";
        job->Error = "Apple couldn’t process build " + build + ". Send a new build.";
      }
      job->Finished = s.now();
      saveUploadsLocked(s);
      const bool tell = job->State == "ready" && job->GroupIDs.empty();
      const std::string name = nonEmptyName(job->AppName);
      l.unlock();
      if (tell) {
        s.notify(name + ": build " + build + " is ready",
                 "It’s in TestFlight. Pick testers under Builds to send it to them.");
      }
      return;
    }
    std::lock_guard l(s.uploadMu);
    if (replaced(s, job) || job->State != "processing") return;
    job->State = "ready";
    job->Stage = "Uploaded. Apple is taking longer than usual; it shows under Builds when it’s done.";
    job->Finished = s.now();
    saveUploadsLocked(s);
  });
}

// One run of a job, from the key to the end of the build.
struct Run {
  State& s;
  AppleCred cred;
  std::shared_ptr<UploadJob> job;
  base::Stop stop;
  v1::TestFlightStartUpload req;
  appdetect::Info info;
  std::string lastUsed;  ///< the build number of the job this one replaced

  void stage(const std::string& sentence, int64_t pct) { setStage(s, job, sentence, pct); }

  // The failure path: the sentence with the plain error behind it.
  void fail(std::string sentence, const base::Error* err = nullptr) {
    if (err) sentence += " " + plainTestFlightError(*err);
    uploadExited(s, cred, job, base::Fail(prepError(std::string(base::TrimSpace(sentence)))));
  }

  bool stillBuilding() {
    std::lock_guard l(s.uploadMu);
    return job->State == "building";
  }

  void go();
  void local(const std::string& command, const std::string& build);
  void remote(const AppleBuildOpts& o);
};

void Run::go() {
  stage("Preparing the signing key…", 2);
  auto key = applePrepareKey(s);
  if (!key) return fail("Couldn’t prepare the App Store Connect key.", &key.error());
  const std::string keyFile = base::JoinPath(key->private_keys_dir(), "AuthKey_" + key->key_id() + ".p8");

  stage("Checking App Store Connect…", 3);
  v1::PublishAppleAppStatusResult status;
  if (auto st = appleAppStatus(s, job->Bundle, ""); st) {
    status = *st;
  } else if (!req.adhoc()) {
    return fail("Couldn’t check the app in App Store Connect.", &st.error());
  }

  if (req.adhoc()) {
    stage("Adding your iPhones to your Apple team…", 3);
    if (std::string sum = registerKnownIPhones(s, cred); !sum.empty()) stage(sum, 3);
  }

  const std::string latest = status.has_build() ? status.build_number() : "";
  const std::string build = nextAppleBuildNumber(latest, s.now(), lastUsed);

  std::string optionLines;
  if (!req.resign()) {
    auto options = buildOptionsFor(s, job->Cwd);
    if (!options) return fail("Build options: " + options.error().message());
    std::map<std::string, std::string> picked(req.option_values().begin(), req.option_values().end());
    auto env = buildOptionEnv(*options, req.adhoc(), picked);
    if (!env) return fail("Build options: " + env.error().message());
    optionLines = optionsScript(env->pairs, env->summary);
    std::lock_guard l(s.uploadMu);
    job->masked = env->masked;
  }

  const std::string team(base::TrimSpace(req.team_id()));
  std::string script;
  if (req.adhoc() && req.resign() && !req.cloud_build() && s.localXcodeReady && s.localXcodeReady()) {
    AppleBuildOpts o;
    o.KeyPath = keyFile;
    o.KeyID = key->key_id();
    o.IssuerID = key->issuer_id();
    script = localResignCommand(job->Cwd, info, o);
  }
  if (req.adhoc() && req.resign() && script.empty()) {
    if (!useRemoteBuild(s, true)) {
      return fail("There’s no recent install build of this app to sign again. Build it instead.");
    }
    AppleBuildOpts o;
    o.KeyID = key->key_id();
    o.IssuerID = key->issuer_id();
    o.BuildNumber = build;
    o.TeamID = team;
    o.Adhoc = true;
    o.Resign = true;
    return remote(o);
  }
  // A build's options here and in the cloud: the cloud script carries the
  // option lines itself, a build here puts them in front of its script.
  auto buildOpts = [&] {
    AppleBuildOpts o;
    o.KeyID = key->key_id();
    o.IssuerID = key->issuer_id();
    o.BuildNumber = build;
    o.TeamID = team;
    o.ReleasedVersion = status.released_version();
    o.NonExemptEncryption = req.uses_non_exempt_encryption();
    o.Adhoc = req.adhoc();
    return o;
  };
  if (script.empty() && useRemoteBuild(s, req.cloud_build())) {
    AppleBuildOpts o = buildOpts();
    o.Options = optionLines;
    return remote(o);
  }
  if (req.cloud_build()) {
    return fail("Quenlor Cloud isn’t available to this computer right now. Pick This Mac to build here.");
  }
  if (script.empty()) {
    AppleBuildOpts o = buildOpts();
    o.KeyPath = keyFile;
    if (s.uploadCommand) script = s.uploadCommand(info, o);
    if (script.empty()) return fail("Quenlor can’t build this kind of project for iPhone.");
  }
  local(optionLines + script, build);
}

void Run::local(const std::string& command, const std::string& build) {
  const std::string path = uploadLogPath(s, job->Bundle, build);
  auto opened = openUploadLog(s, path);
  if (!opened) return fail("Couldn’t start the build.", &opened.error());
  base::Fd log(*opened);
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    base::Error e = base::ErrnoError(errno);
    return fail("Couldn’t start the build.", &e);
  }
  base::Fd readEnd(p[0]), writeEnd(p[1]);

  proctree::Command cmd;
  cmd.process.program = "/bin/sh";
  cmd.process.args = {"-c", command};
  cmd.process.dir = job->Cwd;
  cmd.process.env = utf8Locale(exec::CommandEnv({}));
  cmd.process.in = base::Stdio::Null();
  cmd.process.out = base::Stdio::Fd(writeEnd.get());
  cmd.process.err = base::Stdio::Fd(writeEnd.get());
  cmd.stop = stop;

  std::optional<proctree::Tree> tree;
  base::Status started;
  {
    std::lock_guard l(s.uploadMu);
    if (job->State != "building") return;  // stopped before the build began: nothing more
    job->BuildNumber = build;
    job->LogPath = path;
    job->Stage = "Starting the build…";
    job->Pct = 4;
    job->Ceil = 8;
    job->StageAt = s.now();
    auto t = proctree::Tree::Start(std::move(cmd));
    if (t) {
      tree.emplace(std::move(*t));
    } else {
      started = base::Fail(t.error());
    }
    saveUploadsLocked(s);
  }
  writeEnd.Close();  // the build holds its own copy
  if (!started) {
    log.Close();
    return fail("Couldn’t start the build.", &started.error());
  }
  s.tasks.Go([&s = s, job = job, in = readEnd.release(), out = log.release()] { followUploadLog(s, job, in, out); });
  auto exit = tree->Wait();
  base::Status result;
  if (!exit) {
    result = base::Fail(exit.error());
  } else if (!exit->ok()) {
    result = base::Fail("build: " + exit->ToString());
  } else if (job->Adhoc) {
    stage("Making your install link…", 97);
    result = publishLocalIPA(s, stop, job);
  }
  uploadExited(s, cred, job, std::move(result));
}

void Run::remote(const AppleBuildOpts& o) {
  const std::string path = uploadLogPath(s, job->Bundle, o.BuildNumber);
  auto opened = openUploadLog(s, path);
  if (!opened) return fail("Couldn’t start the build.", &opened.error());
  base::Fd log(*opened);
  {
    std::lock_guard l(s.uploadMu);
    if (job->State != "building") return;
    job->BuildNumber = o.BuildNumber;
    job->LogPath = path;
    saveUploadsLocked(s);
  }
  // A socket rather than a pipe: a write after the follower has gone (the
  // Manager is going) fails instead of raising SIGPIPE.
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    base::Error e = base::ErrnoError(errno);
    return fail("Couldn’t start the build.", &e);
  }
  base::Fd writeEnd(sv[1]);
  base::Stop followed;
  s.tasks.Go([&s = s, job = job, in = sv[0], out = log.release(), followed] {
    followUploadLog(s, job, in, out);
    followed.Raise();
  });
  bool broken = false;
  LogWriter write = [&](std::string_view text) {
    while (!broken && !text.empty()) {
      ssize_t n = ::send(writeEnd.get(), text.data(), text.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        broken = true;
        break;
      }
      text.remove_prefix(static_cast<size_t>(n));
    }
  };
  StageFn remoteStage = [this](const std::string& sentence) {
    std::lock_guard l(s.uploadMu);
    if (job->Pct > 4) return;
    job->Stage = sentence;
    job->Pct = 4;
    job->Ceil = 5;
    job->StageAt = s.now();
    saveUploadsLocked(s);
  };
  base::Status result = runRemoteUpload(s, stop, cred, job, info, o, write, remoteStage);
  writeEnd.Close();
  followed.Wait();
  uploadExited(s, cred, job, std::move(result));
}

// Each value in text shown as kMask, the values in turn, each one looked
// for again after the mask it left.
std::string masked(std::string_view text, const std::vector<std::string>& values) {
  std::string out(text);
  for (const std::string& v : values) {
    for (size_t at = out.find(v); at != std::string::npos; at = out.find(v, at + std::strlen(kMask))) {
      out.replace(at, v.size(), kMask);
    }
  }
  return out;
}

// Reads fd as scanLinesCR does, handing on the complete lines of each read
// at once: text is those lines with each line end (line feed or carriage
// return) made a line feed, so "a\r\nb\n" is the lines "a", "" and "b".
// on_lines runs after each read, text empty when the read ended no line,
// and once at the end of the input, with the rest there as a last line
// ended by a line feed of its own. A line longer than kMaxLogLine ends the
// lines as in scanLinesCR; so does a raised stop, without that last call.
void scanLineRuns(int fd, const base::Stop& stop, const std::function<void(std::string_view text)>& on_lines) {
  base::Waiter w(stop);
  std::string buf(kReadBuffer, '\0');
  size_t start = 0, end = 0;  // the unread part of the line being read
  for (;;) {
    if (end == buf.size()) {
      if (start > 0) {
        std::memmove(buf.data(), buf.data() + start, end - start);
        end -= start;
        start = 0;
      } else if (buf.size() <= kMaxLogLine) {
        buf.resize(std::min(buf.size() * 2, kMaxLogLine + 1));
      } else {
        // Read the rest and drop it, so that the writer never blocks on us.
        while (w.Wait(fd, POLLIN) == base::Wake::kReady) {
          ssize_t n = ::read(fd, buf.data(), buf.size());
          if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
          if (n <= 0) break;
        }
        return;
      }
    }
    base::Wake wake = w.Wait(fd, POLLIN);
    if (wake == base::Wake::kStopped || wake == base::Wake::kFailed) return;
    ssize_t n = ::read(fd, buf.data() + end, buf.size() - end);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    char* data = buf.data();
    char* p = data + end;
    end += static_cast<size_t>(n);
    char* e = data + end;
    for (char* q = p; (q = static_cast<char*>(std::memchr(q, '\r', static_cast<size_t>(e - q)))) != nullptr; ++q) {
      *q = '\n';
    }
    const size_t from = start;
    if (const void* last = ::memrchr(p, '\n', static_cast<size_t>(e - p))) {
      start = static_cast<size_t>(static_cast<const char*>(last) - data) + 1;
    }
    on_lines(std::string_view(data + from, start - from));
    if (start == end) start = end = 0;
  }
  if (end > start) {
    buf.resize(std::max(buf.size(), end + 1));
    buf[end++] = '\n';
  }
  on_lines(std::string_view(buf.data() + start, end - start));
}

}  // namespace

void scanLinesCR(int fd, const base::Stop& stop, const std::function<void(std::string_view line)>& on_line,
                 const std::function<void()>& on_read) {
  scanLineRuns(fd, stop, [&](std::string_view text) {
    while (!text.empty()) {
      const size_t nl = text.find('\n');
      on_line(text.substr(0, nl));
      text.remove_prefix(nl + 1);
    }
    if (on_read) on_read();
  });
}

namespace {
/// The shortest line of a multi-line masked value that is masked on its own.
constexpr size_t kMaskedPieceMin = 4;
}  // namespace

void followUploadLog(State& s, const std::shared_ptr<UploadJob>& job, int in_fd, int log_fd) {
  base::Fd in(in_fd), log(log_fd);
  // Masked over whole runs of lines, as no match can cross a line end. A
  // value with line ends in it shows in the log line by line, so each of
  // its lines of kMaskedPieceMin bytes or more is masked; longer values go
  // first, so that a shorter one never cuts into them.
  std::vector<std::string> secret;
  int64_t known = 0;  // the job's percentage as last seen; it only rises while the follower runs
  {
    std::lock_guard l(s.uploadMu);
    for (const std::string& v : job->masked) {
      if (v.find_first_of("\r\n") == std::string::npos) {
        if (!v.empty()) secret.push_back(v);
        continue;
      }
      for (size_t start = 0; start <= v.size();) {
        size_t end = v.find_first_of("\r\n", start);
        if (end == std::string::npos) end = v.size();
        if (end - start >= kMaskedPieceMin) secret.push_back(v.substr(start, end - start));
        start = end + 1;
      }
    }
    known = job->Pct;
  }
  std::sort(secret.begin(), secret.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  secret.erase(std::unique(secret.begin(), secret.end()), secret.end());
  const Milestones& rows = milestones();
  // The first row that matches the line counts, and only when it raises
  // the percentage: a line no row above the known percentage matches
  // changes nothing, so only the lines such a row matches are tried.
  auto raise = [&](std::string_view line) {
    const int row = rows.Match(line);
    if (row < 0) return;
    const UploadMilestone& m = kUploadMilestones[row];
    if (m.pct <= known) return;
    std::lock_guard l(s.uploadMu);
    known = std::max(known, job->Pct);
    if (job->Pct >= m.pct || job->State != "building") return;
    job->Pct = m.pct;
    job->Ceil = m.ceil;
    job->Stage = std::string(m.stage);
    job->StageAt = s.now();
    known = m.pct;
    saveUploadsLocked(s);
  };
  scanLineRuns(in.get(), s.own, [&](std::string_view text) {
    for (std::string_view rest = text; !rest.empty();) {
      const size_t at = rows.NextLine(rest, known);
      if (at == std::string_view::npos) break;
      const size_t nl = rest.find('\n', at);
      raise(rest.substr(at, nl - at));
      rest.remove_prefix(nl + 1);
    }
    if (text.empty() || !log.valid()) return;
    if (secret.empty()) {
      (void)base::WriteFull(log.get(), text);
    } else {
      (void)base::WriteFull(log.get(), masked(text, secret));
    }
  });
}

base::Result<std::string> startUpload(State& s, const AppleCred& cred, const std::string& app_id,
                                      const std::string& bundle, const v1::TestFlightStartUpload* req) {
  loadUploads(s);
  std::string root;
  {
    std::shared_lock l(s.mu);
    root = s.projectsRoot;
  }
  std::optional<appdetect::IOSApp> app;
  if (!root.empty()) app = appdetect::FindIOSApp(root, bundle);
  if (!app) {
    return base::Fail(InvalidArg("Couldn’t find the app " + bundle + " in your projects folder on this computer."));
  }
  v1::TestFlightStartUpload r;
  if (req) r = *req;
  if (!r.resign()) {
    auto options = loadBuildOptions(findBuildOptions(app->Dir, root));
    if (!options) return base::Fail(InvalidArg("Build options: " + options.error().message()));
    std::map<std::string, std::string> picked(r.option_values().begin(), r.option_values().end());
    if (auto env = buildOptionEnv(*options, r.adhoc(), picked); !env) {
      return base::Fail(InvalidArg("Build options: " + env.error().message()));
    }
  }

  auto job = std::make_shared<UploadJob>();
  base::Stop stop = s.own.Child();
  std::string lastUsed;
  {
    std::lock_guard l(s.uploadMu);
    auto it = s.uploads.find(bundle);
    if (it != s.uploads.end() && it->second) {
      if (it->second->State == "building") {
        return base::Fail(InvalidArg("A build is already on its way. Wait for it, or stop it first."));
      }
      lastUsed = it->second->BuildNumber;
    }
    const Clock::time_point now = s.now();
    job->Bundle = bundle;
    job->AppID = app_id;
    job->AppName = r.app_name();
    job->Adhoc = r.adhoc();
    if (!job->Adhoc) {
      job->WhatsNew = r.whats_new();
      job->GroupIDs.assign(r.group_ids().begin(), r.group_ids().end());
    }
    job->Cwd = app->Dir;
    job->State = "building";
    job->Stage = "Getting ready…";
    job->Pct = 1;
    job->Ceil = 3;
    job->StageAt = now;
    job->Started = now;
    job->cancel = stop;
    s.uploads[bundle] = job;
    saveUploadsLocked(s);
  }
  s.tasks.Go([&s, cred, job, stop, r, info = app->Info, lastUsed] { Run{s, cred, job, stop, r, info, lastUsed}.go(); });
  if (r.adhoc()) {
    return std::string("Your build is on its way. You get an install link when it’s ready; you can leave this screen.");
  }
  return std::string(
      "Your build is on its way. The computer builds it, uploads it and tells you when it’s ready; you can leave this "
      "screen.");
}

base::Result<std::string> cancelUpload(State& s, const std::string& bundle) {
  loadUploads(s);
  std::lock_guard l(s.uploadMu);
  auto it = s.uploads.find(bundle);
  if (it == s.uploads.end() || !it->second || it->second->State != "building" || !it->second->cancel) {
    return base::Fail(InvalidArg("No build is running."));
  }
  UploadJob& j = *it->second;
  j.State = "stopped";
  j.Error = "You stopped it.";
  j.Finished = s.now();
  j.cancel->Raise();  // kills the build's process tree or stops the cloud build
  saveUploadsLocked(s);
  return "Stopped " + buildWord(j.BuildNumber) + ".";
}

void dismissUpload(State& s, const std::string& bundle) {
  loadUploads(s);
  std::lock_guard l(s.uploadMu);
  auto it = s.uploads.find(bundle);
  if (it == s.uploads.end()) return;
  if (it->second && (it->second->State == "building" || it->second->State == "processing")) return;
  s.uploads.erase(it);
  saveUploadsLocked(s);
}

void resumeUploads(State& s, const AppleCred& cred) {
  loadUploads(s);
  {
    std::lock_guard l(s.tfMu);
    if (s.uploadsResumed) return;
    s.uploadsResumed = true;
  }
  std::vector<std::shared_ptr<UploadJob>> jobs;
  {
    std::lock_guard l(s.uploadMu);
    for (const auto& [bundle, job] : s.uploads) {
      if (job && job->State == "processing") jobs.push_back(job);
    }
  }
  for (const auto& job : jobs) watchProcessing(s, cred, job);
}

std::vector<std::string> utf8Locale(std::vector<std::string> env) {
  auto last = [&](std::string_view prefix) -> std::string {
    for (auto it = env.rbegin(); it != env.rend(); ++it) {
      if (base::HasPrefix(*it, prefix)) return it->substr(prefix.size());
    }
    return "";
  };
  std::string v = last("LC_ALL=");
  if (v.empty()) v = last("LC_CTYPE=");
  if (v.empty()) v = last("LANG=");
  std::string upper = v;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  if (upper.find("UTF-8") != std::string::npos || upper.find("UTF8") != std::string::npos) return env;
  std::vector<std::string> out;
  for (std::string& e : env) {
    if (base::HasPrefix(e, "LANG=") || base::HasPrefix(e, "LC_ALL=") || base::HasPrefix(e, "LC_CTYPE=")) continue;
    out.push_back(std::move(e));
  }
  out.push_back("LANG=en_US.UTF-8");
  out.push_back("LC_ALL=en_US.UTF-8");
  return out;
}

std::string installTabPath(const std::string& bundle, const std::string& folder) {
  std::map<std::string, std::string> q = {{"apple", "install"}, {"tab", "apple"}};
  if (!bundle.empty()) q["app"] = bundle;
  if (!folder.empty()) q["project"] = folder;
  return "publish?" + formQuery(q);
}

}  // namespace quenlor::publish
