#include "agent/internal/notify/wire.h"

#include <cstdint>
#include <limits>

#include "pkg/base/format.h"
#include "pkg/base/json.h"

namespace quenlor::notify {
namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

const char* TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_float:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "number";
    default: return "value";
  }
}

/// Reads the members of one object; the first mismatch is kept as the error.
class Reader {
 public:
  explicit Reader(const Json& obj) : obj_(obj) {}

  void Text(const char* key, std::string& out) {
    if (const Json* v = Member(key)) {
      if (v->is_string()) out = v->get_ref<const std::string&>();
      else Mismatch(key, "a string", *v);
    }
  }
  void Bool(const char* key, bool& out) {
    if (const Json* v = Member(key)) {
      if (v->is_boolean()) out = v->get<bool>();
      else Mismatch(key, "a boolean", *v);
    }
  }
  void Uint(const char* key, uint64_t& out) {
    if (const Json* v = Member(key)) {
      if (v->is_number_unsigned()) out = v->get<uint64_t>();
      else if (v->is_number_integer() && v->get<int64_t>() >= 0) out = static_cast<uint64_t>(v->get<int64_t>());
      else Mismatch(key, "a whole number from 0 to 18446744073709551615", *v);
    }
  }
  void Int(const char* key, int64_t& out) {
    if (const Json* v = Member(key)) {
      // nlohmann counts unsigned numbers as integers too, so test them first.
      if (v->is_number_unsigned()) {
        if (v->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) out = int64_t(v->get<uint64_t>());
        else Mismatch(key, "a whole number of 64 bits", *v);
      } else if (v->is_number_integer()) {
        out = v->get<int64_t>();
      } else {
        Mismatch(key, "a whole number of 64 bits", *v);
      }
    }
  }
  void Texts(const char* key, std::vector<std::string>& out) {
    const Json* v = Member(key);
    if (!v) return;
    if (!v->is_array()) return Mismatch(key, "a list of strings", *v);
    for (const auto& e : *v) {
      if (!e.is_string()) return Mismatch(key, "a list of strings", *v);
      out.push_back(e.get_ref<const std::string&>());
    }
  }
  void Raw(const char* key, std::string& out) {
    if (const Json* v = Member(key)) out = base::EncodeJSON(*v, {.escape_html = false});
  }

  const std::optional<base::Error>& error() const { return err_; }

 private:
  const Json* Member(const char* key) {
    if (err_) return nullptr;
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Mismatch(const char* key, const char* want, const Json& got) {
    if (!err_) err_ = base::Errorf("%q must be %s, not %s", key, want, TypeName(got));
  }

  const Json& obj_;
  std::optional<base::Error> err_;
};

base::Result<Json> ParseObject(std::string_view line) {
  auto j = base::ParseJSON(line);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail(base::Errorf("expected a JSON object, not %s", TypeName(*j)));
  return j;
}

void PutText(OJson& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

/// Parses a raw member for embedding; empty text leaves it out.
base::Status PutRaw(OJson& o, const char* key, const std::string& raw) {
  if (raw.empty()) return base::Ok();
  auto v = base::ParseOrderedJSON(raw);
  if (!v) return base::Fail(base::Errorf("%s: %w", key, v.error()));
  o[key] = std::move(*v);
  return base::Ok();
}

}  // namespace

std::string EncodeRequest(const Request& r) {
  OJson o = OJson::object();
  PutText(o, "type", r.Type);
  PutText(o, "title", r.Title);
  PutText(o, "body", r.Body);
  PutText(o, "action", r.Action);
  PutText(o, "cwd", r.Cwd);
  PutText(o, "session", r.Session);
  PutText(o, "status", r.Status);
  if (r.Seq) o["seq"] = r.Seq;
  PutText(o, "provider", r.Provider);
  PutText(o, "resume", r.Resume);
  PutText(o, "prompt", r.Prompt);
  PutText(o, "job", r.Job);
  PutText(o, "exit", r.Exit);
  if (r.Depth) o["depth"] = r.Depth;
  if (!r.AllowedTools.empty()) o["allowedTools"] = r.AllowedTools;
  PutText(o, "permissionMode", r.PermissionMode);
  PutText(o, "chatTitle", r.ChatTitle);
  if (r.HostingAutoApprove) o["hostingAutoApprove"] = true;
  // A raw member that is not valid JSON is left out rather than sent broken.
  (void)PutRaw(o, "pi", r.Pi);
  PutText(o, "seen", r.Seen);
  if (r.Autonomous) o["autonomous"] = true;
  PutText(o, "op", r.Op);
  (void)PutRaw(o, "args", r.Args);
  PutText(o, "ticket", r.Ticket);
  PutText(o, "slug", r.Slug);
  if (r.AutoOnly) o["autoOnly"] = true;
  PutText(o, "kind", r.Kind);
  PutText(o, "level", r.Level);
  PutText(o, "link", r.Link);
  PutText(o, "source", r.Source);
  PutText(o, "eventId", r.EventID);
  PutText(o, "dedupeKey", r.DedupeKey);
  PutText(o, "automationId", r.AutomationID);
  (void)PutRaw(o, "json", r.JSON);
  if (r.Need) o["need"] = r.Need;
  return base::EncodeJSON(o);
}

base::Result<Request> DecodeRequest(std::string_view line) {
  auto j = ParseObject(line);
  if (!j) return base::Fail(j.error());
  Request r;
  Reader in(*j);
  in.Text("type", r.Type);
  in.Text("title", r.Title);
  in.Text("body", r.Body);
  in.Text("action", r.Action);
  in.Text("cwd", r.Cwd);
  in.Text("session", r.Session);
  in.Text("status", r.Status);
  in.Uint("seq", r.Seq);
  in.Text("provider", r.Provider);
  in.Text("resume", r.Resume);
  in.Text("prompt", r.Prompt);
  in.Text("job", r.Job);
  in.Text("exit", r.Exit);
  in.Int("depth", r.Depth);
  in.Texts("allowedTools", r.AllowedTools);
  in.Text("permissionMode", r.PermissionMode);
  in.Text("chatTitle", r.ChatTitle);
  in.Bool("hostingAutoApprove", r.HostingAutoApprove);
  in.Raw("pi", r.Pi);
  in.Text("seen", r.Seen);
  in.Bool("autonomous", r.Autonomous);
  in.Text("op", r.Op);
  in.Raw("args", r.Args);
  in.Text("ticket", r.Ticket);
  in.Text("slug", r.Slug);
  in.Bool("autoOnly", r.AutoOnly);
  in.Text("kind", r.Kind);
  in.Text("level", r.Level);
  in.Text("link", r.Link);
  in.Text("source", r.Source);
  in.Text("eventId", r.EventID);
  in.Text("dedupeKey", r.DedupeKey);
  in.Text("automationId", r.AutomationID);
  in.Raw("json", r.JSON);
  in.Uint("need", r.Need);
  if (in.error()) return base::Fail(*in.error());
  return r;
}

base::Result<std::string> EncodeResponse(const Response& r) {
  OJson o = OJson::object();
  o["ok"] = r.OK;
  PutText(o, "error", r.Error);
  PutText(o, "status", r.Status);
  if (!r.Conflicts.empty()) o["conflicts"] = r.Conflicts;
  PutText(o, "base_branch", r.BaseBranch);
  PutText(o, "detail", r.Detail);
  PutText(o, "commit", r.Commit);
  PutText(o, "session", r.Session);
  if (auto s = PutRaw(o, "result", r.Result); !s) return base::Fail(s.error());
  PutText(o, "ticket", r.Ticket);
  PutText(o, "expires_at", r.ExpiresAt);
  if (r.Final) o["final"] = true;
  if (auto s = PutRaw(o, "json", r.JSON); !s) return base::Fail(s.error());
  return base::EncodeJSON(o);
}

base::Result<Response> DecodeResponse(std::string_view line) {
  auto j = ParseObject(line);
  if (!j) return base::Fail(j.error());
  Response r;
  Reader in(*j);
  in.Bool("ok", r.OK);
  in.Text("error", r.Error);
  in.Text("status", r.Status);
  in.Texts("conflicts", r.Conflicts);
  in.Text("base_branch", r.BaseBranch);
  in.Text("detail", r.Detail);
  in.Text("commit", r.Commit);
  in.Text("session", r.Session);
  in.Raw("result", r.Result);
  in.Text("ticket", r.Ticket);
  in.Text("expires_at", r.ExpiresAt);
  in.Bool("final", r.Final);
  in.Raw("json", r.JSON);
  if (in.error()) return base::Fail(*in.error());
  return r;
}

std::string pipeName(std::string_view socket_path) {
  uint32_t h = 2166136261u;
  for (unsigned char c : socket_path) {
    h ^= c;
    h *= 16777619u;
  }
  char hex[9];
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int i = 7; i >= 0; --i) {
    hex[i] = kDigits[h & 0xf];
    h >>= 4;
  }
  hex[8] = 0;
  return std::string("\\\\.\\pipe\\quenlor-agent-") + hex;
}

std::string decodeOpJSON(const std::string& raw) {
  if (!raw.empty() && raw[0] == '"') {
    auto v = base::ParseJSON(raw);
    if (v && v->is_string()) return v->get<std::string>();
  }
  return raw;
}

std::optional<Notification> requestNotification(const Request& r) {
  if (r.Title.empty() && r.Body.empty()) return std::nullopt;
  Notification n;
  n.Title = r.Title;
  n.Body = r.Body;
  n.DedupeKey = r.DedupeKey;
  n.ChatSession = r.Session;
  n.Status = r.Status;
  n.Seq = r.Seq;
  n.Autonomous = r.Autonomous;
  n.ChatResume = r.Resume;
  n.Kind = r.Type == "alert" ? std::string("alert") : r.Kind;
  if (r.Level.empty() || r.Level == "info" || r.Level == "high" || r.Level == "critical") n.Level = r.Level;
  else n.Level = "info";
  n.Link = r.Link;
  n.Source = r.Source;
  n.AutomationID = r.AutomationID;
  n.EventID = r.EventID;
  return n;
}

}  // namespace quenlor::notify
