// The daemon's texting service: the text chat made once per run over the
// configuration folder, the files root, the turn starter and the exec
// sessions, with the relay channels on, and the hooks through which the
// sessions, the exec channels, the turns and the automations engine reach
// it. Every hook holds the service weakly.
#pragma once

#include <memory>

#include "pkg/base/stop.h"

namespace quenlor::automations {
class Engine;
}
namespace quenlor::core {
class Config;
}
namespace quenlor::textchat {
class Service;
}

namespace quenlor::cmd {

struct Services;

/// Makes the service from d (its files root, turns, exec sessions, push
/// sender and logger, all made before), enables the relay with the
/// configuration's API address and device token, starts it with the stop,
/// and installs ChatStarted as the sessions' chat start hook,
/// AppChatStarted as the exec channels' app chat hook and AutonomousStarted
/// as the turns' autonomous hook.
std::shared_ptr<textchat::Service> openTextChat(const core::Config& cfg, const Services& d, const base::Stop& stop);

/// Routes the engine's relayed texts to HandleRelayed and its "text_"
/// operations to Op; without a service (or once it has gone) the texts are
/// dropped and the operations refused as the engine does without a handler.
void routeTexts(automations::Engine& engine, const std::shared_ptr<textchat::Service>& texting);

}  // namespace quenlor::cmd
