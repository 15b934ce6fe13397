#include "desktop/dispatch/args.h"

#include "pkg/base/format.h"
#include "pkg/base/json.h"

namespace quenlor::desktop::dispatch {

bool Channel::Send(const nlohmann::json& value) const {
  if (value_) return value_(value);
  return bytes_(base::EncodeJSON(value));
}

bool Channel::Offer(std::string bytes) const {
  if (offer_) return offer_(std::move(bytes));
  return bytes_(std::move(bytes));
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

namespace {

template <typename T>
base::Status Read(const ReadContext& c, const char* key) {
  auto r = ReadArg(c, Arg<T>{key});
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Status ReadMember(const ReadContext& c, const MemberDecl& m) {
  switch (m.kind) {
    case Member::kText: return Read<std::string>(c, m.key);
    case Member::kOptionalText: return Read<std::optional<std::string>>(c, m.key);
    case Member::kFlag: return Read<bool>(c, m.key);
    case Member::kU16: return Read<uint16_t>(c, m.key);
    case Member::kU32: return Read<uint32_t>(c, m.key);
    case Member::kI32: return Read<int32_t>(c, m.key);
    case Member::kI64: return Read<int64_t>(c, m.key);
    case Member::kU64: return Read<uint64_t>(c, m.key);
    case Member::kNumber: return Read<double>(c, m.key);
    case Member::kOptionalNumber: return Read<std::optional<float>>(c, m.key);
    case Member::kTexts: return Read<std::vector<std::string>>(c, m.key);
    case Member::kInt64s: return Read<std::vector<int64_t>>(c, m.key);
    case Member::kTextPairs: return Read<TextPairs>(c, m.key);
    case Member::kChannel: {
      auto r = ReadArg(c, ChannelArg{m.key});
      if (!r) return base::Fail(r.error());
      return base::Ok();
    }
    case Member::kRawBody: return base::Ok();
  }
  return base::Ok();
}

}  // namespace

base::Status ReadMembers(const ReadContext& c, const std::vector<MemberDecl>& members) {
  for (const auto& m : members) {
    if (auto st = ReadMember(c, m); !st) return st;
  }
  return base::Ok();
}

}  // namespace quenlor::desktop::dispatch
