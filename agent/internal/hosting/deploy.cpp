// The deploy pipeline: from classifying the folder to the live address, one
// event at a time, and the Deployer's registry of running deploys that the
// busy report reads.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

#include "agent/internal/hosting/build.h"
#include "agent/internal/hosting/client.h"
#include "agent/internal/hosting/homescreen.h"
#include "agent/internal/hosting/hosting.h"
#include "agent/internal/hosting/large.h"
#include "agent/internal/hosting/maincheckout.h"
#include "agent/internal/hosting/package.h"
#include "agent/internal/hosting/source.h"
#include "agent/internal/hosting/ssr.h"
#include "agent/internal/telemetry/telemetry.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::hosting {

namespace {

constexpr std::string_view kNoToken =
    "This agent isn't signed in to Quenlor hosting (no device token). Sign in on the desktop and retry.";
constexpr std::string_view kSSRPreview =
    "Dynamic websites have no preview yet — a preview deploy would replace the live website. Deploy to production, "
    "or to a separate test website (another slug).";
constexpr std::string_view kNoAssetsDir =
    "This project has no static files folder, so it wasn't set up for the Home Screen: add a web app manifest and "
    "icons to it yourself.";
constexpr std::string_view kNoIcons = "Could not make the Home Screen icons, so nothing was deployed: ";
constexpr std::string_view kChecking =
    "Your website is getting a quick automatic check and will be online in a few minutes.";

// ---- the registry of running deploys ----

struct Registry {
  std::atomic<int> running{0};
  std::mutex mu;  // guards dirs and next_key
  std::map<uint64_t, std::string> dirs;
  uint64_t next_key = 0;
};

class Registered {
 public:
  Registered(Registry& reg, const std::string& path) : reg_(reg) {
    reg_.running.fetch_add(1);
    std::lock_guard lock(reg_.mu);
    key_ = ++reg_.next_key;
    reg_.dirs.emplace(key_, path);
  }
  ~Registered() {
    {
      std::lock_guard lock(reg_.mu);
      reg_.dirs.erase(key_);
    }
    reg_.running.fetch_sub(1);
  }
  Registered(const Registered&) = delete;
  Registered& operator=(const Registered&) = delete;

 private:
  Registry& reg_;
  uint64_t key_ = 0;
};

// ---- one folder, one deploy at a time from borrowing env files on ----

struct Turns {
  struct Turn {
    bool busy = false;
    int waiting = 0;
  };
  std::mutex mu;  // guards by_dir
  std::condition_variable cv;
  std::map<std::string, Turn> by_dir;
};

// Two deploys of one folder would share the env files one of them borrowed
// and the entry files one of them generated, and the first to finish would
// delete them under the other's build: the second waits for the first's
// clean-up instead.
class FolderTurn {
 public:
  FolderTurn(Turns& turns, std::string dir) : turns_(turns), dir_(std::move(dir)) {
    std::unique_lock lock(turns_.mu);
    auto& t = turns_.by_dir[dir_];
    ++t.waiting;
    turns_.cv.wait(lock, [&] { return !t.busy; });
    --t.waiting;
    t.busy = true;
  }
  ~FolderTurn() {
    {
      std::lock_guard lock(turns_.mu);
      auto it = turns_.by_dir.find(dir_);
      it->second.busy = false;
      if (it->second.waiting == 0) turns_.by_dir.erase(it);
    }
    turns_.cv.notify_all();
  }
  FolderTurn(const FolderTurn&) = delete;
  FolderTurn& operator=(const FolderTurn&) = delete;

 private:
  Turns& turns_;
  std::string dir_;
};

// Files removed again when the deploy ends, whichever way.
class RemoveOnExit {
 public:
  RemoveOnExit() = default;
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  ~RemoveOnExit() {
    for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
      std::error_code ec;
      std::filesystem::remove(*it, ec);
    }
  }
  std::vector<std::string> paths;
};

// Every event passes here first: the outcome records the metric, and the
// event then goes to the caller unchanged.
class Recorder {
 public:
  explicit Recorder(const EventFunc& emit) : emit_(emit), start_(std::chrono::steady_clock::now()) {}

  void SetKind(std::string kind) { kind_ = std::move(kind); }

  void operator()(const Event& e) const {
    if (e.Type == "done" || e.Type == "error") {
      telemetry::Props props{{"kind", kind_}, {"result", e.Type == "done" ? "ok" : "error"}};
      if (e.Type == "error" && !e.Code.empty()) props.emplace("code", e.Code);
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
      telemetry::Metric("hosting_deploy", std::move(props), static_cast<double>(ms.count()));
    }
    emit_(e);
  }

  void Phase(std::string phase, std::string label) const {
    Event e;
    e.Type = "phase";
    e.Phase = std::move(phase);
    e.Label = std::move(label);
    (*this)(e);
  }

  void Log(std::string data) const {
    Event e;
    e.Type = "log";
    e.Data = std::move(data);
    (*this)(e);
  }

  void Fail(std::string message) const {
    Event e;
    e.Type = "error";
    e.Message = std::move(message);
    (*this)(e);
  }

  // A refusal of the service with its own code is passed on as the service
  // sent it; every other error is shown after the prefix.
  void FailService(const base::Error& err, std::string_view prefix) const {
    if (auto c = AsControlError(err); c && !c->Code.empty()) {
      Event e;
      e.Type = "error";
      e.Message = c->Msg;
      e.Code = c->Code;
      (*this)(e);
      return;
    }
    Fail(std::string(prefix) + err.message());
  }

 private:
  const EventFunc& emit_;
  std::chrono::steady_clock::time_point start_;
  std::string kind_ = "unknown";
};

std::string joinNames(const std::vector<std::string>& names, std::string_view sep, bool baseOnly) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += sep;
    out += baseOnly ? base::PathBase(names[i]) : names[i];
  }
  return out;
}

std::string withInstall(const std::string& install, const std::string& build) {
  return install.empty() ? build : install + "; " + build;
}

}  // namespace

struct Deployer::Impl {
  explicit Impl(Deps d) : deps(std::move(d)) {}
  Deps deps;
  Registry registry;
  Turns turns;
};

Deployer::Deployer(Deps deps) : impl_(std::make_unique<Impl>(std::move(deps))) {}
Deployer::~Deployer() = default;

void Deployer::Deploy(const base::Stop& stop, const Options& given, const EventFunc& emit) {
  Registered registered(impl_->registry, given.Path);
  Recorder rec(emit);

  Options opts = given;
  opts.Slug = base::ToLower(base::TrimSpace(opts.Slug));

  rec.Phase("detecting", "Inspecting the project…");
  const Plan plan = Detect(opts.Path, opts.Caps);
  if (!plan.Deployable) return rec.Fail(plan.Reason);
  rec.SetKind(plan.Kind);
  const bool ssr = plan.Kind == "ssr";
  if (ssr && !plan.SSR) {
    return rec.Fail(base::Format(
        "%s needs build settings for a dynamic deploy (Worker + assets folders). Set them in Publish settings.",
        plan.Framework));
  }
  if (ssr && opts.Env == "preview") return rec.Fail(std::string(kSSRPreview));

  rec.Phase("creating", "Preparing the site…");
  if (opts.APIURL.empty() || opts.DeviceToken.empty()) return rec.Fail(std::string(kNoToken));
  if (auto st = EnsureSite(stop, opts); !st) return rec.FailService(st.error(), "");

  // From here to the clean-up the folder is this deploy's alone.
  FolderTurn turn(impl_->turns, safepath::Clean(opts.Path));
  RemoveOnExit borrowed;
  borrowed.paths = BorrowMainDotenv(opts.Path);
  if (!borrowed.paths.empty()) {
    rec.Log("Using " + joinNames(borrowed.paths, ", ", true) + " from the main checkout for this build.\n");
  }

  RemoveOnExit ssrTemp;
  if (ssr) {
    PreparedBuild partial;
    auto prepared = PrepareSSRBuild(opts.Path, *plan.SSR, &partial);
    if (!prepared) {
      ssrTemp.paths = std::move(partial.temp);
      return rec.Fail("Could not prepare the dynamic build: " + prepared.error().message());
    }
    ssrTemp.paths = prepared->temp;
    if (!prepared->created.empty()) {
      rec.Log("Created " + joinNames(prepared->created, " + ", false) +
              " (OpenNext's Cloudflare config) — keep them in the project.\n");
    }
  }

  const std::string command = ssr ? withInstall(plan.SSR->Install, plan.SSR->BuildCommand)
                              : plan.BuildCommand.empty() ? std::string()
                                                          : withInstall(plan.Install, plan.BuildCommand);
  if (!command.empty()) {
    rec.Phase("building", "Building (" + plan.Framework + (ssr ? " → Cloudflare" : "") + ")…");
    auto code = RunBuild(stop, opts.Path, command, opts.BuildEnv, [&](const Event& e) { rec(e); });
    if (!code) return rec.Fail(code.error().message());
    if (*code != 0) {
      std::string msg = base::Format("Build failed (exit %d). Check the log above.", *code);
      if (ssr && !plan.SSR->Note.empty()) msg += " Note: " + plan.SSR->Note;
      return rec.Fail(std::move(msg));
    }
  }

  rec.Phase("packaging", "Packaging the build output…");
  std::vector<DeployFile> files;
  std::vector<LargeFile> large;
  std::vector<std::string> warnings;
  if (ssr) {
    auto pkg = PackageSSR(opts.Path, *plan.SSR);
    if (!pkg) return rec.Fail(pkg.error().message());
    files = std::move(pkg->files);
    warnings = std::move(pkg->warnings);
  } else {
    const HostingConfig cfg = FetchHostingConfig(stop, opts);
    auto pkg = PackageStatic(opts.Path, plan.OutputDir, cfg.CDNHost);
    if (!pkg) return rec.Fail(pkg.error().message());
    files = std::move(pkg->files);
    large = std::move(pkg->large);
    warnings = std::move(pkg->warnings);
  }

  const bool homeApp = IsHomeAppSlug(opts.Slug);
  std::string appName;
  if (homeApp && ssr) {
    if (!plan.SSR->AssetsDir.empty()) {
      std::vector<DeployFile> assets;
      for (const DeployFile& f : files) {
        if (!base::HasPrefix(f.name, "assets/")) continue;
        DeployFile a = f;
        a.name = f.name.substr(7);
        assets.push_back(std::move(a));
      }
      auto added = AddHomeScreenAssets(opts.Path, assets);
      if (!added) return rec.Fail(std::string(kNoIcons) + added.error().message());
      for (DeployFile& f : added->added) files.push_back(std::move(f));
      appName = std::move(added->appName);
    } else {
      warnings.emplace_back(kNoAssetsDir);
    }
  } else if (homeApp) {
    auto bits = AddHomeScreenBits(opts.Path, std::move(files));
    if (!bits) return rec.Fail(std::string(kNoIcons) + bits.error().message());
    files = std::move(bits->files);
    appName = std::move(bits->appName);
    for (std::string& w : bits->warnings) warnings.push_back(std::move(w));
  }

  auto packed = MakeTarGz(files, impl_->deps.pack);
  if (!packed) return rec.Fail("Could not package the build: " + packed.error().message());

  const uint64_t total = TotalSize(files);
  rec.Phase("uploading", base::Format("Uploading %d files (%d KB)…", files.size(), (total + 1023) / 1024));
  auto uploaded = Upload(stop, opts, ssr, *packed, appName);
  if (!uploaded) return rec.FailService(uploaded.error(), "");

  for (size_t i = 0; i < large.size(); ++i) {
    const LargeFile& lf = large[i];
    rec.Phase("uploading", base::Format("Uploading large file %d/%d: %s (%d MB)…", i + 1, large.size(), lf.name,
                                        lf.size / (1024 * 1024)));
    if (auto st = UploadLargeObject(stop, opts, uploaded->DeploymentID, lf); !st) {
      return rec.FailService(st.error(), "Large file upload failed: ");
    }
  }

  if (homeApp && opts.Env != "preview") {
    std::string w = ShareSource(stop, opts, impl_->deps.pack, [&](const Event& e) { rec(e); });
    if (!w.empty()) warnings.push_back(std::move(w));
  }
  if (uploaded->Checking) warnings.emplace_back(kChecking);

  Event done;
  done.Type = "done";
  done.Label = ssr ? "Deployed (dynamic)." : opts.Env == "preview" ? "Deployed to preview." : "Deployed to production.";
  done.URL = uploaded->URL;
  done.FileCount = static_cast<int64_t>(files.size() + large.size());
  done.Bytes = static_cast<int64_t>(total);
  done.Warnings = std::move(warnings);
  rec(done);
}

int Deployer::Active() const { return impl_->registry.running.load(); }

std::vector<std::string> Deployer::ActiveDirs() const {
  Registry& reg = impl_->registry;
  std::lock_guard lock(reg.mu);
  std::vector<std::string> out;
  out.reserve(reg.dirs.size());
  for (const auto& [key, dir] : reg.dirs) out.push_back(dir);
  return out;
}

}  // namespace quenlor::hosting
