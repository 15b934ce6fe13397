#include "desktop/settings/settings.h"

#include <array>
#include <stdexcept>
#include <variant>

#include "desktop/dispatch/args.h"
#include "desktop/records/document.h"
#include "pkg/base/file.h"
#include "pkg/base/utf8.h"

namespace quenlor::desktop::settings {
namespace {

using Member = std::variant<bool AppSettings::*, std::string AppSettings::*>;

struct Field {
  const char* name;
  Member member;
};

// The fields in the order of the file and of every answer.
const std::array<Field, 10> kFields = {{
    {"autoStartAgent", &AppSettings::auto_start_agent},
    {"startMinimized", &AppSettings::start_minimized},
    {"theme", &AppSettings::theme},
    {"downloadProxy", &AppSettings::download_proxy},
    {"defaultModel", &AppSettings::default_model},
    {"setupComplete", &AppSettings::setup_complete},
    {"anthropicApiKey", &AppSettings::anthropic_api_key},
    {"openaiApiKey", &AppSettings::openai_api_key},
    {"keepAwake", &AppSettings::keep_awake},
    {"awakeLidClosed", &AppSettings::awake_lid_closed},
}};

base::Status ReadField(const Field& f, const nlohmann::json& v, AppSettings& out) {
  return std::visit(
      [&](auto member) -> base::Status {
        using T = std::remove_reference_t<decltype(out.*member)>;
        auto r = dispatch::FromJSON<T>(v);
        if (!r) return base::Fail(r.error());
        out.*member = std::move(*r);
        return base::Ok();
      },
      f.member);
}

const Field* FieldNamed(const std::string& name) {
  for (const auto& f : kFields) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

constexpr const char* kRecordName = "struct AppSettings";

base::Result<AppSettings> FromElements(const std::vector<nlohmann::json>& elements) {
  if (elements.size() > kFields.size()) {
    return base::Fail(dispatch::InvalidLength(elements.size(), "struct AppSettings with 10 elements"));
  }
  AppSettings s;
  for (size_t i = 0; i < elements.size(); ++i) {
    if (auto st = ReadField(kFields[i], elements[i], s); !st) return base::Fail(st.error());
  }
  return s;
}

base::Result<AppSettings> FromDocument(const records::Document& doc) {
  switch (doc.shape) {
    case records::Document::Shape::kObject: {
      AppSettings s;
      std::array<bool, kFields.size()> seen{};
      for (const auto& m : doc.members) {
        const Field* f = FieldNamed(m.key);
        if (!f) continue;
        auto i = static_cast<size_t>(f - kFields.data());
        if (seen[i]) return base::Fail("duplicate field `" + m.key + "`");
        seen[i] = true;
        if (auto st = ReadField(*f, m.value, s); !st) return base::Fail(st.error());
      }
      return s;
    }
    case records::Document::Shape::kArray:
      return FromElements(doc.elements);
    case records::Document::Shape::kScalar:
      break;
  }
  return base::Fail(dispatch::InvalidType(doc.scalar, kRecordName));
}

std::string SettingsPath(const std::string& dir) { return base::JoinPath(dir, kAppSettingsFile); }

}  // namespace

Json ToJSON(const AppSettings& s) {
  Json j = Json::object();
  for (const auto& f : kFields) {
    std::visit([&](auto member) { j[f.name] = s.*member; }, f.member);
  }
  return j;
}

std::string AppSettingsFileText(const AppSettings& s) {
  // Not the shared writer: the file keeps U+2028 and U+2029 as they are, like
  // every other non-ASCII character. Texts come from JSON or from this file,
  // so they are valid UTF-8; a stray byte would still be replaced, not thrown.
  return ToJSON(s).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

base::Result<AppSettings> AppSettingsFromJSON(const nlohmann::json& v) {
  if (v.is_object()) {
    AppSettings s;
    for (const auto& f : kFields) {
      auto it = v.find(f.name);
      if (it == v.end()) continue;
      if (auto st = ReadField(f, *it, s); !st) return base::Fail(st.error());
    }
    return s;
  }
  if (v.is_array()) return FromElements(std::vector<nlohmann::json>(v.begin(), v.end()));
  return base::Fail(dispatch::InvalidType(v, kRecordName));
}

AppSettings LoadAppSettings(const std::string& dir) {
  auto text = base::ReadFile(SettingsPath(dir));
  if (!text || !base::ValidUTF8(*text)) return {};
  auto doc = records::ReadDocument(*text);
  if (!doc) return {};
  auto s = FromDocument(*doc);
  if (!s) return {};
  return std::move(*s);
}

base::Status SaveAppSettings(const std::string& dir, const AppSettings& s) {
  if (auto st = base::MkdirAll(dir, 0700); !st) return st;
  // A temporary name of this save alone: a save that overlaps another (a
  // second settings object, a second process) never renames the other's
  // half-written file into place.
  return base::WriteFileAtomicUnique(SettingsPath(dir), AppSettingsFileText(s), 0600);
}

std::string TrimUnicodeSpace(const std::string& s) {
  std::string_view rest(s);
  size_t begin = std::string::npos, end = 0;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = base::DecodeRune(rest.substr(i));
    // An invalid byte decodes as U+FFFD, which is not space: it is kept.
    if (!base::IsSpaceRune(r)) {
      if (begin == std::string::npos) begin = i;
      end = i + n;
    }
    i += n;
  }
  if (begin == std::string::npos) return "";
  return s.substr(begin, end - begin);
}

DesktopSettings::DesktopSettings(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.config_dir) throw std::invalid_argument("the desktop settings need the configuration folder");
}

AppSettings DesktopSettings::Load() const { return LoadAppSettings(deps_.config_dir()); }

Json DesktopSettings::Get() const {
  AppSettings s = Load();
  s.anthropic_api_key.clear();
  s.openai_api_key.clear();
  return ToJSON(s);
}

base::Status DesktopSettings::Update(const std::function<void(AppSettings&)>& edit) {
  std::lock_guard lk(write_mu_);
  std::string dir = deps_.config_dir();
  AppSettings s = LoadAppSettings(dir);
  edit(s);
  return SaveAppSettings(dir, s);
}

base::Status DesktopSettings::Set(AppSettings incoming) {
  return Update([&](AppSettings& s) {
    if (incoming.anthropic_api_key.empty()) incoming.anthropic_api_key = s.anthropic_api_key;
    if (incoming.openai_api_key.empty()) incoming.openai_api_key = s.openai_api_key;
    s = std::move(incoming);
  });
}

base::Status DesktopSettings::SetProviderKey(const std::string& provider, const std::string& key) {
  std::string AppSettings::*slot = nullptr;
  if (provider == "anthropic") {
    slot = &AppSettings::anthropic_api_key;
  } else if (provider == "openai") {
    slot = &AppSettings::openai_api_key;
  } else {
    return base::Fail("unknown provider: " + provider);
  }
  std::string trimmed = TrimUnicodeSpace(key);
  if (auto st = Update([&](AppSettings& s) { s.*slot = std::move(trimmed); }); !st) return st;
  if (deps_.restart_agent) deps_.restart_agent();
  return base::Ok();
}

Json DesktopSettings::KeyStatus() const {
  AppSettings s = Load();
  Json j = Json::object();
  j["anthropic"] = !s.anthropic_api_key.empty();
  j["openai"] = !s.openai_api_key.empty();
  return j;
}

}  // namespace quenlor::desktop::settings
