// The hosting requests of the project group: how a folder of the files root
// would be published, and its deploy, whose events stream as JSON lines on
// a "hosting-<id>" channel back to the client.
#include "agent/internal/ctl/ctl_hosting.h"

#include <cstdlib>

#include "agent/internal/ctl/ctl.h"
#include "agent/internal/files/files.h"
#include "agent/internal/hosting/hosting.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/utf8.h"
#include "quenlor/v1/control.pb.h"

namespace quenlor::ctl {

using R = v1::CtlRequest;

namespace {

/// The largest message of a progress channel; a longer event line spans
/// several.
constexpr size_t kProgressMessage = 15360;

// Texts read from the disk go into protocol strings, which must be UTF-8.
std::string text(std::string_view s) { return base::ValidUTF8(s) ? std::string(s) : base::RepairUTF8(s); }

// Writes a deploy's events on its progress channel: one JSON object and a
// line feed each, in messages of at most kProgressMessage bytes. Once the
// channel has closed or a send failed, the rest is dropped.
class ProgressWriter {
 public:
  explicit ProgressWriter(DataChannelPtr ch) : ch_(std::move(ch)) {}

  void Watch(const std::shared_ptr<ProgressWriter>& self) {
    ch_->OnClose([weak = std::weak_ptr<ProgressWriter>(self)] {
      if (auto w = weak.lock()) {
        std::lock_guard lock(w->mu_);
        w->stopped_ = true;
      }
    });
  }

  void Write(const hosting::Event& e) {
    if (e.Type == "done" || e.Type == "error") outcome_ = e.Type;
    std::string line;
    try {
      line = hosting::EventJSON(e);
    } catch (...) {
      return;
    }
    line += '\n';
    std::lock_guard lock(mu_);
    for (size_t off = 0; off < line.size() && !stopped_; off += kProgressMessage) {
      if (!ch_->Send(std::string_view(line).substr(off, kProgressMessage))) stopped_ = true;
    }
  }

  void Close() { (void)ch_->Close(); }
  /// "done" or "error" once the deploy has said; read after it returned.
  const std::string& Outcome() const { return outcome_; }

 private:
  DataChannelPtr ch_;
  std::mutex mu_;  // serialises the events' lines; guards stopped_
  bool stopped_ = false;
  std::string outcome_;  // written by the deploy's events, which never overlap
};

// The folder the path names, or its nearest existing folder above, as the
// links on the way resolve it; "" when none resolves.
std::string realFolder(std::string path) {
  for (;;) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      std::string out(real);
      std::free(real);
      return out;
    }
    const std::string up = base::DirName(path);
    if (up == path) return "";
    path = up;
  }
}

}  // namespace

// ---- HostingDeploys ----

HostingDeploys::HostingDeploys(std::shared_ptr<hosting::Deployer> deployer, base::Stop stop,
                               std::function<std::vector<std::string>()> env, std::chrono::nanoseconds stall)
    : deployer_(std::move(deployer)),
      stop_(std::move(stop)),
      env_(std::move(env)),
      stall_(stall.count() > 0 ? stall : std::chrono::nanoseconds(kHostingDeployStall)) {}

HostingDeploys::~HostingDeploys() { Wait(); }

void HostingDeploys::reapFinishedLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if ((*it)->finished.load()) {
      (*it)->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

bool HostingDeploys::Start(std::function<void(base::StallStop& watch, std::vector<std::string> env)> fn) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  reapFinishedLocked();
  auto task = std::make_shared<Task>();
  task->thread = std::thread([task = task.get(), fn = std::move(fn), stop = stop_, env = env_, stall = stall_] {
    {
      base::StallStop watch(stop, stall);
      fn(watch, env ? env() : std::vector<std::string>());
    }
    task->finished.store(true);
  });
  tasks_.push_back(std::move(task));
  return true;
}

void HostingDeploys::Wait() {
  std::list<std::shared_ptr<Task>> tasks;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    if (t->thread.joinable()) t->thread.join();
  }
}

// ---- the requests ----

std::optional<std::string> Ctl::hostingPath(uint64_t id, std::string_view path) {
  auto abs = Files->Abs(path);
  if (!abs) {
    sendError(id, errCode(abs.error()), abs.error().message());
    return std::nullopt;
  }
  // The files service confines the path as written; a link on the way may
  // still lead out of the root, and a deploy would then publish what lies
  // there. The path need not exist yet, but what it really names must lie
  // in the root.
  const std::string real = realFolder(*abs);
  if (!real.empty() && !Files->Rel(real)) {
    const base::Error escapes = files::ErrEscapesRoot();
    sendError(id, errCode(escapes), escapes.message());
    return std::nullopt;
  }
  return *abs;
}

void Ctl::handleHostingDetect(uint64_t id, const R& req) {
  const auto& r = req.hosting_detect();
  auto dir = hostingPath(id, r.path());
  if (!dir) return;
  const hosting::Plan plan = hosting::Detect(*dir, {.SSR = r.allow_ssr(), .Container = r.allow_container()});
  v1::CtlResponse resp;
  resp.set_req_id(id);
  auto* out = resp.mutable_hosting_detect_result();
  out->set_mode(plan.Mode);
  out->set_kind(plan.Kind);
  out->set_framework(text(plan.Framework));
  out->set_build_command(text(plan.BuildCommand));
  out->set_install(text(plan.Install));
  out->set_output_dir(text(plan.OutputDir));
  out->set_reason(text(plan.Reason));
  out->set_deployable(plan.Deployable);
  if (plan.SSR) {
    out->set_worker_dir(text(plan.SSR->WorkerDir));
    out->set_main_module(text(plan.SSR->MainModule));
    out->set_assets_dir(text(plan.SSR->AssetsDir));
    out->set_compat_date(std::string(hosting::kCompatDate));
    out->set_ssr_note(text(plan.SSR->Note));
  }
  send(resp);
}

void Ctl::handleHostingDeploy(uint64_t id, const R& req) {
  const auto& r = req.hosting_deploy();
  auto dir = hostingPath(id, r.path());
  if (!dir) return;
  if (!HostingTasks) return sendError(id, kCodeInternal, "hosting deploys are not available on this agent");
  const std::string label = "hosting-" + std::to_string(id);
  if (!Opener) return sendError(id, kCodeInternal, "open hosting channel: no way back to this client");
  auto ch = Opener->OpenChannel(label);
  if (!ch) return sendError(id, kCodeInternal, base::Format("open hosting channel: %v", ch.error()));
  DataChannelPtr progress = std::move(*ch);

  hosting::Options opts;
  opts.Path = *dir;
  opts.Slug = r.slug();
  opts.Env = r.env();
  opts.Caps = {.SSR = r.allow_ssr(), .Container = r.allow_container()};
  opts.APIURL = APIURL;
  opts.DeviceToken = DeviceToken;
  opts.DeployTicket = r.deploy_ticket();

  auto writer = std::make_shared<ProgressWriter>(progress);
  writer->Watch(writer);
  // The channel stays able to send for the deploy's events until it ends.
  std::shared_ptr<void> hold = progress->Hold();

  v1::CtlResponse resp;
  resp.set_req_id(id);
  resp.mutable_hosting_deploy_start()->set_channel_label(label);
  send(resp);

  Log.Info("hosting deploy", {{"channel", label}, {"path", opts.Path}, {"slug", opts.Slug}});
  const bool started = HostingTasks->Start([deployer = HostingTasks->Deploys(), writer, hold, label,
                                            opts = std::move(opts), stall = HostingTasks->Stall(),
                                            log = Log](base::StallStop& watch, std::vector<std::string> env) mutable {
    if (!env.empty()) opts.BuildEnv = std::move(env);
    try {
      deployer->Deploy(watch.stop(), opts, [&](const hosting::Event& e) {
        watch.Progress();
        if (e.Type != "error" || !watch.Stalled()) return writer->Write(e);
        // The deploy's own error says what was cut short; say why first.
        hosting::Event stalled = e;
        stalled.Message = base::Format("The deploy made no progress for %s, so it was stopped: %s",
                                       base::FormatDuration(stall), e.Message);
        writer->Write(stalled);
      });
    } catch (const std::exception& e) {
      log.Error("hosting deploy failed", {{"channel", label}, {"err", e.what()}});
    }
    writer->Close();
    log.Info("hosting deploy ended", {{"channel", label}, {"outcome", writer->Outcome()}});
  });
  if (!started) {
    hosting::Event e;
    e.Type = "error";
    e.Message = "The agent is stopping; deploy again once it has restarted.";
    writer->Write(e);
    writer->Close();
  }
}

}  // namespace quenlor::ctl
