#include "agent/internal/headless/update.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

#include "agent/internal/headless/headless.h"
#include "agent/internal/headless/internal.h"
#include "pkg/base/digest.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/process.h"
#include "pkg/base/random.h"
#include "pkg/base/strings.h"
#include "pkg/httpc/download.h"
#include "pkg/httpc/httpc.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::headless {

using namespace std::chrono_literals;
using base::JoinPath;

namespace {

constexpr std::string_view kDefaultBase = "https://download.quenlor.dev/desktop";
constexpr size_t kManifestBytes = 1 << 20;
constexpr auto kDownloadTimeout = std::chrono::milliseconds(1800s);
constexpr uint64_t kDownloadBytes = uint64_t{2} << 30;

std::shared_ptr<httpc::Client> ClientOr(const std::shared_ptr<httpc::Client>& c) {
  return c ? c : std::make_shared<httpc::Client>();
}

std::string TrimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

/// The modification time of the entry itself (links not followed).
std::optional<time_t> MTime(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mtime;
}

}  // namespace

base::Result<Manifest> ParseManifest(std::string_view json) {
  auto j = base::ParseJSON(json);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail("manifest is not a JSON object");
  Manifest m;
  m.version = base::GetString(*j, "version").value_or("");
  if (const auto* pk = base::GetMember(*j, "packages"); pk && pk->is_object()) {
    for (auto it = pk->begin(); it != pk->end(); ++it) {
      if (!it.value().is_object()) continue;
      m.packages[it.key()] = Package{base::GetString(it.value(), "url").value_or(""),
                                     base::GetString(it.value(), "sha256").value_or("")};
    }
  }
  return m;
}

std::optional<std::array<uint64_t, 4>> ParseVersion(std::string_view v) {
  v = base::TrimSpace(v);
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  if (v.find('-') != std::string_view::npos || v.find('+') != std::string_view::npos) return std::nullopt;
  auto parts = base::Split(v, '.');
  if (parts.size() != 3 && parts.size() != 4) return std::nullopt;
  std::array<uint64_t, 4> out{0, 0, 0, 0};
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].empty()) return std::nullopt;
    for (char c : parts[i])
      if (c < '0' || c > '9') return std::nullopt;
    auto n = base::ParseUint(parts[i]);
    if (!n) return std::nullopt;
    out[i] = *n;
  }
  return out;
}

bool Newer(std::string_view a, std::string_view b) {
  auto va = ParseVersion(a), vb = ParseVersion(b);
  return va && vb && *va > *vb;
}

std::string Label() {
#if defined(__linux__)
  std::string os = "linux";
#elif defined(__APPLE__)
  std::string os = "macos";
#else
  return "";
#endif
#if defined(__x86_64__)
  return os + "-x64";
#elif defined(__aarch64__)
  return os + "-arm64";
#else
  return "";
#endif
}

std::string DefaultBase() {
  std::string env = base::Getenv("QUENLOR_UPDATE_BASE");
  return env.empty() ? std::string(kDefaultBase) : env;
}

base::Result<std::string> FetchPackage(const base::Stop& stop, const std::shared_ptr<httpc::Client>& client,
                                       const Manifest& m, const std::string& folder, const ExtractLimits& limits) {
  Package pkg;
  if (auto it = m.packages.find(Label()); it != m.packages.end()) pkg = it->second;
  if (!base::HasPrefix(pkg.url, "https://") || pkg.sha256.size() != 64)
    return base::Fail("bad package entry in headless.json");

  const std::string archive = JoinPath(folder, "package.tar.gz");
  httpc::Request req;
  req.url = pkg.url;
  req.timeout = kDownloadTimeout;
  req.maxResponseBytes = kDownloadBytes;
  req.stop = &stop;
  httpc::FileDownload to;
  to.path = archive;
  to.digest = base::DigestKind::kSha256;
  to.wrap = [](base::Error e) { return base::Errorf("download: %w", e); };
  to.check_answer = [](const httpc::Response& resp) -> base::Status {
    if (resp.status != 200) return base::Fail(base::Errorf("download: HTTP %d", resp.status));
    return base::Ok();
  };
  to.verify = [&pkg](std::string_view got) -> base::Status {
    if (got != base::ToLower(pkg.sha256)) return base::Fail(base::Errorf("download checksum mismatch (got %s)", got));
    return base::Ok();
  };
  auto done = [&](base::Result<std::string> r) {
    ::unlink(archive.c_str());
    return r;
  };
  auto fetched = httpc::DownloadToFile([&](httpc::Request r) { return ClientOr(client)->Do(r); }, std::move(req), to);
  if (!fetched) return done(base::Fail(fetched.error()));
  auto top = ExtractTarGz(archive, JoinPath(folder, "x"), limits);
  if (!top) return done(base::Fail(base::Errorf("unpack: %w", top.error())));
  return done(*top);
}

void CleanOldUpdates() {
  const std::string tmp = base::TempDir();
  auto names = base::ListNames(tmp);
  if (!names) return;
  const time_t now = std::time(nullptr);
  for (const std::string& n : *names) {
    if (!base::HasPrefix(n, "quenlor-update-")) continue;
    const std::string path = JoinPath(tmp, n);
    auto mt = MTime(path);
    if (!mt || now - *mt <= 3600) continue;
    base::RemoveTree(path);
  }
}

bool IsReady(const std::string& folder) {
  return base::FileExists(JoinPath(folder, ".ready")) && !base::FileExists(JoinPath(folder, ".bad"));
}

bool SameDir(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  auto resolved = base::FollowLinks(a);
  return safepath::Clean(resolved ? *resolved : a) == safepath::Clean(b);
}

base::Result<std::string> NpmOnPath(const std::vector<std::string>& env) {
  if (auto npm = base::LookPath("npm", base::EnvPath(env).value_or(base::Getenv("PATH")))) return *npm;
  return base::Fail("npm isn't installed");
}

std::string LastLines(std::string_view text, size_t count) {
  auto lines = base::Split(base::TrimSpace(text), '\n');
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
  return base::Join(lines, '\n');
}

// ---- Updater

base::Result<std::optional<Manifest>> Updater::Fetch(const base::Stop& stop, const std::string& channel) {
  httpc::Request req;
  req.url = TrimSlashes(Base.empty() ? DefaultBase() : Base) + "/latest/" + channel + ".json";
  req.timeout = 60s;
  req.maxResponseBytes = kManifestBytes;
  req.stop = &stop;
  if (!Client) Client = std::make_shared<httpc::Client>();
  auto resp = Client->Do(req);
  if (!resp) return base::Fail(resp.error());
  if (resp->status == 404) return std::optional<Manifest>();
  if (resp->status != 200) return base::Fail(base::Errorf("%s.json: HTTP %d", channel, resp->status));
  auto m = ParseManifest(resp->body);
  if (!m) return base::Fail(base::Errorf("%s.json: %w", channel, m.error()));
  return std::optional<Manifest>(std::move(*m));
}

base::Result<std::optional<Manifest>> Updater::Check(const base::Stop& stop) {
  std::vector<std::string> channels{"headless"};
  channels.insert(channels.end(), Channels.begin(), Channels.end());
  std::optional<base::Error> first_error;
  std::optional<Manifest> best;
  const std::string key = Label();
  for (const std::string& ch : channels) {
    auto m = Fetch(stop, ch);
    if (!m) {
      if (!first_error) first_error = m.error();
      continue;
    }
    if (!*m) continue;
    if (!Newer((*m)->version, Version) || !(*m)->packages.contains(key)) continue;
    if (!best || Newer((*m)->version, best->version)) best = std::move(**m);
  }
  if (best) return best;
  if (first_error) return base::Fail(*first_error);
  return std::optional<Manifest>();
}

bool Updater::WaitIdle(const base::Stop& stop) {
  const auto quiet = QuietFor.count() > 0 ? QuietFor : std::chrono::milliseconds(15min);
  auto step = quiet / 2;
  step = std::clamp(step, std::chrono::milliseconds(1), std::chrono::milliseconds(60s));
  std::optional<std::chrono::steady_clock::time_point> since;
  for (;;) {
    bool busy = false;
    if (Busy) busy = !Busy().empty();
    if (!busy) busy = SetupRunning(CfgDir);
    const auto now = std::chrono::steady_clock::now();
    if (busy) {
      since.reset();
    } else if (since) {
      if (now - *since >= quiet) return true;
    } else {
      since = now;
    }
    if (stop.WaitFor(step)) return false;
  }
}

base::Status Updater::Apply(const base::Stop& stop, const Manifest& m) {
  auto suffix = base::RandomHex(8);
  if (!suffix) return base::Fail(suffix.error());
  const std::string folder = JoinPath(base::TempDir(), "quenlor-update-" + *suffix);
  if (::mkdir(folder.c_str(), 0700) != 0) return base::Fail(base::PathError("mkdir", folder, errno));
  auto top = FetchPackage(stop, Client, m, folder);
  if (!top) {
    base::RemoveTree(folder);
    return base::Fail(top.error());
  }
  Log.Info("installing update", {{"version", m.version}});
  base::Status st;
  if (Install) {
    st = Install(*top);
  } else {
    st = SpawnDetached(JoinPath(CfgDir, "update.log"), "/bin/bash", {JoinPath(*top, "install.sh"), "--no-power"});
  }
  if (!st) {
    base::RemoveTree(folder);
    return st;
  }
  return base::Ok();
}

void Updater::Run(const base::Stop& stop) {
  if (Every.count() <= 0) Every = std::chrono::milliseconds(6h);
  if (QuietFor.count() <= 0) QuietFor = std::chrono::milliseconds(15min);
  CleanOldUpdates();
  auto wait = FirstWait;
  for (;;) {
    if (stop.WaitFor(wait)) return;
    wait = Every;
    auto m = Check(stop);
    if (!m) {
      if (stop.Raised()) return;
      Log.Warn("update check failed", {{"err", m.error().message()}});
      continue;
    }
    if (!*m) continue;
    Log.Info("update available; installing once idle", {{"version", (*m)->version}});
    if (!WaitIdle(stop)) return;
    if (auto st = Apply(stop, **m); !st)
      Log.Warn("update failed", {{"version", (*m)->version}, {"err", st.error().message()}});
  }
}

// ---- ManagedUpdater

void ManagedUpdater::Run(const base::Stop& stop) {
  if (Every.count() <= 0) Every = std::chrono::milliseconds(3h);
  if (QuietFor.count() <= 0) QuietFor = std::chrono::milliseconds(60s);
  auto wait = FirstWait;
  for (;;) {
    if (stop.WaitFor(wait)) return;
    wait = Every;
    if (Once(stop)) return;
  }
}

bool ManagedUpdater::Once(const base::Stop& stop) {
  Updater u({.Version = Version, .Base = Base, .Channels = {"cloud"}, .Client = Client});
  auto m = u.Check(stop);
  if (!m) {
    Log.Warn("update check failed", {{"err", m.error().message()}});
    return false;
  }
  if (!*m) return false;
  const Manifest& man = **m;
  const std::string dir = JoinPath(AppDir, man.version);
  if (base::FileExists(JoinPath(dir, ".bad"))) return false;
  if (!IsReady(dir)) {
    Log.Info("update available; preparing it", {{"version", man.version}});
    auto st = PrepareFn ? PrepareFn(stop, man) : Prepare(stop, man);
    if (!st) {
      Log.Warn("update failed", {{"version", man.version}, {"err", st.error().message()}});
      return false;
    }
  }
  Log.Info("update ready; switching once idle", {{"version", man.version}});
  Updater idle({.Busy = Busy,
                .CfgDir = CfgDir,
                .QuietFor = QuietFor.count() > 0 ? QuietFor : std::chrono::milliseconds(60s)});
  if (!idle.WaitIdle(stop)) return false;
  Log.Info("restarting onto the update", {{"version", man.version}});
  if (Restart) Restart();
  return true;
}

base::Status ManagedUpdater::Prepare(const base::Stop& stop, const Manifest& m) {
  // The version names a folder: only a plain version may.
  if (!ParseVersion(m.version) || m.version.find('/') != std::string::npos)
    return base::Fail(base::Errorf("bad version %q in the manifest", m.version));
  if (auto st = base::MkdirAll(AppDir, 0755); !st) return st;
  Prune("");
  auto suffix = base::RandomHex(8);
  if (!suffix) return base::Fail(suffix.error());
  const std::string incoming = JoinPath(AppDir, ".incoming-" + *suffix);
  if (::mkdir(incoming.c_str(), 0700) != 0) return base::Fail(base::PathError("mkdir", incoming, errno));
  struct Cleanup {
    std::string path;
    ~Cleanup() { base::RemoveTree(path); }
  } cleanup{incoming};

  auto top = FetchPackage(stop, Client, m, incoming);
  if (!top) return base::Fail(top.error());
  ::unlink(JoinPath(*top, "install.sh").c_str());
  ::unlink(JoinPath(*top, "README.md").c_str());
  auto npm = NpmOnPath(Env);
  if (!npm) return base::Fail("npm isn't installed");
  base::Command cmd;
  cmd.program = *npm;
  cmd.args = {"ci", "--omit=dev", "--no-audit", "--no-fund", "--no-update-notifier", "--loglevel=error"};
  cmd.dir = JoinPath(*top, "claude-bridge");
  cmd.env = Env;
  base::CaptureOptions opts;
  opts.stop = &stop;
  opts.merge_stderr = true;
  auto out = base::RunCapture(cmd, opts);
  if (!out) return base::Fail(base::Errorf("chat runtime install: %w: %s", out.error(), ""));
  if (!out->status.ok())
    return base::Fail(base::Errorf("chat runtime install: %w: %s", base::Error(out->status.ToString()),
                                   LastLines(out->out, 10)));
  if (auto st = base::WriteFileAtomic(JoinPath(*top, "VERSION"), m.version + "\n", 0644); !st) return st;
  const std::string dest = JoinPath(AppDir, m.version);
  base::RemoveTree(dest);
  if (::rename(top->c_str(), dest.c_str()) != 0) return base::Fail(base::PathError("rename", *top, errno));
  if (auto st = base::WriteFileAtomic(JoinPath(dest, ".ready"), "", 0644); !st) return st;
  Prune(dest);
  return base::Ok();
}

void ManagedUpdater::Prune(const std::string& keep) {
  auto names = base::ListNames(AppDir);
  if (!names) return;
  std::string running;
  if (auto exe = base::ExecutablePath()) running = base::DirName(*exe);
  const time_t now = std::time(nullptr);
  // The version folders that may go; the newest of them stays to roll back to.
  std::vector<std::pair<std::array<uint64_t, 4>, std::string>> versions;
  for (const std::string& n : *names) {
    const std::string path = JoinPath(AppDir, n);
    if (!base::IsRealDir(path)) continue;  // files and links are left alone
    if (!keep.empty() && safepath::Clean(path) == safepath::Clean(keep)) continue;
    if (SameDir(running, path) || SameDir(path, running)) continue;
    if (base::FileExists(JoinPath(path, ".bad"))) continue;
    if (base::HasPrefix(n, ".incoming-")) {
      auto mt = MTime(path);
      if (mt && now - *mt < 3600) continue;
      base::RemoveTree(path);
      continue;
    }
    if (auto v = ParseVersion(n)) versions.emplace_back(*v, path);
  }
  if (versions.empty()) return;
  std::sort(versions.begin(), versions.end());
  // Prefer a ready folder as the one to roll back to.
  size_t rollback = versions.size() - 1;
  for (size_t i = versions.size(); i-- > 0;)
    if (IsReady(versions[i].second)) {
      rollback = i;
      break;
    }
  for (size_t i = 0; i < versions.size(); ++i)
    if (i != rollback) base::RemoveTree(versions[i].second);
}

}  // namespace quenlor::headless
