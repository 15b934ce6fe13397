#include "desktop/dispatch/dispatcher.h"

#include <algorithm>
#include <stdexcept>

#include "desktop/dispatch/dispatch.h"

namespace quenlor::desktop::dispatch {

Dispatcher::Dispatcher(Deps deps)
    : post_(std::move(deps.post)),
      restart_app_(std::move(deps.restart_app)),
      shared_(std::make_shared<Shared>(Shared{{}, std::move(deps.open_channel)})) {
  if (!post_) throw std::invalid_argument("the dispatcher needs the runtime's post");
  AddOwnCommands();
}

void Dispatcher::Add(std::string name, Kind kind, Handler handler) {
  if (name.size() < kMinNameBytes || name.size() > kMaxNameBytes) {
    throw std::invalid_argument("command name of the wrong length: " + name);
  }
  if (!commands_.emplace(name, Entry{kind, std::move(handler)}).second) {
    throw std::invalid_argument("command registered twice: " + name);
  }
}

bool Dispatcher::Invoke(CommandRequest&& req) {
  if (req.name.size() < kMinNameBytes || req.name.size() > kMaxNameBytes) return false;
  auto it = commands_.find(req.name);
  if (it == commands_.end()) return false;
  try {
    it->second.handler(std::move(req));
  } catch (const std::exception& e) {
    // A reader that threw in a background command, or a task that could not
    // be posted (the request may then be gone already).
    req.responder.Reject(e.what());
  } catch (...) {
    req.responder.Reject("the command failed");
  }
  return true;
}

std::optional<Kind> Dispatcher::KindOf(const std::string& name) const {
  auto it = commands_.find(name);
  if (it == commands_.end()) return std::nullopt;
  return it->second.kind;
}

std::vector<std::string> Dispatcher::Names() const {
  std::vector<std::string> names;
  names.reserve(commands_.size());
  for (const auto& [name, entry] : commands_) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

void Dispatcher::AddOwnCommands() {
  // The application restarts at once; the page's invocation ends with the process.
  Add("app_restart", Kind::kSync, [this](CommandRequest&& req) {
    if (!restart_app_) return req.responder.Reject(kNotAvailableYet);
    CommandResponder dropped = std::move(req.responder);
    restart_app_();
  });
  Sync("request_screen_recording", [] { return true; });
  Sync("screen_recording_permission", [] { return true; });
  Sync("full_disk_access", [] { return true; });
  Sync("open_full_disk_access_settings", [] {});
  // Reads both texts so that a malformed call is answered as any other; the
  // page's message is not written anywhere.
  Sync(
      "dev_log", [](const std::string&, const std::string&) {}, Arg<std::string>{"level"}, Arg<std::string>{"message"});
}

}  // namespace quenlor::desktop::dispatch
