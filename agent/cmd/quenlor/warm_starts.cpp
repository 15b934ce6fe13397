#include "agent/cmd/quenlor/warm_starts.h"

#include "agent/cmd/quenlor/storage.h"

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/internal/exec/serve.h"
#include "agent/internal/exec/sessions.h"
#include "agent/internal/exec/toolchain.h"
#include "agent/internal/files/files.h"
#include "agent/internal/peer/events.h"
#include "agent/internal/tasks/tasks.h"
#include "agent/internal/warmrun/warmrun.h"
#include "pkg/base/strings.h"

namespace quenlor::cmd {
namespace {

// The phone clients of the events fan-out, as the early starts see them.
// Held weakly: the early starts' hooks reach the fan-out from their own
// tasks, which must never be where the last owner lets the starts go.
class WarmClients : public peer::ClientWarmUp {
 public:
  explicit WarmClients(std::weak_ptr<warmrun::Manager> warm) : warm_(std::move(warm)) {}
  void SetClient(const peer::DataChannel* client, bool open, std::string_view platform, bool start) override {
    if (auto w = warm_.lock()) w->SetClient(client, warmrun::Client{open, std::string(platform)}, start);
  }
  void DropClient(const peer::DataChannel* client) override {
    if (auto w = warm_.lock()) w->DropClient(client);
  }

 private:
  std::weak_ptr<warmrun::Manager> warm_;
};

}  // namespace

std::shared_ptr<warmrun::Manager> makeWarm(std::shared_ptr<const tasks::Tasks> scripts,
                                           std::shared_ptr<exec::Sessions> sessions, const base::Stop& stop,
                                           const base::Logger& log) {
  warmrun::Options o;
  o.run = [stop, scripts = std::move(scripts), sessions = std::move(sessions)](
              std::string_view options, const std::string& folder, const std::function<void(std::string_view)>& out) {
    exec::RunTaskOptions ro;
    ro.stop = &stop;
    ro.sessions = sessions.get();
    return exec::RunTask(*scripts, "dev-server", options, folder, exec::ToolchainEnv(), out, ro);
  };
  o.log = log;
  // "QUENLOR_WARM_REAP_EVERY" sets the reaper's pass; the idle limit is then
  // six passes, as ten seconds are to a minute.
  if (const auto every = periodSetting(base::Getenv("QUENLOR_WARM_REAP_EVERY")); every.count() > 0) {
    o.reap_every = every;
    o.idle_stop = 6 * every;
  }
  return std::make_shared<warmrun::Manager>(std::move(o));
}

std::shared_ptr<peer::Events> makeEvents(const std::shared_ptr<warmrun::Manager>& warm,
                                         const std::shared_ptr<files::Service>& filesRoot, const base::Logger& log) {
  auto events = std::make_shared<peer::Events>(log.Component("peer"), std::make_shared<WarmClients>(warm));
  warm->SetHooks(
      [weak = std::weak_ptr<peer::Events>(events)] {
        auto e = weak.lock();
        return e && e->LocalClientFocused();
      },
      [weak = std::weak_ptr<peer::Events>(events), filesRoot](const std::string& folder, const std::string& message,
                                                              const std::string& tail) {
        auto e = weak.lock();
        if (!e || !filesRoot) return;
        auto rel = filesRoot->Rel(folder);
        if (!rel) return;  // outside the files root: nothing to show it under
        nlohmann::ordered_json data;
        data["path"] = *rel;
        data["error"] = message;
        data["log"] = tail;
        e->Publish("runAppError", data);
      });
  return events;
}

OnExit startWarm(std::shared_ptr<warmrun::Manager> warm, std::shared_ptr<exec::Sessions> sessions) {
  warm->StartReaper();
  sessions->SetChatEndedHook([weak = std::weak_ptr<warmrun::Manager>(warm)](const std::string& folder) {
    if (auto w = weak.lock()) w->ChatEnded(folder);
  });
  return OnExit([warm = std::move(warm), sessions = std::move(sessions)] {
    sessions->SetChatEndedHook(nullptr);
    warm->Shutdown();
  });
}

}  // namespace quenlor::cmd
