// The daemon's publishing: the publish Manager over the configuration
// folder, made only with the "publish" feature on, its wiring (projects
// folder, cloud build service, notifications), its review watcher, the
// adapter through which the control channels and the assistants' publish
// tool reach it, and the local control pipe's "publish" handler.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "agent/internal/notify/notify.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"

namespace quenlor::core {
class Config;
}
namespace quenlor::ctl {
class PublishService;
}
namespace quenlor::files {
class Service;
}
namespace quenlor::publish {
class Manager;
}
namespace quenlor::publishtool {
class Service;
class Tool;
}  // namespace quenlor::publishtool

namespace quenlor::cmd {

/// What the daemon makes for the publish feature; absent when it is off.
struct Publishing {
  std::shared_ptr<publish::Manager> manager;
  std::shared_ptr<ctl::PublishService> service;       ///< the Manager as the control channels see it
  std::shared_ptr<publishtool::Service> toolService;  ///< the Manager as the publish tool sees it
  std::shared_ptr<const publishtool::Tool> tool;
  /// The review watcher (startPublishWatch); it ends when the daemon's stop
  /// is raised: join it then (endPublishing).
  std::thread watcher;
};

/// Makes the Manager over cfg's folder with the stores' endpoints of the
/// environment, the daemon's stop and the vault's values (which a cloud
/// build never carries), sets its projects folder to the files root's (when
/// there is one), its cloud build service to the configured API address and
/// device token and its known iPhones to Xcode's device list, and makes the
/// publish tool, whose secure
/// input takes the user's secrets once from the credentials vault. None
/// when `enabled` (the publish feature) is false.
std::shared_ptr<Publishing> openPublishing(const core::Config& cfg, bool enabled,
                                           const std::shared_ptr<files::Service>& filesRoot, const base::Stop& stop,
                                           const base::Logger& log);

/// The Manager's notifications to the phone: title and body with the
/// dedupe key "publish:" and the title; the link notifier adds, when
/// deviceID is not empty, the link "quenlor://device/" + the device id (as
/// one path segment) + "/" + the path. A failed send logs "publish
/// notification dropped" (warn) with err; nothing is retried.
std::function<void(const std::string& title, const std::string& body, const std::string& path)> publishLinkNotifier(
    notify::Sender send, std::string deviceID, base::Logger log);
std::function<void(const std::string& title, const std::string& body)> publishNotifier(notify::Sender send,
                                                                                       base::Logger log);

/// Hands the Manager its link notifications through send and starts its
/// review watcher under stop, with the plain notifications, on a thread of
/// its own under the fault guard "publish.Watch". Nothing without p.
void startPublishWatch(Publishing* p, const core::Config& cfg, notify::Sender send, const base::Stop& stop,
                       const base::Logger& log);

/// Waits for the review watcher (the daemon's stop ends it).
void endPublishing(Publishing& p);

/// The "publish" request of the assistants' publish tool: the arguments
/// are read into the tool's record ("bad args: ..." when they can't be),
/// each call logs "publish tool" with the area, the action and the bundle
/// id (never the value), and the tool's answer passes through. Empty
/// without p (the pipe then refuses the request).
notify::PublishHandler publishHandler(const Publishing* p, base::Logger log);

}  // namespace quenlor::cmd
