#include "agent/internal/automations/records.h"

#include <utility>

#include "pkg/base/format.h"

namespace quenlor::automations {

using nlohmann::json;
using nlohmann::ordered_json;

Permissions readMostly() {
  Permissions p;
  p.Mode = "ask";
  p.AllowedTools = {"Read", "Grep", "Glob", "LS"};
  return p;
}

bool untrustedSource(std::string_view type) {
  return type == "imap" || type == "email" || type == "script" || type == "webhook";
}

const Action* llmAction(const Automation& a) {
  for (const auto& act : a.Actions)
    if (act.Type == "run_llm") return &act;
  return nullptr;
}

int64_t Limits::cooldownSec() const {
  if (CooldownSec < 0) return 0;
  if (CooldownSec == 0) return DefaultCooldownSec;
  return CooldownSec;
}

int64_t Limits::maxPerHour() const { return MaxRunsPerHour < 1 ? DefaultMaxRunsPerHour : MaxRunsPerHour; }

namespace {

// --- writing ---

void putText(ordered_json& o, const char* key, const std::string& v, bool omitEmpty) {
  if (!omitEmpty || !v.empty()) o[key] = v;
}
void putInt(ordered_json& o, const char* key, int64_t v, bool omitEmpty) {
  if (!omitEmpty || v != 0) o[key] = v;
}
void putBool(ordered_json& o, const char* key, bool v, bool omitEmpty) {
  if (!omitEmpty || v) o[key] = v;
}
void putList(ordered_json& o, const char* key, const std::vector<std::string>& v, bool omitEmpty) {
  if (omitEmpty && v.empty()) return;
  ordered_json a = ordered_json::array();
  for (const auto& s : v) a.push_back(s);
  o[key] = std::move(a);
}
void putTextMap(ordered_json& o, const char* key, const std::map<std::string, std::string>& m) {
  if (m.empty()) return;
  ordered_json obj = ordered_json::object();
  for (const auto& [k, v] : m) obj[k] = v;
  o[key] = std::move(obj);
}
void putPatternMap(ordered_json& o, const char* key, const PatternMap& m) {
  if (m.empty()) return;
  ordered_json obj = ordered_json::object();
  for (const auto& [k, v] : m) obj[k] = ToJSON(v);
  o[key] = std::move(obj);
}

// Raw JSON as it stands, parsed so that it is written compactly (Go writes
// raw messages compacted); text that doesn't parse is written as a string
// rather than corrupting the line.
ordered_json rawValue(const std::string& raw) {
  auto j = base::ParseOrderedJSON(raw);
  if (!j) return ordered_json(raw);
  return std::move(*j);
}

// --- reading ---

// Reads the members of one object. A member of the wrong type is an error
// (its key named); JSON null leaves the field as it was, as absent does.
class Reader {
 public:
  explicit Reader(const json& j, std::string_view what) : j_(j) {
    if (!j.is_object() && !j.is_null()) err_ = base::Format("%s must be an object", what);
  }
  const json* member(const char* key) {
    if (!err_.empty() || !j_.is_object()) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void text(const char* key, std::string& out) {
    if (const json* m = member(key)) {
      if (m->is_string()) out = m->get<std::string>();
      else fail(key);
    }
  }
  void integer(const char* key, int64_t& out) {
    if (const json* m = member(key)) {
      if (m->is_number_integer() && !(m->is_number_unsigned() && m->get<uint64_t>() > INT64_MAX)) {
        out = m->get<int64_t>();
      } else if (m->is_number_float() && m->get<double>() == static_cast<double>(static_cast<int64_t>(m->get<double>()))) {
        out = static_cast<int64_t>(m->get<double>());
      } else {
        fail(key);
      }
    }
  }
  void boolean(const char* key, bool& out) {
    if (const json* m = member(key)) {
      if (m->is_boolean()) out = m->get<bool>();
      else fail(key);
    }
  }
  void optBool(const char* key, std::optional<bool>& out) {
    if (const json* m = member(key)) {
      if (m->is_boolean()) out = m->get<bool>();
      else fail(key);
    }
  }
  void list(const char* key, std::vector<std::string>& out) {
    if (const json* m = member(key)) {
      if (!m->is_array()) return fail(key);
      out.clear();
      for (const auto& e : *m) {
        if (e.is_string()) out.push_back(e.get<std::string>());
        else if (e.is_null()) out.emplace_back();
        else return fail(key);
      }
    }
  }
  void textMap(const char* key, std::map<std::string, std::string>& out) {
    if (const json* m = member(key)) {
      if (!m->is_object()) return fail(key);
      out.clear();
      for (auto it = m->begin(); it != m->end(); ++it) {
        if (it->is_string()) out[it.key()] = it->get<std::string>();
        else if (it->is_null()) out[it.key()] = "";
        else return fail(key);
      }
    }
  }
  void patternMap(const char* key, PatternMap& out) {
    if (const json* m = member(key)) {
      if (!m->is_object()) return fail(key);
      out.clear();
      for (auto it = m->begin(); it != m->end(); ++it) {
        Patterns p;
        if (auto st = FromJSON(*it, p); !st) {
          err_ = st.error().message();
          return;
        }
        out[it.key()] = std::move(p);
      }
    }
  }
  // Raw JSON of any member that is present (null included, as Go keeps it).
  void raw(const char* key, std::string& out) {
    if (!err_.empty() || !j_.is_object()) return;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return;
    out = base::EncodeJSON(*it, {.escape_html = false});
  }
  template <typename T>
  void record(const char* key, T& out) {
    if (const json* m = member(key)) {
      if (auto st = FromJSON(*m, out); !st) err_ = st.error().message();
    }
  }
  template <typename T>
  void optRecord(const char* key, std::optional<T>& out) {
    if (const json* m = member(key)) {
      T v{};
      if (auto st = FromJSON(*m, v); !st) err_ = st.error().message();
      else out = std::move(v);
    }
  }
  template <typename T>
  void records(const char* key, std::vector<T>& out) {
    if (const json* m = member(key)) {
      if (!m->is_array()) return fail(key);
      out.clear();
      for (const auto& e : *m) {
        T v{};
        if (auto st = FromJSON(e, v); !st) {
          err_ = st.error().message();
          return;
        }
        out.push_back(std::move(v));
      }
    }
  }
  base::Status done() const {
    if (err_.empty()) return base::Ok();
    return base::Fail(err_);
  }

 private:
  void fail(const char* key) {
    if (err_.empty()) err_ = base::Format("%q has the wrong type", key);
  }
  const json& j_;
  std::string err_;
};

base::Status fromJSONValue(const json& j, Settings& out) {
  Reader r(j, "settings");
  r.boolean("primary", out.Primary);
  r.list("blockedSenders", out.BlockedSenders);
  r.list("blockedTags", out.BlockedTags);
  return r.done();
}
base::Status fromJSONValue(const json& j, Signature& out) {
  Reader r(j, "signature");
  r.text("kind", out.Kind);
  r.text("secret", out.Secret);
  r.text("header", out.Header);
  return r.done();
}
base::Status fromJSONValue(const json& j, Permissions& out) {
  Reader r(j, "permissions");
  r.text("mode", out.Mode);
  r.list("allowedTools", out.AllowedTools);
  r.boolean("hostingAutoApprove", out.HostingAutoApprove);
  return r.done();
}
base::Status fromJSONValue(const json& j, QuietHours& out) {
  Reader r(j, "quietHours");
  r.text("start", out.Start);
  r.text("end", out.End);
  return r.done();
}
base::Status fromJSONValue(const json& j, ChatState& out) {
  Reader r(j, "chat");
  r.text("chatId", out.ChatID);
  r.text("resume", out.Resume);
  r.text("provider", out.Provider);
  r.integer("createdAt", out.CreatedAt);
  r.text("worktreePath", out.WorktreePath);
  r.text("branch", out.Branch);
  return r.done();
}
base::Status fromJSONValue(const json& j, Usage& out) {
  Reader r(j, "usage");
  r.text("month", out.Month);
  r.integer("runs", out.Runs);
  r.integer("activeMs", out.ActiveMs);
  r.text("prevMonth", out.PrevMonth);
  r.integer("prevRuns", out.PrevRuns);
  r.integer("prevActiveMs", out.PrevActiveMs);
  return r.done();
}
base::Status fromJSONValue(const json& j, ActionResult& out) {
  Reader r(j, "action result");
  r.text("type", out.Type);
  r.boolean("ok", out.OK);
  r.text("detail", out.Detail);
  r.text("chatSession", out.ChatSession);
  return r.done();
}
base::Status fromJSONValue(const json& j, SelfEdit& out) {
  Reader r(j, "selfEdit");
  r.text("field", out.Field);
  if (j.is_object()) {
    if (auto it = j.find("from"); it != j.end()) out.From = *it;
    if (auto it = j.find("to"); it != j.end()) out.To = *it;
  }
  return r.done();
}

}  // namespace

// --- Patterns ---

ordered_json ToJSON(const Patterns& p) {
  if (p.size() == 1) return p[0];
  ordered_json a = ordered_json::array();
  for (const auto& s : p) a.push_back(s);
  return a;
}

base::Status FromJSON(const json& j, Patterns& out) {
  out.clear();
  if (j.is_null()) {
    out.emplace_back();
    return base::Ok();
  }
  if (j.is_string()) {
    out.push_back(j.get<std::string>());
    return base::Ok();
  }
  if (j.is_array()) {
    for (const auto& e : j) {
      if (!e.is_string()) {
        out.clear();
        return base::Fail("filter patterns must be a string or a list of strings");
      }
      out.push_back(e.get<std::string>());
    }
    return base::Ok();
  }
  return base::Fail("filter patterns must be a string or a list of strings");
}

// --- writers ---

ordered_json ToJSON(const Settings& v) {
  ordered_json o = ordered_json::object();
  putBool(o, "primary", v.Primary, false);
  putList(o, "blockedSenders", v.BlockedSenders, true);
  putList(o, "blockedTags", v.BlockedTags, true);
  return o;
}

ordered_json ToJSON(const Signature& v) {
  ordered_json o = ordered_json::object();
  putText(o, "kind", v.Kind, false);
  putText(o, "secret", v.Secret, true);
  putText(o, "header", v.Header, true);
  return o;
}

ordered_json ToJSON(const Source& v) {
  ordered_json o = ordered_json::object();
  putText(o, "type", v.Type, false);
  putText(o, "cron", v.Cron, true);
  putInt(o, "everySec", v.EverySec, true);
  putInt(o, "pid", v.PID, true);
  putText(o, "name", v.Name, true);
  putText(o, "command", v.Command, true);
  putText(o, "cwd", v.Cwd, true);
  putBool(o, "restart", v.Restart, true);
  putText(o, "url", v.URL, true);
  putText(o, "method", v.Method, true);
  putInt(o, "expectStatus", v.ExpectStatus, true);
  putText(o, "bodyContains", v.BodyContains, true);
  putInt(o, "timeoutSec", v.TimeoutSec, true);
  putText(o, "host", v.Host, true);
  putInt(o, "port", v.Port, true);
  putText(o, "emitOn", v.EmitOn, true);
  putText(o, "path", v.Path, true);
  putText(o, "regex", v.Regex, true);
  putTextMap(o, "env", v.Env);
  putTextMap(o, "secrets", v.Secrets);
  putText(o, "tag", v.Tag, true);
  if (v.Sig) o["signature"] = ToJSON(*v.Sig);
  putText(o, "user", v.User, true);
  putText(o, "passwordSecret", v.PasswordSecret, true);
  putText(o, "folder", v.Folder, true);
  return o;
}

ordered_json ToJSON(const Filter& v) {
  ordered_json o = ordered_json::object();
  putPatternMap(o, "match", v.Match);
  putPatternMap(o, "startsWith", v.StartsWith);
  putList(o, "allowedSenders", v.AllowedSenders, true);
  putBool(o, "requireAuth", v.RequireAuth, true);
  if (v.IgnoreAutoSubmitted) o["ignoreAutoSubmitted"] = *v.IgnoreAutoSubmitted;
  putList(o, "blockedSenders", v.BlockedSenders, true);
  putPatternMap(o, "exclude", v.Exclude);
  return o;
}

ordered_json ToJSON(const Permissions& v) {
  ordered_json o = ordered_json::object();
  putText(o, "mode", v.Mode, false);
  putList(o, "allowedTools", v.AllowedTools, true);
  putBool(o, "hostingAutoApprove", v.HostingAutoApprove, true);
  return o;
}

ordered_json ToJSON(const Action& v) {
  ordered_json o = ordered_json::object();
  putText(o, "type", v.Type, false);
  putText(o, "level", v.Level, true);
  putText(o, "title", v.Title, true);
  putText(o, "body", v.Body, true);
  putText(o, "link", v.Link, true);
  putText(o, "runtime", v.Runtime, true);
  putText(o, "model", v.Model, true);
  putText(o, "prompt", v.Prompt, true);
  if (v.Perms) o["permissions"] = ToJSON(*v.Perms);
  putBool(o, "worktree", v.Worktree, true);
  return o;
}

ordered_json ToJSON(const QuietHours& v) {
  ordered_json o = ordered_json::object();
  o["start"] = v.Start;
  o["end"] = v.End;
  return o;
}

ordered_json ToJSON(const Limits& v) {
  ordered_json o = ordered_json::object();
  putInt(o, "maxRunsPerHour", v.MaxRunsPerHour, true);
  putInt(o, "cooldownSec", v.CooldownSec, true);
  if (v.Quiet) o["quietHours"] = ToJSON(*v.Quiet);
  putInt(o, "helpers", v.Helpers, true);
  putInt(o, "wakeEveryMin", v.WakeEveryMin, true);
  return o;
}

ordered_json ToJSON(const ChatState& v) {
  ordered_json o = ordered_json::object();
  putText(o, "chatId", v.ChatID, true);
  putText(o, "resume", v.Resume, true);
  putText(o, "provider", v.Provider, true);
  putInt(o, "createdAt", v.CreatedAt, true);
  putText(o, "worktreePath", v.WorktreePath, true);
  putText(o, "branch", v.Branch, true);
  return o;
}

ordered_json ToJSON(const Usage& v) {
  ordered_json o = ordered_json::object();
  o["month"] = v.Month;
  o["runs"] = v.Runs;
  o["activeMs"] = v.ActiveMs;
  putText(o, "prevMonth", v.PrevMonth, true);
  putInt(o, "prevRuns", v.PrevRuns, true);
  putInt(o, "prevActiveMs", v.PrevActiveMs, true);
  return o;
}

ordered_json ToJSON(const State& v) {
  ordered_json o = ordered_json::object();
  putText(o, "status", v.Status, true);
  putInt(o, "lastEventAt", v.LastEventAt, true);
  putInt(o, "lastRunAt", v.LastRunAt, true);
  putText(o, "error", v.Error, true);
  putInt(o, "lastFireAt", v.LastFireAt, true);
  putInt(o, "scheduleFrom", v.ScheduleFrom, true);
  putInt(o, "lastCheckAt", v.LastCheckAt, true);
  putText(o, "lastOutputHash", v.LastOutputHash, true);
  putBool(o, "down", v.Down, true);
  putInt(o, "downSince", v.DownSince, true);
  if (v.Use) o["usage"] = ToJSON(*v.Use);
  return o;
}

ordered_json ToJSON(const Automation& v) {
  ordered_json o = ordered_json::object();
  o["id"] = v.ID;
  o["name"] = v.Name;
  o["enabled"] = v.Enabled;
  putText(o, "createdBy", v.CreatedBy, true);
  putText(o, "project", v.Project, true);
  o["source"] = ToJSON(v.Src);
  o["filter"] = ToJSON(v.Filt);
  ordered_json actions = ordered_json::array();
  for (const auto& a : v.Actions) actions.push_back(ToJSON(a));
  o["actions"] = std::move(actions);
  o["limits"] = ToJSON(v.Lim);
  o["chat"] = ToJSON(v.Chat);
  putInt(o, "mutedUntil", v.MutedUntil, true);
  o["state"] = ToJSON(v.St);
  putText(o, "approval", v.Approval, true);
  putBool(o, "needsApproval", v.NeedsApproval, true);
  if (v.Previous) o["previous"] = ToJSON(*v.Previous);
  return o;
}

ordered_json ToJSON(const File& v) {
  ordered_json o = ordered_json::object();
  o["version"] = v.Version;
  o["settings"] = ToJSON(v.Set);
  ordered_json list = ordered_json::array();
  for (const auto& a : v.Automations) list.push_back(ToJSON(a));
  o["automations"] = std::move(list);
  return o;
}

ordered_json ToJSON(const Event& v) {
  ordered_json o = ordered_json::object();
  o["id"] = v.ID;
  putText(o, "automationId", v.AutomationID, true);
  o["source"] = v.Source;
  o["at"] = v.At;
  o["summary"] = v.Summary;
  putText(o, "text", v.Text, true);
  if (!v.Data.empty()) o["data"] = rawValue(v.Data);
  o["untrusted"] = v.Untrusted;
  putText(o, "kind", v.Kind, true);
  putText(o, "tag", v.Tag, true);
  return o;
}

ordered_json ToJSON(const ActionResult& v) {
  ordered_json o = ordered_json::object();
  o["type"] = v.Type;
  o["ok"] = v.OK;
  putText(o, "detail", v.Detail, true);
  putText(o, "chatSession", v.ChatSession, true);
  return o;
}

ordered_json ToJSON(const SelfEdit& v) {
  ordered_json o = ordered_json::object();
  o["field"] = v.Field;
  o["from"] = v.From;
  o["to"] = v.To;
  return o;
}

ordered_json ToJSON(const Run& v) {
  ordered_json o = ordered_json::object();
  o["id"] = v.ID;
  o["automationId"] = v.AutomationID;
  o["at"] = v.At;
  o["summary"] = v.Summary;
  o["source"] = v.Source;
  putText(o, "from", v.From, true);
  o["outcome"] = v.Outcome;
  putInt(o, "coalesced", v.Coalesced, true);
  if (!v.Actions.empty()) {
    ordered_json a = ordered_json::array();
    for (const auto& r : v.Actions) a.push_back(ToJSON(r));
    o["actions"] = std::move(a);
  }
  if (v.Edit) o["selfEdit"] = ToJSON(*v.Edit);
  putBool(o, "test", v.Test, true);
  if (v.Ev) o["event"] = ToJSON(*v.Ev);
  putBool(o, "hasEvent", v.HasEvent, true);
  return o;
}

ordered_json ToJSON(const UnsortedItem& v) {
  ordered_json o = ordered_json::object();
  o["event"] = ToJSON(v.Ev);
  o["kind"] = v.Kind;
  putText(o, "link", v.Link, true);
  putText(o, "code", v.Code, true);
  return o;
}

ordered_json ToJSON(const Template& v) {
  ordered_json o = ordered_json::object();
  o["key"] = v.Key;
  o["title"] = v.Title;
  o["description"] = v.Description;
  o["automation"] = ToJSON(v.Preset);
  return o;
}

ordered_json ToJSON(const ProviderInfo& v) {
  ordered_json o = ordered_json::object();
  o["provider"] = v.Provider;
  o["imapHost"] = v.IMAPHost;
  o["imapPort"] = v.IMAPPort;
  o["appPasswordUrl"] = v.AppPasswordURL;
  o["supported"] = v.Supported;
  o["note"] = v.Note;
  return o;
}

// --- readers ---

base::Status FromJSON(const json& j, Source& out) {
  Reader r(j, "source");
  r.text("type", out.Type);
  r.text("cron", out.Cron);
  r.integer("everySec", out.EverySec);
  r.integer("pid", out.PID);
  r.text("name", out.Name);
  r.text("command", out.Command);
  r.text("cwd", out.Cwd);
  r.boolean("restart", out.Restart);
  r.text("url", out.URL);
  r.text("method", out.Method);
  r.integer("expectStatus", out.ExpectStatus);
  r.text("bodyContains", out.BodyContains);
  r.integer("timeoutSec", out.TimeoutSec);
  r.text("host", out.Host);
  r.integer("port", out.Port);
  r.text("emitOn", out.EmitOn);
  r.text("path", out.Path);
  r.text("regex", out.Regex);
  r.textMap("env", out.Env);
  r.textMap("secrets", out.Secrets);
  r.text("tag", out.Tag);
  if (const json* m = r.member("signature")) {
    Signature s;
    if (auto st = fromJSONValue(*m, s); !st) return st;
    out.Sig = std::move(s);
  }
  r.text("user", out.User);
  r.text("passwordSecret", out.PasswordSecret);
  r.text("folder", out.Folder);
  return r.done();
}

base::Status FromJSON(const json& j, Filter& out) {
  Reader r(j, "filter");
  r.patternMap("match", out.Match);
  r.patternMap("startsWith", out.StartsWith);
  r.list("allowedSenders", out.AllowedSenders);
  r.boolean("requireAuth", out.RequireAuth);
  r.optBool("ignoreAutoSubmitted", out.IgnoreAutoSubmitted);
  r.list("blockedSenders", out.BlockedSenders);
  r.patternMap("exclude", out.Exclude);
  return r.done();
}

base::Status FromJSON(const json& j, Action& out) {
  Reader r(j, "action");
  r.text("type", out.Type);
  r.text("level", out.Level);
  r.text("title", out.Title);
  r.text("body", out.Body);
  r.text("link", out.Link);
  r.text("runtime", out.Runtime);
  r.text("model", out.Model);
  r.text("prompt", out.Prompt);
  if (const json* m = r.member("permissions")) {
    Permissions p;
    if (auto st = fromJSONValue(*m, p); !st) return st;
    out.Perms = std::move(p);
  }
  r.boolean("worktree", out.Worktree);
  return r.done();
}

base::Status FromJSON(const json& j, Limits& out) {
  Reader r(j, "limits");
  r.integer("maxRunsPerHour", out.MaxRunsPerHour);
  r.integer("cooldownSec", out.CooldownSec);
  if (const json* m = r.member("quietHours")) {
    QuietHours q;
    if (auto st = fromJSONValue(*m, q); !st) return st;
    out.Quiet = std::move(q);
  }
  r.integer("helpers", out.Helpers);
  r.integer("wakeEveryMin", out.WakeEveryMin);
  return r.done();
}

base::Status FromJSON(const json& j, State& out) {
  Reader r(j, "state");
  r.text("status", out.Status);
  r.integer("lastEventAt", out.LastEventAt);
  r.integer("lastRunAt", out.LastRunAt);
  r.text("error", out.Error);
  r.integer("lastFireAt", out.LastFireAt);
  r.integer("scheduleFrom", out.ScheduleFrom);
  r.integer("lastCheckAt", out.LastCheckAt);
  r.text("lastOutputHash", out.LastOutputHash);
  r.boolean("down", out.Down);
  r.integer("downSince", out.DownSince);
  if (const json* m = r.member("usage")) {
    Usage u;
    if (auto st = fromJSONValue(*m, u); !st) return st;
    out.Use = std::move(u);
  }
  return r.done();
}

base::Status FromJSON(const json& j, Automation& out) {
  Reader r(j, "automation");
  r.text("id", out.ID);
  r.text("name", out.Name);
  r.boolean("enabled", out.Enabled);
  r.text("createdBy", out.CreatedBy);
  r.text("project", out.Project);
  r.record("source", out.Src);
  r.record("filter", out.Filt);
  r.records("actions", out.Actions);
  r.record("limits", out.Lim);
  if (const json* m = r.member("chat")) {
    if (auto st = fromJSONValue(*m, out.Chat); !st) return st;
  }
  r.integer("mutedUntil", out.MutedUntil);
  r.record("state", out.St);
  r.text("approval", out.Approval);
  r.boolean("needsApproval", out.NeedsApproval);
  if (const json* m = r.member("previous")) {
    Automation prev;
    if (auto st = FromJSON(*m, prev); !st) return st;
    out.Previous.set(std::move(prev));
  }
  return r.done();
}

base::Status FromJSON(const json& j, File& out) {
  Reader r(j, "automations file");
  r.integer("version", out.Version);
  if (out.Version == 0) out.Version = 1;
  if (const json* m = r.member("settings")) {
    if (auto st = fromJSONValue(*m, out.Set); !st) return st;
  }
  r.records("automations", out.Automations);
  return r.done();
}

base::Status FromJSON(const json& j, Event& out) {
  Reader r(j, "event");
  r.text("id", out.ID);
  r.text("automationId", out.AutomationID);
  r.text("source", out.Source);
  r.integer("at", out.At);
  r.text("summary", out.Summary);
  r.text("text", out.Text);
  r.raw("data", out.Data);
  r.boolean("untrusted", out.Untrusted);
  r.text("kind", out.Kind);
  r.text("tag", out.Tag);
  return r.done();
}

base::Status FromJSON(const json& j, Run& out) {
  Reader r(j, "run");
  r.text("id", out.ID);
  r.text("automationId", out.AutomationID);
  r.integer("at", out.At);
  r.text("summary", out.Summary);
  r.text("source", out.Source);
  r.text("from", out.From);
  r.text("outcome", out.Outcome);
  r.integer("coalesced", out.Coalesced);
  if (const json* m = r.member("actions")) {
    if (!m->is_array()) return base::Fail("\"actions\" has the wrong type");
    for (const auto& e : *m) {
      ActionResult a;
      if (auto st = fromJSONValue(e, a); !st) return st;
      out.Actions.push_back(std::move(a));
    }
  }
  if (const json* m = r.member("selfEdit")) {
    SelfEdit s;
    if (auto st = fromJSONValue(*m, s); !st) return st;
    out.Edit = std::move(s);
  }
  r.boolean("test", out.Test);
  r.optRecord("event", out.Ev);
  r.boolean("hasEvent", out.HasEvent);
  return r.done();
}

base::Status FromJSON(const json& j, UnsortedItem& out) {
  Reader r(j, "unsorted item");
  r.record("event", out.Ev);
  r.text("kind", out.Kind);
  r.text("link", out.Link);
  r.text("code", out.Code);
  return r.done();
}

}  // namespace quenlor::automations
