#include "agent/cmd/quenlor/headless_tasks.h"

#include <signal.h>
#include <unistd.h>

#include <utility>

#include "agent/cmd/quenlor/app.h"
#include "agent/cmd/quenlor/setupcmds.h"
#include "agent/internal/exec/env.h"
#include "agent/internal/exec/toolchain.h"
#include "agent/internal/headless/awake.h"
#include "agent/internal/headless/headless.h"
#include "agent/internal/headless/update.h"
#include "agent/internal/telemetry/telemetry.h"
#include "pkg/base/format.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"

namespace quenlor::cmd {
namespace {

/// A duration setting of the environment (Go form, "90s"), else def.
std::chrono::milliseconds DurationSetting(const char* name, std::chrono::milliseconds def) {
  auto d = base::ParseDuration(base::Getenv(name));
  if (!d || d->count() <= 0) return def;
  return std::chrono::duration_cast<std::chrono::milliseconds>(*d);
}

}  // namespace

void HeadlessTasks::Join() {
  if (awake.joinable()) awake.join();
  if (update.joinable()) update.join();
}

HeadlessTasks startHeadlessTasks(const core::Config& cfg, bool desktop, bool managed,
                                 std::function<std::vector<std::string>()> busy,
                                 std::shared_ptr<headless::KeepAwake> awake, const base::Stop& stop,
                                 const base::Logger& log) {
  HeadlessTasks t;
  const bool autoUpdate = cfg.AutoUpdate.value_or(true);
  if (!desktop && !managed) {
    awake->SetMode(keepAwakeMode(G().keepAwake, cfg));
    headless::AwakeOptions ao;
    ao.platform = headless::SystemPlatform();
    ao.busy = busy;
    ao.recheck = DurationSetting("QUENLOR_AWAKE_RECHECK", ao.recheck);
    ao.log = log.Component("headless");
    t.awake = std::thread([awake, ao = std::move(ao), stop] {
      base::SetThreadName("headless.awake");
      telemetry::Recover("headless.awake", [&] { awake->Run(stop, ao); });
    });
    if (headless::Supervised() && !headless::Dir().empty() && autoUpdate) {
      headless::UpdaterOptions o;
      o.Version = G().version;
      o.Busy = busy;
      o.CfgDir = cfg.Dir();
      o.Log = log.Component("headless");
      // Settings for tests and staged roll-outs; the design's defaults otherwise.
      o.FirstWait = DurationSetting("QUENLOR_UPDATE_FIRST_WAIT", o.FirstWait);
      o.Every = DurationSetting("QUENLOR_UPDATE_EVERY", o.Every);
      o.QuietFor = DurationSetting("QUENLOR_UPDATE_QUIET", o.QuietFor);
      auto u = std::make_shared<headless::Updater>(std::move(o));
      log.Info("auto-update on (auto_update = false in config.toml turns it off)", {{"version", G().version}});
      t.update = std::thread([u, stop] {
        base::SetThreadName("headless.update");
        telemetry::Recover("headless.update", [&] { u->Run(stop); });
      });
    }
    return t;
  }
  const std::string appDir = base::Getenv("QUENLOR_APP_DIR");
  if (managed && !cfg.APIURL.empty() && !cfg.DeviceToken.empty() && !appDir.empty() && autoUpdate) {
    headless::ManagedUpdaterOptions o;
    o.Version = G().version;
    o.AppDir = appDir;
    o.CfgDir = cfg.Dir();
    o.Busy = busy;
    o.Env = exec::MergeEnv(exec::Environ(), exec::ToolchainEnv());
    o.Log = log.Component("update");
    // The launcher starts the newest ready version once this process ends.
    o.Restart = [] { ::kill(::getpid(), SIGTERM); };
    o.FirstWait = DurationSetting("QUENLOR_UPDATE_FIRST_WAIT", o.FirstWait);
    o.Every = DurationSetting("QUENLOR_UPDATE_EVERY", o.Every);
    o.QuietFor = DurationSetting("QUENLOR_UPDATE_QUIET", o.QuietFor);
    auto u = std::make_shared<headless::ManagedUpdater>(std::move(o));
    log.Info("auto-update on", {{"version", G().version}, {"dir", appDir}});
    t.update = std::thread([u, stop] {
      base::SetThreadName("headless.update");
      telemetry::Recover("headless.update", [&] { u->Run(stop); });
    });
  }
  return t;
}

}  // namespace quenlor::cmd
