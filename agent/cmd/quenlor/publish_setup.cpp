#include "agent/cmd/quenlor/publish_setup.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "agent/cmd/quenlor/storage.h"

#include "agent/internal/core/config.h"
#include "agent/internal/ctl/deps.h"
#include "agent/internal/files/files.h"
#include "agent/internal/integrations/vault.h"
#include "agent/internal/publish/publish.h"
#include "agent/internal/publishtool/tool.h"
#include "agent/internal/telemetry/guard.h"
#include "pkg/base/strings.h"
#include "pkg/httpc/httpc.h"

namespace quenlor::cmd {

namespace {

// The control channels tell the Manager's refusals by this kind without
// depending on the publish package.
static_assert(ctl::kPublishInvalidArgKind == publish::kInvalidArg);

/// The Manager as the control channels' publishing service and as the
/// publish tool's service with its Apple account operations.
class ManagerPublish final : public ctl::PublishService,
                             public publishtool::Service,
                             public publishtool::AccountService {
 public:
  explicit ManagerPublish(std::shared_ptr<publish::Manager> m) : m_(std::move(m)) {}

  base::Status AddApp(const v1::PublishApp& app) override { return m_->AddApp(app); }
  v1::PublishAppStoreResult AppStore(const v1::PublishAppStore& req) override { return m_->AppStore(req); }
  base::Result<v1::PublishAppleAppStatusResult> AppleAppStatus(const std::string& bundle_id,
                                                               const std::string& build_number) override {
    return m_->AppleAppStatus(bundle_id, build_number);
  }
  v1::PublishAppleKeysResult AppleKeys(const v1::PublishAppleKeys& req) override { return m_->AppleKeys(req); }
  base::Result<v1::PublishApplePrepareResult> ApplePrepareKey() override { return m_->ApplePrepareKey(); }
  v1::PublishAppleSetupResult AppleSetup(const v1::PublishAppleSetup& req) override { return m_->AppleSetup(req); }
  v1::PublishAppleSetupCheckResult AppleSetupCheck() override { return m_->AppleSetupCheck(); }
  v1::PublishAppleSignInResult AppleSignIn(const v1::PublishAppleSignIn& req) override { return m_->AppleSignIn(req); }
  base::Result<v1::PublishIconCheckResult> CheckIcon(const std::string& project_path,
                                                     v1::PublishProvider provider) override {
    return m_->CheckIcon(project_path, provider);
  }
  base::Status DeleteCredential(v1::PublishProvider provider) override { return m_->DeleteCredential(provider); }
  base::Result<v1::PublishGooglePrepareResult> GooglePrepare() override { return m_->GooglePrepare(); }
  v1::PublishAppListResult ListApps() override { return m_->ListApps(); }
  base::Result<v1::PublishGoogleAppStatusResult> PlayAppStatus(const std::string& package_name,
                                                               const std::string& track) override {
    return m_->PlayAppStatus(package_name, track);
  }
  base::Result<v1::PublishGoogleUploadResult> PlayUpload(const std::string& package_name,
                                                         const std::string& project_path,
                                                         const std::string& track) override {
    return m_->PlayUpload(package_name, project_path, track);
  }
  base::Result<v1::PublishPreflightResult> Preflight(const std::string& project_path, v1::PublishProvider provider,
                                                     const std::string& app_id, const std::string& locale) override {
    return m_->Preflight(project_path, provider, app_id, locale);
  }
  base::Result<v1::PublishMetadataPushResult> PushMetadata(const std::string& project_path,
                                                           v1::PublishProvider provider, const std::string& app_id,
                                                           const std::string& locale) override {
    return m_->PushMetadata(project_path, provider, app_id, locale);
  }
  base::Result<v1::PublishMetadata> ReadMetadata(const std::string& project_path, v1::PublishProvider provider,
                                                 const std::string& locale) override {
    return m_->ReadMetadata(project_path, provider, locale);
  }
  base::Status RemoveApp(v1::PublishProvider provider, const std::string& app_id) override {
    return m_->RemoveApp(provider, app_id);
  }
  base::Result<v1::PublishReviewStatusResult> ReviewStatus(v1::PublishProvider provider, const std::string& app_id,
                                                           const std::string& track) override {
    return m_->ReviewStatus(provider, app_id, track);
  }
  base::Result<v1::PublishRolloutResult> Rollout(const v1::PublishRollout& req) override { return m_->Rollout(req); }
  base::Status SetCredential(const v1::PublishCredentialSet& req) override { return m_->SetCredential(req); }
  v1::PublishCredentialStatusResult Status() override { return m_->Status(); }
  v1::PublishCredentialValidateResult Validate(v1::PublishProvider provider) override { return m_->Validate(provider); }
  base::Result<v1::PublishSubmitResult> Submit(const v1::PublishSubmit& req) override { return m_->Submit(req); }
  v1::PublishTestFlightResult TestFlight(const v1::PublishTestFlight& req) override { return m_->TestFlight(req); }
  base::Status WriteMetadata(const std::string& project_path, v1::PublishProvider provider,
                             const v1::PublishMetadata* metadata) override {
    return m_->WriteMetadata(project_path, provider, metadata);
  }

  publishtool::AccountService* Account() override { return this; }

 private:
  std::shared_ptr<publish::Manager> m_;
};

void sendNotice(const notify::Sender& send, notify::Notification n, const base::Logger& log) {
  n.DedupeKey = "publish:" + n.Title;
  if (auto st = send(n); !st) log.Warn("publish notification dropped", {{"err", st.error()}});
}

}  // namespace

std::shared_ptr<Publishing> openPublishing(const core::Config& cfg, bool enabled,
                                           const std::shared_ptr<files::Service>& filesRoot, const base::Stop& stop,
                                           const base::Logger& log) {
  if (!enabled) return nullptr;
  auto out = std::make_shared<Publishing>();
  publish::Deps deps;
  deps.configDir = cfg.Dir();
  deps.endpoints = publish::EndpointsFromEnv();
  deps.stop = stop;
  // A cloud build's pack never carries a value the credentials vault holds.
  deps.secretValues = [dir = cfg.Dir()] { return integrations::SecretValues(dir, 8); };
  deps.log = log.Component("publish");
  // "QUENLOR_PUBLISH_POLL" bounds every wait between two looks at Apple's,
  // Google's and the build service's state.
  if (const auto most = periodSetting(base::Getenv("QUENLOR_PUBLISH_POLL")); most.count() > 0) {
    deps.sleep = [most](const base::Stop& st, std::chrono::milliseconds d) { return !st.WaitFor(std::min(d, most)); };
  }
  out->manager = std::make_shared<publish::Manager>(std::move(deps));
  if (filesRoot) out->manager->SetProjectsRoot(filesRoot->Root());
  out->manager->SetBuildService(cfg.APIURL, [token = cfg.DeviceToken] { return token; });
  out->manager->SetKnownIPhones(publish::ListIPhones);

  auto adapter = std::make_shared<ManagerPublish>(out->manager);
  out->service = adapter;
  out->toolService = adapter;
  // The secure input: a secret the user saved for an assistant is taken
  // from the vault once.
  out->tool = std::make_shared<const publishtool::Tool>(
      [dir = cfg.Dir()](const std::string& name) { return integrations::TakeSecret(dir, name); });
  return out;
}

publish::LinkNotifyFn publishLinkNotifier(notify::Sender send, std::string deviceID, base::Logger log) {
  return [send = std::move(send), deviceID = std::move(deviceID), log = std::move(log)](
             const std::string& title, const std::string& body, const std::string& path) {
    notify::Notification n;
    n.Title = title;
    n.Body = body;
    if (!deviceID.empty()) n.Link = "quenlor://device/" + httpc::EscapePathSegment(deviceID) + "/" + path;
    sendNotice(send, std::move(n), log);
  };
}

publish::NotifyFn publishNotifier(notify::Sender send, base::Logger log) {
  return [send = std::move(send), log = std::move(log)](const std::string& title, const std::string& body) {
    notify::Notification n;
    n.Title = title;
    n.Body = body;
    sendNotice(send, std::move(n), log);
  };
}

void startPublishWatch(Publishing* p, const core::Config& cfg, notify::Sender send, const base::Stop& stop,
                       const base::Logger& log) {
  if (!p) return;
  const base::Logger plog = log.Component("publish");
  p->manager->SetLinkNotify(publishLinkNotifier(send, cfg.DeviceID, plog));
  p->watcher = std::thread([m = p->manager, stop, notify = publishNotifier(std::move(send), plog)] {
    telemetry::Recover("publish.Watch", [&] { m->Watch(stop, notify); });
  });
}

void endPublishing(Publishing& p) {
  if (p.watcher.joinable()) p.watcher.join();
}

notify::PublishHandler publishHandler(const Publishing* p, base::Logger log) {
  if (!p) return nullptr;
  return [tool = p->tool, svc = p->toolService, log = std::move(log)](
             base::Stop stop, const std::string& cwd, const std::string& args) -> base::Result<std::string> {
    auto a = publishtool::DecodeArgs(args);
    if (!a) return base::Fail(base::Errorf("bad args: %w", a.error()));
    log.Info("publish tool", {{"area", a->area}, {"action", a->action}, {"bundle", a->bundle_id}});
    return tool->Run(stop, svc.get(), cwd, *a);
  };
}

}  // namespace quenlor::cmd
