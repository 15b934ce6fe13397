// Cloud builds and the maker's service: the service's calls, whether it
// takes builds, the choice of the cloud, the project's pack, the archive
// upload and the whole run on a cloud Mac.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "agent/internal/account/status_text.h"
#include "agent/internal/publish/ios.h"
#include "agent/internal/publish/packwriter.h"
#include "pkg/safepath/safepath.h"
#include "pkg/base/fd.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"

namespace quenlor::publish {

namespace {

using json = nlohmann::json;

constexpr size_t kServiceAnswerMax = 4u << 20;
constexpr size_t kAvailAnswerMax = 1u << 20;
constexpr auto kAvailLimit = std::chrono::seconds(8);
constexpr auto kAvailKeep = std::chrono::seconds(120);
constexpr auto kCancelLimit = std::chrono::seconds(15);
constexpr auto kUploadLimit = std::chrono::hours(1);
constexpr auto kRemotePoll = std::chrono::seconds(3);
constexpr auto kGitLimit = std::chrono::seconds(60);
/// The content given to packCheck for a file judged by its path alone (a
/// view of a real empty text, never a null pointer).
constexpr std::string_view kNoContent = "";
/// Status requests that may fail in a row before the run gives up.
constexpr int kStatusFailuresTolerated = 40;
/// The cloud delivers TestFlight builds to App Store Connect itself.
constexpr bool kRemoteUploadToApple = true;

constexpr std::string_view kBundleNotRegistered = "publish.bundle_not_registered";
constexpr std::string_view kCanceled = "canceled";

/// The service's address and token function, copied under the read lock.
struct Service {
  std::string api;
  std::function<std::string()> token;
  bool ok() const { return !api.empty() && token; }
};

Service serviceOf(const State& s) {
  std::shared_lock l(s.mu);
  return {s.buildAPI, s.buildToken};
}

/// The message of an answer with a status of 300 or more.
std::string answerError(int status, std::string_view body) {
  auto j = base::ParseJSON(body);
  if (j) {
    std::string e = base::GetString(*j, "error").value_or("");
    if (!e.empty()) return e;
  }
  return account::StatusText(status);
}

/// A stop raised with either stop.
struct BothStops {
  base::Stop stop;
  base::Stop::Subscription sub;
  BothStops(const base::Stop& a, const base::Stop& b) : stop(a.Child()) {
    sub = b.OnRaise([st = stop] { st.Raise(); });
  }
};

/// One call to the service: the answer whatever its status.
base::Result<httpc::Response> serviceRequest(const State& s, const Service& svc, const base::Stop& stop,
                                             std::string_view method, const std::string& path, const json* body,
                                             std::chrono::milliseconds limit, size_t max_answer) {
  httpc::Request req;
  req.method = std::string(method);
  req.url = svc.api + path;
  req.headers = {{"Authorization", "Bearer " + svc.token()}, {"Content-Type", "application/json"}};
  if (body) req.body = base::EncodeJSON(*body);
  req.timeout = limit;
  req.maxResponseBytes = max_answer;
  req.keepPartialBody = true;
  BothStops both(stop, s.deps.stop);
  req.stop = &both.stop;
  return s.http->Do(req);
}

Reply callWith(const State& s, const Service& svc, const base::Stop& stop, std::string_view method,
               const std::string& path, const json* body, json* out, std::chrono::milliseconds limit) {
  if (!svc.ok()) return {0, base::Fail("this computer isn’t signed in to Quenlor")};
  auto resp = serviceRequest(s, svc, stop, method, path, body, limit, kServiceAnswerMax);
  if (!resp) return {0, base::Fail(resp.error())};
  const int status = resp->status;
  if (status >= 300) return {status, base::Fail(answerError(status, resp->body))};
  if (out) {
    auto parsed = base::ParseJSON(resp->body);
    if (!parsed) return {status, base::Fail(base::Errorf("decode the answer: %w", parsed.error()))};
    *out = std::move(*parsed);
  }
  return {status, base::Ok()};
}

std::string canonical(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf)) return buf;
  return path;
}

/// git with the arguments; its output when it ran and exited 0.
std::optional<std::string> git(std::vector<std::string> args) {
  base::Command cmd;
  cmd.program = "git";
  cmd.args = std::move(args);
  base::CaptureOptions opt;
  opt.timeout = kGitLimit;
  opt.max_output = 1u << 30;
  auto out = base::RunCapture(std::move(cmd), opt);
  if (!out || out->status.code != 0 || out->truncated) return std::nullopt;
  return std::move(out->out);
}

// Folders the walk does not enter.
bool skippedDir(std::string_view name) {
  for (std::string_view n : {".git", "Pods", ".expo", "build", ".gradle", "DerivedData", "node_modules"}) {
    if (name == n) return true;
  }
  return false;
}

void walk(const std::string& dir, const std::string& rel, std::vector<std::string>& out) {
  auto names = base::ListNames(dir);
  if (!names) return;
  for (const std::string& name : *names) {
    std::string full = dir + "/" + name;
    std::string r = rel.empty() ? name : rel + "/" + name;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (!skippedDir(name)) walk(full, r, out);
      continue;
    }
    out.push_back(std::move(r));
  }
}

base::Error canceledError() { return base::Error("canceled").WithKind(std::string(kCanceled)); }

}  // namespace

Reply serviceCall(const State& s, const base::Stop& stop, std::string_view method, const std::string& path,
                  const nlohmann::json* body, nlohmann::json* out, std::chrono::milliseconds limit) {
  return callWith(s, serviceOf(s), stop, method, path, body, out, limit);
}

std::pair<bool, int32_t> buildServiceAvailable(State& s) {
  Service svc;
  {
    std::shared_lock l(s.mu);
    svc = {s.buildAPI, s.buildToken};
    if (!svc.ok()) return {false, 0};
    if (s.buildAvailAt != std::chrono::steady_clock::time_point{} &&
        std::chrono::steady_clock::now() - s.buildAvailAt < kAvailKeep) {
      return {s.buildAvail, s.buildLeft};
    }
  }
  bool avail = false;
  int32_t left = 0;
  auto resp = serviceRequest(s, svc, s.own, "GET", "/v1/builds", nullptr, kAvailLimit, kAvailAnswerMax);
  if (resp && resp->status == 200) {
    // What decodes counts; the rest stays false and 0.
    if (auto j = base::ParseJSON(resp->body); j && j->is_object()) {
      avail = base::GetBool(*j, "available").value_or(false);
      if (auto m = base::GetInt(*j, "minutes_left"); m && *m >= INT32_MIN && *m <= INT32_MAX) {
        left = static_cast<int32_t>(*m);
      }
    }
  }
  std::unique_lock l(s.mu);
  s.buildAvail = avail;
  s.buildLeft = left;
  s.buildAvailAt = std::chrono::steady_clock::now();
  return {avail, left};
}

v1::TestFlightBuildOptions buildOptions(State& s) {
  v1::TestFlightBuildOptions o;
  o.set_this_mac(s.localXcodeReady && s.localXcodeReady());
  auto [avail, left] = buildServiceAvailable(s);
  o.set_quenlor_cloud(avail);
  o.set_cloud_minutes_left(left);
  return o;
}

bool useRemoteBuild(const State& s, bool chose_cloud) {
  if (!serviceOf(s).ok()) return false;
  if (chose_cloud) return true;
  const char* env = std::getenv("QUENLOR_REMOTE_IOS_BUILD");
  if (env && std::string_view(env) == "1") return true;
  return !(s.localXcodeReady && s.localXcodeReady());
}

bool iosCommitted(const std::string& app_dir) {
  auto out = git({"-C", app_dir, "ls-files", "ios"});
  return out && !base::TrimSpace(*out).empty();
}

base::Result<Pack> packProject(const std::string& app_dir, const std::vector<std::string>& secrets,
                               uint64_t max_bytes) {
  const std::string dir = canonical(app_dir);
  std::string root;
  std::vector<std::string> files;
  if (auto top = git({"-C", dir, "rev-parse", "--show-toplevel"})) {
    std::string r = canonical(std::string(base::TrimSpace(*top)));
    if (auto listed = git({"-C", r, "ls-files", "-z", "-co", "--exclude-standard"})) {
      for (auto& name : base::Split(*listed, '\0')) {
        if (!name.empty()) files.push_back(std::move(name));
      }
      root = r;
    }
  }
  if (files.empty()) {
    root = dir;
    walk(dir, "", files);
  }
  Pack pack;
  pack.subdir = safepath::RelInside(root, dir).value_or(dir);
  const std::string subdir = pack.subdir == "." ? "" : pack.subdir;
  files = withEnvFiles(root, subdir, std::move(files));
  EnvPack env = envForBuild(root, subdir, files, secrets);

  std::string tmpl = base::JoinPath(base::TempDir(), "quenlor-ios-src-XXXXXX.tar.gz");
  base::Fd fd(::mkstemps(tmpl.data(), 7));
  if (!fd.valid()) return base::Fail(base::PathError("create", tmpl, errno));
  // Removed on every failure from here on.
  bool keep = false;
  struct Remove {
    const std::string& path;
    const bool& keep;
    ~Remove() {
      if (!keep) ::unlink(path.c_str());
    }
  } remove{tmpl, keep};

  auto w = openPackWriter(fd.get());
  if (!w) return base::Fail(w.error());
  uint64_t total = 0;
  std::string content;
  for (const std::string& rel : files) {
    const std::string full = root + "/" + rel;
    if (excludedPath(rel)) continue;
    if (secretKeyFile(rel, full)) {
      pack.leftOut.push_back("Left out " + rel + " (a private key file)");
      continue;
    }
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) continue;
    const bool link = S_ISLNK(st.st_mode);
    if (!link && !S_ISREG(st.st_mode)) continue;
    if (isEnvFile(base::PathBase(rel))) {
      auto it = env.files.find(rel);
      if (link || it == env.files.end()) continue;
      struct stat entry = st;
      entry.st_mode = S_IFREG | 0600;
      if (auto ok = (*w)->AddData(rel, entry, it->second); !ok) return base::Fail(ok.error());
      total += it->second.size();
    } else if (link) {
      std::string target(PATH_MAX, '\0');
      ssize_t n = ::readlink(full.c_str(), target.data(), target.size());
      if (n < 0 || static_cast<size_t>(n) >= target.size()) continue;
      target.resize(static_cast<size_t>(n));
      PackCheck c = packCheck(rel, kNoContent, secrets);
      if (c.drop || c.replacement) {
        pack.leftOut.push_back("Left out " + rel + " (" + c.why + ")");
        continue;
      }
      if (auto ok = (*w)->AddFile(rel, full, st, target); !ok) return base::Fail(ok.error());
    } else if (static_cast<uint64_t>(st.st_size) <= kPackCheckMax) {
      // Judged on its content, read once and written from memory.
      auto text = base::ReadFile(full, kPackCheckMax + 1);
      if (!text || text->size() != static_cast<size_t>(st.st_size)) {
        return base::Fail(base::Errorf("read %s: %w", rel,
                                       text ? base::Error("it changed while it was packed") : text.error()));
      }
      content = std::move(*text);
      PackCheck c = packCheck(rel, content, secrets);
      if (c.drop) {
        pack.leftOut.push_back("Left out " + rel + " (" + c.why + ")");
        continue;
      }
      if (c.replacement) {
        pack.leftOut.push_back("Changed " + rel + " (" + c.why + ")");
        content = std::move(*c.replacement);
      }
      if (auto ok = (*w)->AddData(rel, st, content); !ok) return base::Fail(ok.error());
      total += content.size();
    } else {
      PackCheck c = packCheck(rel, kNoContent, secrets);
      if (c.drop || c.replacement) {
        pack.leftOut.push_back("Left out " + rel + " (" + c.why + ")");
        continue;
      }
      if (auto ok = (*w)->AddFile(rel, full, st, ""); !ok) return base::Fail(ok.error());
      total += static_cast<uint64_t>(st.st_size);
    }
    if (total > max_bytes) return base::Fail("the project is over 2 GB (without installed packages)");
  }
  if (auto ok = (*w)->Close(); !ok) return base::Fail(ok.error());
  w->reset();
  if (::close(fd.release()) != 0) return base::Fail(base::PathError("close", pack.archive, errno));
  pack.envNames = env.names;
  pack.archive = tmpl;
  keep = true;
  return pack;
}

base::Result<std::string> ascTeamID(const State& s, const AppleCred& cred, const std::string& bundle_id) {
  auto token = ascToken(s, cred);
  if (!token) return base::Fail(token.error());
  json out;
  Reply r = ascReq(s, *token, "GET",
                   "/v1/bundleIds?" + formQuery({{"fields[bundleIds]", "identifier,seedId"},
                                                 {"filter[identifier]", bundle_id},
                                                 {"limit", "20"}}),
                   nullptr, &out);
  if (!r.ok()) return base::Fail(r.error());
  for (const JaRes& b : jaList(out).Data) {
    std::string seed = b.attr("seedId");
    if (b.attr("identifier") == bundle_id && teamIDValid(seed)) return seed;
  }
  return base::Fail(base::Error("the app's bundle ID isn't registered in this Apple account")
                        .WithKind(std::string(kBundleNotRegistered)));
}

bool isBundleNotRegistered(const base::Error& e) { return e.Is(kBundleNotRegistered); }

base::Status putFile(const State& s, const base::Stop& stop, const std::string& url, const std::string& path) {
  struct stat st {};
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(base::PathError("open", path, errno));
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::PathError("stat", path, errno));
  httpc::Request req;
  req.method = "PUT";
  req.url = url;
  req.headers = {{"Content-Type", "application/gzip"}};
  req.bodyFile = path;
  req.bodyFileSize = static_cast<uint64_t>(st.st_size);
  req.timeout = kUploadLimit;
  req.maxResponseBytes = kServiceAnswerMax;
  req.keepPartialBody = true;
  BothStops both(stop, s.deps.stop);
  req.stop = &both.stop;
  auto resp = s.http->Do(req);
  if (!resp) return base::Fail(resp.error());
  if (resp->status >= 300) return base::Fail(account::StatusText(resp->status));
  return base::Ok();
}

namespace {

/// What a cloud run reads of its job, copied under the upload lock.
struct RemoteJob {
  std::string bundle, appName, cwd;
  bool adhoc = false;
};

RemoteJob remoteJobOf(State& s, const UploadJob& job) {
  std::lock_guard l(s.uploadMu);
  return {job.Bundle, job.AppName, job.Cwd, job.Adhoc};
}

/// Fills o.TeamID from Apple when it is not set, registering the bundle id
/// first when Apple does not know it yet.
base::Status resolveTeam(State& s, const AppleCred& cred, const RemoteJob& j, AppleBuildOpts& o,
                         const StageFn& stage) {
  if (!o.TeamID.empty()) return base::Ok();
  stage("Looking up your Apple team…");
  auto team = ascTeamID(s, cred, j.bundle);
  if (!team && isBundleNotRegistered(team.error())) {
    stage("Registering the app with Apple…");
    if (auto reg = registerBundleID(s, j.bundle, j.appName); !reg) {
      return base::Fail(prepError(plainTestFlightError(reg.error())));
    }
    team = ascTeamID(s, cred, j.bundle);
  }
  if (!team) {
    return base::Fail(
        prepError("Couldn’t find the Apple team for " + j.bundle + ": " + plainTestFlightError(team.error())));
  }
  o.TeamID = *team;
  return base::Ok();
}

/// The build script of a fresh build, with the project packed into pack and
/// what the pack left out written to the log.
base::Result<std::string> packForRemote(State& s, const appdetect::Info& info, const AppleBuildOpts& o,
                                        const RemoteJob& j, std::optional<Pack>& pack, const LogWriter& log,
                                        const StageFn& stage) {
  std::string script = appleRemoteScript(info, o, iosCommitted(j.cwd));
  if (script.empty()) return base::Fail(prepError("Quenlor can’t build this kind of project for iPhone."));
  stage("Packing the project…");
  std::vector<std::string> secrets = s.deps.secretValues ? s.deps.secretValues() : std::vector<std::string>{};
  auto packed = packProject(j.cwd, secrets);
  if (!packed) return base::Fail(prepError("Couldn’t pack the project: " + packed.error().message()));
  pack = std::move(*packed);
  for (const std::string& line : pack->leftOut) log("> " + line + "\n");
  if (!pack->envNames.empty()) {
    log(base::Format("> Private settings sent with this build (names only; the rest stay on this computer): %s\n",
                     joinWith(pack->envNames, ", ")));
  }
  return script;
}

/// The build the service created: its id and where the project goes.
struct CreatedBuild {
  std::string id, uploadURL;
};

base::Result<CreatedBuild> createRemoteBuild(State& s, const Service& svc, const base::Stop& stop,
                                             const AppleCred& cred, const RemoteJob& j, const AppleBuildOpts& o,
                                             const std::optional<Pack>& pack, const std::string& script) {
  json spec{{"subdir", pack ? pack->subdir : ""},
            {"team_id", o.TeamID},
            {"upload", kRemoteUploadToApple && !j.adhoc},
            {"build_number", o.BuildNumber},
            {"bundle_id", j.bundle}};
  if (j.adhoc) spec["delivery"] = "adhoc";
  json body{{"project", nonEmptyName(j.appName)},
            {"spec", std::move(spec)},
            {"vm_script", script},
            {"resign", o.Resign},
            {"key", {{"key_id", cred.KeyID}, {"issuer_id", cred.IssuerID}, {"p8", cred.P8PEM}}}};
  json created;
  Reply r = callWith(s, svc, stop, "POST", "/v1/builds", &body, &created, kRequestLimit);
  if (!r.ok()) {
    if (stop.Raised()) return base::Fail(canceledError());
    if (o.Resign && r.status == 404) {
      return base::Fail(prepError("There’s no recent install build of this app to sign again. Build it instead."));
    }
    return base::Fail(prepError("Quenlor Cloud didn’t take the build: " + r.error().message()));
  }
  CreatedBuild b{base::GetString(created, "id").value_or(""), base::GetString(created, "upload_url").value_or("")};
  if (b.id.empty()) return base::Fail(prepError("Quenlor Cloud didn’t take the build: its answer has no build id"));
  return b;
}

/// Uploads the packed project (removing the archive once sent) and queues
/// the build; a signing run again has nothing to send.
base::Status sendRemoteProject(State& s, const Service& svc, const base::Stop& stop, const AppleBuildOpts& o,
                               const CreatedBuild& b, std::optional<Pack>& pack, const StageFn& stage) {
  if (o.Resign) {
    stage("Signing your last build again for your iPhones…");
    return base::Ok();
  }
  stage("Uploading the project to a cloud Mac…");
  if (auto up = putFile(s, stop, b.uploadURL, pack->archive); !up) {
    if (stop.Raised()) return base::Fail(canceledError());
    return base::Fail(prepError("Couldn’t upload the project: " + up.error().message()));
  }
  ::unlink(pack->archive.c_str());
  pack->archive.clear();
  Reply q = callWith(s, svc, stop, "POST", "/v1/builds/" + httpc::EscapePathSegment(b.id) + "/queue", nullptr,
                     nullptr, kRequestLimit);
  if (!q.ok()) {
    if (stop.Raised()) return base::Fail(canceledError());
    return base::Fail(prepError("Couldn’t start the build: " + q.error().message()));
  }
  return base::Ok();
}

/// Follows the build until it ends: its log to log, its stages to stage, an
/// ad hoc build's install link into the job. A raised stop cancels the build.
base::Status followRemoteBuild(State& s, const Service& svc, const base::Stop& stop,
                               const std::shared_ptr<UploadJob>& job, const RemoteJob& j, const std::string& id,
                               const LogWriter& log, const StageFn& stage) {
  const std::string path = "/v1/builds/" + httpc::EscapePathSegment(id);
  auto cancel = [&] {
    // The stop's own request, with its own limit: the run's stop is raised.
    (void)callWith(s, svc, base::Stop(), "POST", path + "/cancel", nullptr, nullptr, kCancelLimit);
    return base::Fail(canceledError());
  };
  int64_t offset = 0;
  int failures = 0;
  std::string last;
  for (;;) {
    if (!s.sleep(stop, kRemotePoll) || stop.Raised()) return cancel();
    json st;
    Reply got = callWith(s, svc, stop, "GET", path + "?log_from=" + std::to_string(offset), nullptr, &st,
                         kRequestLimit);
    if (!got.ok()) {
      if (stop.Raised()) return cancel();
      if (++failures > kStatusFailuresTolerated) {
        return base::Fail(prepError("Lost touch with the build service: " + got.error().message()));
      }
      continue;
    }
    failures = 0;
    std::string text = base::GetString(st, "log").value_or("");
    if (!text.empty()) {
      log(text);
      if (auto next = base::GetInt(st, "log_next")) offset = *next;
    }
    const std::string status = base::GetString(st, "status").value_or("");
    if (status != last) {
      {
        std::lock_guard l(s.uploadMu);
        job->Waiting = status == "queued";
      }
      if (status == "queued") stage("It starts as soon as a cloud Mac is free.");
      else if (last == "queued" && status == "building") stage("Starting a Mac for this build…");
      last = status;
    }
    if (status == "done") {
      const std::string url = base::GetString(st, "install_url").value_or("");
      if (j.adhoc) {
        if (url.empty()) {
          return base::Fail(prepError("The build finished but its install link is missing. Try again."));
        }
        std::lock_guard l(s.uploadMu);
        job->InstallURL = url;
        job->InstallExpires = base::GetString(st, "install_expires").value_or("");
        job->InstallPage = base::GetString(st, "install_page").value_or("");
      }
      return base::Ok();
    }
    if (status == "failed") {
      std::string e = base::GetString(st, "error").value_or("");
      return base::Fail(prepError(e.empty() ? "The build failed." : e));
    }
    if (status == "canceled") return base::Fail(prepError("The build was stopped."));
  }
}

}  // namespace

base::Status runRemoteUpload(State& s, const base::Stop& stop, const AppleCred& cred,
                             const std::shared_ptr<UploadJob>& job, const appdetect::Info& info, AppleBuildOpts o,
                             const LogWriter& log, const StageFn& stage) {
  const Service svc = serviceOf(s);
  const RemoteJob j = remoteJobOf(s, *job);
  // The run ends with the job's stop and with the Manager.
  BothStops run(stop, s.own);

  if (auto team = resolveTeam(s, cred, j, o, stage); !team) return team;

  std::string script;
  std::optional<Pack> pack;
  struct RemoveArchive {
    std::optional<Pack>& p;
    ~RemoveArchive() {
      if (p && !p->archive.empty()) ::unlink(p->archive.c_str());
    }
  } remove{pack};
  if (!o.Resign) {
    auto packed = packForRemote(s, info, o, j, pack, log, stage);
    if (!packed) return base::Fail(packed.error());
    script = std::move(*packed);
  }

  auto build = createRemoteBuild(s, svc, run.stop, cred, j, o, pack, script);
  if (!build) return base::Fail(build.error());
  if (auto sent = sendRemoteProject(s, svc, run.stop, o, *build, pack, stage); !sent) return sent;
  log(base::Format("> Sent to Quenlor Cloud (build %s).\n", build->id));
  return followRemoteBuild(s, svc, run.stop, job, j, build->id, log, stage);
}

}  // namespace quenlor::publish
