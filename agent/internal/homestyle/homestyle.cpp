#include "agent/internal/homestyle/homestyle.h"

#include "pkg/base/file.h"
#include "pkg/base/json.h"

namespace quenlor::homestyle {

bool Valid(std::string_view style) { return style == "simple" || style == "advanced"; }

Loaded Load(const std::string& config_dir) {
  if (config_dir.empty()) return {};
  auto text = base::ReadFile(base::JoinPath(config_dir, kFileName), 1u << 20);
  if (!text) return {};
  auto j = base::ParseJSON(*text);
  if (!j || !j->is_object()) return {};
  auto style = base::GetString(*j, "style");
  if (!style || !Valid(*style)) return {};
  return {*style, base::GetInt(*j, "at").value_or(0), true};
}

base::Status Save(const std::string& config_dir, const State& st) {
  if (config_dir.empty()) return base::Fail("no config directory");
  if (!Valid(st.Style)) return base::Fail("style must be simple or advanced");
  if (auto s = base::MkdirAll(config_dir, 0755); !s) return s;
  nlohmann::ordered_json j;
  j["style"] = st.Style;
  j["at"] = st.At;
  return base::WriteFileAtomic(base::JoinPath(config_dir, kFileName), base::EncodeJSON(j), 0644);
}

}  // namespace quenlor::homestyle
