#include "agent/internal/automations/render.h"

#include <re2/re2.h>

#include "agent/internal/automations/filter.h"
#include "pkg/base/strings.h"

namespace quenlor::automations {

namespace {

const re2::RE2& Placeholder() {
  static const re2::RE2* re = [] {
    re2::RE2::Options opt;
    opt.set_log_errors(false);
    return new re2::RE2(R"(\{\{\s*([A-Za-z0-9_.\-]+)\s*\}\})", opt);
  }();
  return *re;
}

std::string Value(std::string_view key, const Automation& a, const Event& ev, const nlohmann::json& data) {
  if (key == "event.id") return ev.ID;
  if (key == "event.body" || key == "event.text") return ev.Text;
  if (key == "event.kind") return ev.Kind;
  if (key == "event.source") return ev.Source;
  if (key == "event.summary") return ev.Summary;
  if (key == "automation.id") return a.ID;
  if (key == "automation.name") return a.Name;
  if (base::HasPrefix(key, "event.data.")) return fieldString(data, key.substr(11));
  if (base::HasPrefix(key, "event.")) return fieldString(data, key.substr(6));
  return "";
}

}  // namespace

std::string render(std::string_view tmpl, const Automation& a, const Event& ev) {
  if (tmpl.empty()) return "";
  nlohmann::json data = eventData(ev);
  const re2::RE2& re = Placeholder();
  std::string out;
  re2::StringPiece input(tmpl.data(), tmpl.size());
  size_t pos = 0;
  re2::StringPiece groups[2];
  // A placeholder is never empty, so every match moves on.
  while (pos < tmpl.size() && re.Match(input, pos, tmpl.size(), re2::RE2::UNANCHORED, groups, 2)) {
    size_t start = static_cast<size_t>(groups[0].data() - tmpl.data());
    out.append(tmpl.substr(pos, start - pos));
    out += Value(std::string_view(groups[1].data(), groups[1].size()), a, ev, data);
    pos = start + groups[0].size();
  }
  out.append(tmpl.substr(pos));
  return out;
}

}  // namespace quenlor::automations
