#include "agent/internal/notify/wire.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>

#include "pkg/base/format.h"
#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "pkg/base/utf8.h"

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

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
  return i;
}

/// The end of the string token that starts at i (its opening quote).
size_t SkipString(std::string_view s, size_t i) {
  for (i++; i < s.size(); i++) {
    if (s[i] == '\\') i++;
    else if (s[i] == '"') return i + 1;
  }
  return std::string_view::npos;
}

/// The end of the value that starts at i.
size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = SkipString(s, i);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (c == '{' || c == '[') depth++;
      else if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      i++;
    }
    return std::string_view::npos;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' &&
         s[i] != '\n' && s[i] != '\r')
    i++;
  return i;
}

/// The text of every member value of a JSON object text, byte for byte as
/// written, by key (a later duplicate wins, as in the parsed value). The
/// text must have parsed as one object already; nullopt if it does not scan.
std::optional<std::map<std::string, std::string_view, std::less<>>> MemberTexts(std::string_view s) {
  std::map<std::string, std::string_view, std::less<>> out;
  size_t i = 0;
  if (s.starts_with("\xEF\xBB\xBF")) i = 3;  // the parser skips a byte order mark too
  i = SkipSpace(s, i);
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  i = SkipSpace(s, i + 1);
  if (i < s.size() && s[i] == '}') return out;
  for (;;) {
    if (i >= s.size() || s[i] != '"') return std::nullopt;
    const size_t keyEnd = SkipString(s, i);
    if (keyEnd == std::string_view::npos) return std::nullopt;
    std::string_view token = s.substr(i, keyEnd - i);
    std::string key;
    if (token.find('\\') == std::string_view::npos) {
      key = std::string(token.substr(1, token.size() - 2));
    } else {
      auto decoded = base::ParseJSON(token);
      if (!decoded || !decoded->is_string()) return std::nullopt;
      key = decoded->get<std::string>();
    }
    i = SkipSpace(s, keyEnd);
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    const size_t valueStart = SkipSpace(s, i + 1);
    const size_t valueEnd = SkipValue(s, valueStart);
    if (valueEnd == std::string_view::npos) return std::nullopt;
    out[std::move(key)] = s.substr(valueStart, valueEnd - valueStart);
    i = SkipSpace(s, valueEnd);
    if (i < s.size() && s[i] == ',') {
      i = SkipSpace(s, i + 1);
      continue;
    }
    if (i < s.size() && s[i] == '}') return out;
    return std::nullopt;
  }
}

/// Reads the members of one object; the first mismatch is kept as the error.
/// Raw members come from the text the object was parsed from.
class Reader {
 public:
  Reader(const Json& obj, std::string_view text) : obj_(obj), texts_(MemberTexts(text)) {}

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
  /// The member's JSON text exactly as the sender wrote it.
  void Raw(const char* key, std::string& out) {
    const Json* v = Member(key);
    if (!v) return;
    if (texts_) {
      if (auto it = texts_->find(key); it != texts_->end()) {
        out = std::string(it->second);
        return;
      }
    }
    out = base::EncodeJSON(*v, {.escape_html = false});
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
  const std::optional<std::map<std::string, std::string_view, std::less<>>> texts_;
  std::optional<base::Error> err_;
};

base::Result<Json> ParseObject(std::string_view line) {
  auto j = base::ParseJSON(line);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail(base::Errorf("expected a JSON object, not %s", TypeName(*j)));
  return j;
}

/// Writes one object member by member, in the order given; raw members go
/// in as their text.
class ObjectWriter {
 public:
  template <typename T>
  void Value(const char* key, const T& v) {
    Key(key);
    out_ += base::EncodeJSON(OJson(v));
  }
  void Text(const char* key, const std::string& v) {
    if (!v.empty()) Value(key, v);
  }
  /// The raw JSON text as given; an empty one is left out. The text must be
  /// one JSON value. Line breaks between its tokens become spaces, so that
  /// the object stays on one line; nothing else of it changes.
  base::Status Raw(const char* key, const std::string& raw) {
    if (raw.empty()) return base::Ok();
    if (auto v = base::ParseJSON(raw); !v) return base::Fail(base::Errorf("%s: %w", key, v.error()));
    Key(key);
    const size_t at = out_.size();
    if (base::ValidUTF8(raw)) out_ += raw;
    else out_ += base::RepairUTF8(raw);
    // In valid JSON a line break can only be white space between tokens.
    for (size_t i = at; i < out_.size(); i++)
      if (out_[i] == '\n' || out_[i] == '\r') out_[i] = ' ';
    return base::Ok();
  }
  std::string Done() && {
    out_ += '}';
    return std::move(out_);
  }

 private:
  void Key(const char* key) {
    if (out_.size() > 1) out_ += ',';
    out_ += '"';
    out_ += key;
    out_ += "\":";
  }
  std::string out_ = "{";
};

}  // namespace

std::string EncodeRequest(const Request& r) {
  ObjectWriter o;
  o.Text("type", r.Type);
  o.Text("title", r.Title);
  o.Text("body", r.Body);
  o.Text("action", r.Action);
  o.Text("cwd", r.Cwd);
  o.Text("session", r.Session);
  o.Text("status", r.Status);
  if (r.Seq) o.Value("seq", r.Seq);
  o.Text("provider", r.Provider);
  o.Text("resume", r.Resume);
  o.Text("prompt", r.Prompt);
  o.Text("job", r.Job);
  o.Text("exit", r.Exit);
  if (r.Depth) o.Value("depth", r.Depth);
  if (!r.AllowedTools.empty()) o.Value("allowedTools", r.AllowedTools);
  o.Text("permissionMode", r.PermissionMode);
  o.Text("chatTitle", r.ChatTitle);
  if (r.HostingAutoApprove) o.Value("hostingAutoApprove", true);
  // A raw member that is not valid JSON is left out rather than sent broken.
  (void)o.Raw("pi", r.Pi);
  o.Text("seen", r.Seen);
  if (r.Autonomous) o.Value("autonomous", true);
  o.Text("op", r.Op);
  (void)o.Raw("args", r.Args);
  o.Text("ticket", r.Ticket);
  o.Text("slug", r.Slug);
  if (r.AutoOnly) o.Value("autoOnly", true);
  o.Text("kind", r.Kind);
  o.Text("level", r.Level);
  o.Text("link", r.Link);
  o.Text("source", r.Source);
  o.Text("eventId", r.EventID);
  o.Text("dedupeKey", r.DedupeKey);
  o.Text("automationId", r.AutomationID);
  (void)o.Raw("json", r.JSON);
  if (r.Need) o.Value("need", r.Need);
  return std::move(o).Done();
}

base::Result<Request> DecodeRequest(std::string_view line) {
  auto j = ParseObject(line);
  if (!j) return base::Fail(j.error());
  Request r;
  Reader in(*j, line);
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
  ObjectWriter o;
  o.Value("ok", r.OK);
  o.Text("error", r.Error);
  o.Text("status", r.Status);
  if (!r.Conflicts.empty()) o.Value("conflicts", r.Conflicts);
  o.Text("base_branch", r.BaseBranch);
  o.Text("detail", r.Detail);
  o.Text("commit", r.Commit);
  o.Text("session", r.Session);
  if (auto s = o.Raw("result", r.Result); !s) return base::Fail(s.error());
  o.Text("ticket", r.Ticket);
  o.Text("expires_at", r.ExpiresAt);
  if (r.Final) o.Value("final", true);
  if (auto s = o.Raw("json", r.JSON); !s) return base::Fail(s.error());
  return std::move(o).Done();
}

base::Result<Response> DecodeResponse(std::string_view line) {
  auto j = ParseObject(line);
  if (!j) return base::Fail(j.error());
  Response r;
  Reader in(*j, line);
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
  const char be[4] = {static_cast<char>(h >> 24), static_cast<char>(h >> 16), static_cast<char>(h >> 8),
                      static_cast<char>(h)};
  return std::string("\\\\.\\pipe\\quenlor-agent-") + base::HexEncode(std::string_view(be, 4));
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
