#include "desktop/dispatch/args.h"

#include "pkg/base/format.h"
#include "pkg/base/json.h"

namespace quenlor::desktop::dispatch {

bool Channel::Send(const nlohmann::json& value) const {
  if (value_) return value_(value);
  return bytes_(base::EncodeJSON(value));
}

std::string InvalidArgs(const std::string& command, const char* key, const std::string& reason) {
  return base::Format("invalid args `%s` for command `%s`: %s", key, command, reason);
}

std::string StateNotManaged(const std::string& command, const char* key) {
  return base::Format("state not managed for field `%s` on command `%s`. You must call `.manage()` before using this command",
                      key, command);
}

base::Result<const nlohmann::json*> FindMember(const CommandRequest& req, const char* key, bool optional) {
  if (std::holds_alternative<RawBytes>(req.body)) {
    return base::Fail(InvalidArgs(
        req.name, key,
        base::Format("command %s expected a value for key %s but the IPC call used a bytes payload", req.name, key)));
  }
  const auto& body = std::get<nlohmann::json>(req.body);
  const nlohmann::json* m = nullptr;
  if (body.is_object()) {
    auto it = body.find(key);
    if (it != body.end()) m = &*it;
  }
  if (m && optional && m->is_null()) m = nullptr;
  if (!m && !optional) {
    return base::Fail(InvalidArgs(req.name, key, base::Format("command %s missing required key %s", req.name, key)));
  }
  return m;
}

base::Result<Channel> ReadArg(const ReadContext& c, const ChannelArg& a) {
  auto m = FindMember(c.request, a.key, false);
  if (!m) return base::Fail(m.error());
  if (!c.open_channel) return base::Fail(InvalidArgs(c.request.name, a.key, "callback channels are not available"));
  auto ch = c.open_channel(c.request.window, **m);
  if (!ch) return base::Fail(InvalidArgs(c.request.name, a.key, ch.error().message()));
  return ch;
}

}  // namespace quenlor::desktop::dispatch
