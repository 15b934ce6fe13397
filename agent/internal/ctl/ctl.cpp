// The control object itself: binding, decoding, sending (with the overflow
// channel for long answers), error codes, the feature gates and the two
// pass-through requests.
#include "agent/internal/ctl/ctl.h"

#include <algorithm>
#include <exception>
#include <limits>

#include "pkg/base/file.h"
#include "pkg/wire/writer.h"
#include "quenlor/v1/control.pb.h"

namespace quenlor::ctl {

std::shared_ptr<Ctl> NewCtl(const Deps& deps, std::shared_ptr<ChannelOpener> opener, base::Logger log,
                            EventsFunc events) {
  auto c = std::make_shared<Ctl>();
  c->Term = deps.Term;
  c->Files = deps.Files;
  c->Git = deps.Git;
  c->Emulator = deps.Emulator;
  c->Devices = deps.Devices;
  c->Publish = deps.Publish;
  c->Integrations = deps.Integrations;
  c->SignIns = deps.SignIns;
  c->Events = std::move(events);
  c->Opener = std::move(opener);
  c->Features = deps.Features;
  c->Log = std::move(log);
  c->ConfigDir = deps.NotifySocket.empty() ? "" : base::DirName(deps.NotifySocket);
  c->ConfigPath = deps.ConfigPath;
  c->Version = deps.Version;
  c->Automations = deps.Automations;
  c->Workspaces = deps.Workspaces;
  c->Storage = deps.Storage;
  c->Voice = deps.Voice;
  c->APIURL = deps.APIURL;
  c->DeviceToken = deps.DeviceToken;
  c->Approvals = deps.Approvals;
  c->Updater = deps.Updater;
  c->OfflineJobs = deps.OfflineJobs;
  c->HostingTasks = deps.HostingTasks;
  c->Sessions = deps.Sessions;
  c->TaskScripts = deps.TaskScripts;
  c->SetupSteps = deps.SetupSteps;
  c->RemoteJobs = deps.RemoteJobs;
  c->DeskChats = deps.DeskChats;
  c->Herdr = deps.Herdr;
  c->HerdrMirror = deps.HerdrMirror;
  c->DeskDir = deps.DeskDir;
  c->DeskExe = deps.DeskExe;
  c->Trash = deps.Trash;
  c->KeepAwake = deps.KeepAwake;
  c->WorkspacesWork = deps.WorkspacesWork;
  c->StopWarmIn = deps.StopWarmIn;
  return c;
}

std::shared_ptr<Ctl> ServeCtl(DataChannelPtr ch, const Deps& deps, std::shared_ptr<ChannelOpener> opener,
                              base::Logger log, EventsFunc events) {
  auto c = NewCtl(deps, std::move(opener), std::move(log), std::move(events));
  c->Bind(std::move(ch));
  return c;
}

void Ctl::Bind(DataChannelPtr ch) {
  if (!Log.handler()) Log = base::DefaultLogger();
  ch_ = std::move(ch);
  // The channel owns this callback and drops it when it closes; until then
  // it keeps the control object alive.
  std::weak_ptr<Ctl> weak = weak_from_this();
  if (weak.expired()) {
    ch_->OnMessage([this](std::string_view msg) { HandleMessage(msg); });
    ch_->OnQuickMessage([this](std::string_view msg) { return HandleQuick(msg); });
    return;
  }
  ch_->OnMessage([self = weak.lock()](std::string_view msg) { self->HandleMessage(msg); });
  ch_->OnQuickMessage([weak](std::string_view msg) {
    auto self = weak.lock();
    return self && self->HandleQuick(msg);
  });
}

bool Ctl::HandleQuick(std::string_view message) {
  // A ping is a request id and an empty body: a few bytes. Anything longer
  // is not decoded twice.
  constexpr size_t kLongestPing = 16;
  if (message.size() > kLongestPing) return false;
  v1::CtlRequest req;
  if (!req.ParseFromArray(message.data(), static_cast<int>(message.size())) || !req.has_ping()) return false;
  v1::CtlResponse resp;
  resp.set_req_id(req.req_id());
  resp.mutable_ok();
  send(resp);
  return true;
}

Ctl::~Ctl() {
  // Idle workers need not wait out their idle time for an object that is gone.
  if (pool_) pool_->Close();
  if (publishPool_) publishPool_->Close();
  if (ownWork_) ownWork_->Close();
}

TaskPool& Ctl::pool() {
  std::lock_guard lock(poolMu_);
  if (!pool_) pool_ = std::make_shared<TaskPool>(Tasks);
  return *pool_;
}

SharedTasks& Ctl::workspacesWork() {
  if (WorkspacesWork) return *WorkspacesWork;
  std::lock_guard lock(poolMu_);
  if (!ownWork_) ownWork_ = std::make_shared<SharedTasks>(ShareLimits{});
  return *ownWork_;
}

TaskPool& Ctl::publishPool() {
  std::lock_guard lock(poolMu_);
  if (!publishPool_) {
    TaskLimits limits = Tasks;
    limits.workers = std::max(limits.workers, kPublishWorkers);
    publishPool_ = std::make_shared<TaskPool>(limits);
  }
  return *publishPool_;
}

void Ctl::go(std::function<void()> fn) { runOn(pool(), std::move(fn)); }

void Ctl::runOn(TaskPool& workers, std::function<void()> fn) {
  // The queued task owns the object (its channel may close meanwhile; the
  // task then still runs and its answer fails to send) and a hold on the
  // channel, so that a client that has stopped sending still gets the answer.
  std::shared_ptr<void> hold = ch_ ? ch_->Hold() : nullptr;
  workers.Run([self = weak_from_this().lock(), hold = std::move(hold), fn = std::move(fn), log = Log]() mutable {
    try {
      fn();
    } catch (const std::exception& e) {
      log.Error("ctl task failed", {{"err", e.what()}});
    }
    fn = nullptr;
    hold.reset();  // the answer has gone (or failed): the channel may close now
  });
}

void Ctl::HandleMessage(std::string_view message) {
  v1::CtlRequest req;
  if (message.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      !req.ParseFromArray(message.data(), static_cast<int>(message.size()))) {
    Log.Warn("undecodable ctl request", {{"err", "invalid protocol message"}, {"bytes", message.size()}});
    return;
  }
  const uint64_t id = req.req_id();

  if (dispatchTerminal(id, req) || dispatchFiles(id, req) || dispatchEmulators(id, req) || dispatchGit(id, req) ||
      dispatchSystem(id, req) || dispatchOffline(id, req) || dispatchProject(id, req) || dispatchPublish(id, req) ||
      dispatchIntegrations(id, req))
    return;

  switch (req.body_case()) {
    case v1::CtlRequest::kPing: {
      v1::CtlResponse resp;
      resp.set_req_id(id);
      resp.mutable_ok();
      send(resp);
      return;
    }
    case v1::CtlRequest::kAutomationsCall:
      handleAutomationsCall(id, req);
      return;
    case v1::CtlRequest::kVoiceCall:
      handleVoiceCall(id, req);
      return;
    case v1::CtlRequest::kWorkspacesCall:
      handleWorkspacesCall(id, req);
      return;
    case v1::CtlRequest::kRestartDesktop:
      restartDesktop(id);
      return;
    case v1::CtlRequest::kLocalLlmSet:
      handleLocalLLMSet(id, req.local_llm_set().ollama_parallel());
      return;
    case v1::CtlRequest::kLocalLlmUpdate:
      handleLocalLLMUpdate(id);
      return;
    case v1::CtlRequest::kXcodeSetupStatus:
      xcodeSetupStatus(id);
      return;
    case v1::CtlRequest::kXcodeSetupAccept:
      xcodeSetupAccept(id, req.xcode_setup_accept().password());
      return;
    default:
      unknownBody(id);
      return;
  }
}

void Ctl::unknownBody(uint64_t id) { sendError(id, kCodeInvalidArgument, "empty or unknown request body"); }

// ---- answers ----

bool Ctl::sendOnCtl(std::string_view bytes, std::string_view what) {
  base::Status s = base::Fail("ctl channel is not bound");
  {
    std::lock_guard lock(sendMu_);
    if (ch_) s = ch_->Send(bytes);
  }
  if (!s) Log.Warn(what, {{"err", s.error()}, {"bytes", bytes.size()}});
  return s.has_value();
}

void Ctl::send(const v1::CtlResponse& resp) {
  std::string encoded;
  if (!resp.SerializeToString(&encoded)) {
    Log.Error("marshal ctl response", {{"err", "encoding failed"}, {"req_id", resp.req_id()}});
    return;
  }
  if (encoded.size() <= kMaxInlineAnswer) {
    sendOnCtl(encoded, "send ctl response");
    return;
  }
  sendChunked(resp.req_id(), std::move(encoded));
}

void Ctl::sendError(uint64_t id, int code, std::string_view message) {
  v1::CtlResponse resp;
  resp.set_req_id(id);
  auto* e = resp.mutable_error();
  e->set_code(static_cast<v1::CtlError::ErrorCode>(code));
  e->set_message(std::string(message));
  send(resp);
}

void Ctl::okOrErr(uint64_t id, const base::Status& err) {
  if (err) {
    v1::CtlResponse resp;
    resp.set_req_id(id);
    resp.mutable_ok();
    send(resp);
    return;
  }
  sendError(id, errCode(err.error()), err.error().message());
}

int Ctl::errCode(const base::Error& err) {
  if (err.Is(kTermNotFoundKind)) return kCodeNotFound;
  if (err.Is(kFilesNotFoundKind)) return kCodeNotFound;
  if (err.Is(kFilesEscapesRootKind)) return kCodePermissionDenied;
  if (err.Is(kFilesInvalidKind)) return kCodeInvalidArgument;
  return kCodeInternal;
}

void Ctl::sendChunked(uint64_t id, std::string encoded) {
  // The client must hear about its request whatever goes wrong here: every
  // failure that leaves it without the answer sends an error answer instead.
  if (!Opener) {
    if (!sendOnCtl(encoded, "send ctl response"))
      sendError(id, kCodeInternal, "oversized response: send failed");
    return;
  }

  const std::string label = "ctlresp-" + std::to_string(id);
  auto opened = Opener->OpenChannel(label);
  if (!opened) {
    Log.Warn("open ctl overflow channel", {{"label", label}, {"err", opened.error()}});
    sendError(id, kCodeInternal, "oversized response: overflow channel failed");
    return;
  }
  DataChannelPtr overflow = std::move(*opened);

  v1::CtlResponse ann;
  ann.set_req_id(id);
  ann.mutable_chunked()->set_channel_label(label);
  ann.mutable_chunked()->set_total_size(encoded.size());
  std::string annBytes;
  if (!ann.SerializeToString(&annBytes)) {
    (void)overflow->Close();
    Log.Error("marshal ctl chunked envelope", {{"err", "encoding failed"}, {"label", label}});
    sendError(id, kCodeInternal, "oversized response: announcement failed");
    return;
  }
  base::Status sent = base::Fail("ctl channel is not bound");
  {
    std::lock_guard lock(sendMu_);
    if (ch_) sent = ch_->Send(annBytes);
  }
  if (!sent) {
    (void)overflow->Close();
    Log.Warn("send ctl chunked envelope", {{"label", label}, {"err", sent.error()}});
    sendError(id, kCodeInternal, "oversized response: announcement failed");
    return;
  }

  go([log = Log, label, overflow, encoded = std::move(encoded)] {
    auto w = wire::NewWriterWatermarks(overflow, kOverflowLowWater, kOverflowHighWater);
    overflow->OnClose([weak = std::weak_ptr<wire::Writer>(w)] {
      if (auto w = weak.lock()) w->Close();
    });
    wire::WriteResult r = w->Write(encoded);
    if (!r.ok() && !r.err->Is(wire::kWriterClosedKind))
      log.Warn("ctl overflow stream aborted", {{"label", label}, {"err", *r.err}});
    w->Close();
    (void)overflow->Close();
  });
}

// ---- feature gates ----

namespace {
constexpr std::string_view kTerminalOff = "terminal feature is disabled on this agent";
constexpr std::string_view kFilesOff = "files feature is disabled on this agent";
constexpr std::string_view kEmulatorOff = "emulator feature is disabled on this agent";
constexpr std::string_view kDevicesOff = "physical devices feature is disabled on this agent";
constexpr std::string_view kGitOff = "git feature is disabled on this agent";
constexpr std::string_view kPublishOff = "publish feature is disabled on this agent";
constexpr std::string_view kIntegrationsOff = "integrations feature is disabled on this agent";
}  // namespace

void Ctl::terminal(uint64_t id, const std::function<void()>& handler) {
  if (Features.Terminal) return handler();
  sendError(id, kCodeFeatureDisabled, kTerminalOff);
}

void Ctl::files(uint64_t id, const std::function<void()>& handler) {
  // A files root that could not be opened leaves the service absent.
  if (Features.Files && Files) return handler();
  sendError(id, kCodeFeatureDisabled, kFilesOff);
}

void Ctl::emulators(uint64_t id, const std::function<void()>& handler) {
  if (Features.Emulator && Emulator) return handler();
  sendError(id, kCodeFeatureDisabled, kEmulatorOff);
}

void Ctl::physicalDevices(uint64_t id, const std::function<void()>& handler) {
  if (Features.Devices && Devices) return handler();
  sendError(id, kCodeFeatureDisabled, kDevicesOff);
}

void Ctl::gitGate(uint64_t id, const std::function<void()>& handler) {
  if (Features.Git && Git) return handler();
  sendError(id, kCodeFeatureDisabled, kGitOff);
}

void Ctl::gitAsync(uint64_t id, std::function<void()> handler) {
  if (Features.Git && Git) return go(std::move(handler));
  sendError(id, kCodeFeatureDisabled, kGitOff);
}

void Ctl::publishGate(uint64_t id, std::function<void()> handler) {
  // Store traffic (uploads, set-ups, polls) takes minutes: it runs on
  // workers of its own, so that it never holds the channel's other
  // requests, and enough of them that slow ones leave room for quick ones.
  if (Features.Publish && Publish) return runOn(publishPool(), std::move(handler));
  sendError(id, kCodeFeatureDisabled, kPublishOff);
}

void Ctl::integrationsGate(uint64_t id, const std::function<void()>& handler) {
  if (Features.Integrations && Integrations) return handler();
  sendError(id, kCodeFeatureDisabled, kIntegrationsOff);
}

// ---- pass-through requests ----

void Ctl::handleAutomationsCall(uint64_t id, const v1::CtlRequest& req) {
  auto answer = [this, id](const base::Result<std::string>& r) {
    v1::CtlResponse resp;
    resp.set_req_id(id);
    auto* out = resp.mutable_automations_result();
    if (r)
      out->set_json(*r);
    else
      out->set_error(r.error().message());
    send(resp);
  };
  if (!Automations) {
    answer(base::Fail("automations are not available on this computer \u2014 update the desktop app"));
    return;
  }
  go([this, answer, svc = Automations, op = req.automations_call().op(), args = req.automations_call().json()] {
    answer(svc->Call(op, args));
  });
}

void Ctl::handleVoiceCall(uint64_t id, const v1::CtlRequest& req) {
  auto answer = [this, id](const base::Result<VoiceAnswer>& r) {
    v1::CtlResponse resp;
    resp.set_req_id(id);
    auto* out = resp.mutable_voice_result();
    if (r) {
      out->set_json(r->json);
      out->set_audio(r->audio);
    } else {
      out->set_error(r.error().message());
    }
    send(resp);
  };
  if (!Voice) {
    answer(base::Fail("voice isn't available on this computer \u2014 update the desktop app"));
    return;
  }
  const auto& call = req.voice_call();
  go([answer, svc = Voice, op = call.op(), json = call.json(), audio = call.audio()] {
    answer(svc->Call(op, json, audio));
  });
}

}  // namespace quenlor::ctl
