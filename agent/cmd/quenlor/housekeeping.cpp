#include "agent/cmd/quenlor/housekeeping.h"

#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "agent/cmd/quenlor/emulators.h"
#include "agent/internal/bgjobs/bgjobs.h"
#include "agent/internal/core/config.h"
#include "agent/internal/pkgshare/pkgshare.h"
#include "agent/internal/storagegc/storagegc.h"
#include "agent/internal/strays/strays.h"
#include "agent/internal/telemetry/guard.h"
#include "pkg/base/file.h"
#include "pkg/base/platform.h"

namespace quenlor::cmd {

std::shared_ptr<strays::Sweeper> makeSweeper(const core::Config& cfg,
                                             const std::shared_ptr<emulator::Manager>& emulators,
                                             const base::Logger& log) {
  return std::make_shared<strays::Sweeper>(strays::Sweeper::Deps{
      std::make_shared<strays::System>(), base::JoinPath(cfg.Dir(), "leftovers.json"), static_cast<int>(::getpid()),
      [] { return bgjobs::RunningGroups(); }, [emulators] { return StartedEmulatorIDs(emulators); },
      log.Component("strays"), nullptr});
}

Housekeeping startHousekeeping(std::shared_ptr<storagegc::GC> storage, std::shared_ptr<strays::Sweeper> sweeper,
                               std::shared_ptr<pkgshare::Sharer> sharer, const base::Stop& stop) {
  Housekeeping h;
  h.storage = std::thread([storage, stop] { telemetry::Recover("storagegc.Run", [&] { storage->Run(stop); }); });
  h.sweeper = std::thread([sweeper, stop] { telemetry::Recover("strays.Run", [&] { sweeper->Run(stop); }); });
  if (sharer) {
    h.share = std::thread([sharer, storage, stop] {
      telemetry::Recover("pkgshare.Run", [&] {
        while (!stop.WaitFor(std::chrono::seconds(300)))
          if (storage->IsActive()) (void)sharer->Pass(stop);
      });
    });
  }
  return h;
}

}  // namespace quenlor::cmd
