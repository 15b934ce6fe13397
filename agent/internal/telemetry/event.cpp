#include "agent/internal/telemetry/event.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "agent/internal/telemetry/scrub.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"

namespace quenlor::telemetry {

using nlohmann::json;
using nlohmann::ordered_json;

Value::Value(float f) {
  std::string text = fmt::format("{}", f);
  double d = static_cast<double>(f);
  std::from_chars(text.data(), text.data() + text.size(), d);
  v_ = d;
}

std::string Value::DurationText(std::chrono::nanoseconds d) { return base::FormatDuration(d); }

bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  if (name[0] < 'a' || name[0] > 'z') return false;
  for (char c : name.substr(1)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

int64_t NowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

namespace {

ordered_json ValueJSON(const Value& v) {
  return std::visit(
      [](const auto& x) -> ordered_json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else {
          return x;
        }
      },
      v.get());
}

Value JSONValue(const json& j) {
  switch (j.type()) {
    case json::value_t::null:
      return Value();
    case json::value_t::boolean:
      return Value(j.get<bool>());
    case json::value_t::number_integer:
      return Value(j.get<int64_t>());
    case json::value_t::number_unsigned: {
      auto u = j.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Value(static_cast<int64_t>(u));
      return Value(u);
    }
    case json::value_t::number_float:
      return Value(j.get<double>());
    case json::value_t::string:
      return Value(j.get_ref<const std::string&>());
    default:
      return Value(base::EncodeJSON(j));
  }
}

std::optional<int64_t> IntMember(const json& j, const char* key, bool& bad) {
  const json* m = base::GetMember(j, key);
  if (!m || m->is_null()) return std::nullopt;
  auto v = base::GetInt(j, key);
  if (!v) bad = true;
  return v;
}

std::string TextMember(const json& j, const char* key, bool& bad) {
  const json* m = base::GetMember(j, key);
  if (!m || m->is_null()) return "";
  if (!m->is_string()) {
    bad = true;
    return "";
  }
  return m->get_ref<const std::string&>();
}

bool BoolMember(const json& j, const char* key, bool& bad) {
  const json* m = base::GetMember(j, key);
  if (!m || m->is_null()) return false;
  if (!m->is_boolean()) {
    bad = true;
    return false;
  }
  return m->get<bool>();
}

}  // namespace

ordered_json EventJSON(const Event& e) {
  ordered_json j;
  j["t"] = e.t;
  j["name"] = e.name;
  j["ts"] = e.ts;
  j["seq"] = e.seq;
  if (e.value) j["value"] = *e.value;
  if (e.sr != 0) j["sr"] = e.sr;
  if (!e.props.empty()) {
    ordered_json p = ordered_json::object();
    for (const auto& [k, v] : e.props) p[k] = ValueJSON(v);
    j["props"] = std::move(p);
  }
  if (e.error) {
    const ErrorInfo& x = *e.error;
    ordered_json r;
    r["type"] = x.type;
    r["message"] = x.message;
    if (!x.stack.empty()) r["stack"] = x.stack;
    r["fingerprint"] = x.fingerprint;
    r["fatal"] = x.fatal;
    r["handled"] = x.handled;
    r["count"] = x.count;
    if (!x.breadcrumbs.empty()) {
      ordered_json list = ordered_json::array();
      for (const auto& b : x.breadcrumbs) {
        ordered_json c;
        c["ts"] = b.ts;
        c["msg"] = b.msg;
        list.push_back(std::move(c));
      }
      r["breadcrumbs"] = std::move(list);
    }
    j["error"] = std::move(r);
  }
  return j;
}

ordered_json ClientJSON(const Client& c) {
  ordered_json j;
  j["kind"] = c.kind;
  j["install_id"] = c.install_id;
  j["session_id"] = c.session_id;
  j["version"] = c.version;
  j["build"] = c.build;
  j["platform"] = c.platform;
  j["os_version"] = c.os_version;
  j["locale"] = c.locale;
  return j;
}

std::string EncodeEvent(const Event& e) { return base::EncodeJSON(EventJSON(e)); }
std::string EncodeClient(const Client& c) { return base::EncodeJSON(ClientJSON(c)); }

std::optional<Event> ParseEvent(const json& j) {
  if (!j.is_object()) return std::nullopt;
  bool bad = false;
  Event e;
  e.t = TextMember(j, "t", bad);
  e.name = TextMember(j, "name", bad);
  e.ts = IntMember(j, "ts", bad).value_or(0);
  e.seq = IntMember(j, "seq", bad).value_or(0);
  if (const json* v = base::GetMember(j, "value"); v && !v->is_null()) {
    if (!v->is_number()) return std::nullopt;
    e.value = v->get<double>();
  }
  if (const json* v = base::GetMember(j, "sr"); v && !v->is_null()) {
    if (!v->is_number()) return std::nullopt;
    e.sr = v->get<double>();
  }
  if (const json* p = base::GetMember(j, "props"); p && !p->is_null()) {
    if (!p->is_object()) return std::nullopt;
    for (const auto& [k, v] : p->items()) e.props.emplace(k, JSONValue(v));
  }
  if (const json* r = base::GetMember(j, "error"); r && !r->is_null()) {
    if (!r->is_object()) return std::nullopt;
    ErrorInfo x;
    x.type = TextMember(*r, "type", bad);
    x.message = TextMember(*r, "message", bad);
    x.stack = TextMember(*r, "stack", bad);
    x.fingerprint = TextMember(*r, "fingerprint", bad);
    x.fatal = BoolMember(*r, "fatal", bad);
    x.handled = BoolMember(*r, "handled", bad);
    x.count = IntMember(*r, "count", bad).value_or(0);
    if (const json* list = base::GetMember(*r, "breadcrumbs"); list && !list->is_null()) {
      if (!list->is_array()) return std::nullopt;
      for (const auto& c : *list) {
        if (!c.is_object()) return std::nullopt;
        x.breadcrumbs.push_back({IntMember(c, "ts", bad).value_or(0), TextMember(c, "msg", bad)});
      }
    }
    e.error = std::move(x);
  }
  if (bad) return std::nullopt;
  return e;
}

Client ParseClient(const json& j) {
  Client c;
  auto text = [&](const char* key) { return base::GetString(j, key).value_or(""); };
  c.kind = text("kind");
  c.install_id = text("install_id");
  c.session_id = text("session_id");
  c.version = text("version");
  c.build = text("build");
  c.platform = text("platform");
  c.os_version = text("os_version");
  c.locale = text("locale");
  return c;
}

Props sanitizeProps(const Props& props) {
  Props out;
  for (const auto& [key, value] : props) {
    if (out.size() >= 20) break;
    if (key.empty()) continue;
    std::string k = key.size() > 40 ? Truncate(key, 40) : key;
    const auto& v = value.get();
    if (std::holds_alternative<std::monostate>(v)) continue;
    if (const double* d = std::get_if<double>(&v)) {
      if (!std::isfinite(*d)) continue;
      out.insert_or_assign(std::move(k), value);
    } else if (const std::string* s = std::get_if<std::string>(&v)) {
      out.insert_or_assign(std::move(k), Value(clean(*s, 200)));
    } else {
      out.insert_or_assign(std::move(k), value);
    }
  }
  return out;
}

void sanitizeEvent(Event& e) {
  if (e.value && !std::isfinite(*e.value)) e.value.reset();
  if (!e.props.empty()) e.props = sanitizeProps(e.props);
  if (e.error) {
    ErrorInfo& x = *e.error;
    x.type = clean(x.type, 200);
    x.message = clean(x.message, 1000);
    x.stack = clean(x.stack, 16384);
    if (x.count <= 0) x.count = 1;
    if (x.breadcrumbs.size() > 30) x.breadcrumbs.erase(x.breadcrumbs.begin(), x.breadcrumbs.end() - 30);
    for (auto& b : x.breadcrumbs) b.msg = clean(b.msg, 300);
  }
}

}  // namespace quenlor::telemetry
