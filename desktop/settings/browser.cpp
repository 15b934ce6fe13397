#include "desktop/settings/browser.h"

#include <unistd.h>

#include "desktop/records/document.h"
#include "pkg/base/file.h"
#include "pkg/base/utf8.h"

namespace quenlor::desktop::settings {

base::Status SaveBrowserSettings(const std::string& dir, bool user_profile) {
  constexpr const char* kPrefix = "Couldn't save the browser setting: ";
  if (auto st = base::MkdirAll(dir, 0700); !st) return base::Fail(kPrefix + st.error().message());
  std::string tmp = base::JoinPath(dir, "browser-settings.json." + std::to_string(getpid()) + ".tmp");
  auto st = base::WriteFileVia(tmp, base::JoinPath(dir, "browser-settings.json"),
                               user_profile ? R"({"userProfile":true})" : R"({"userProfile":false})");
  if (!st) return base::Fail(kPrefix + st.error().message());
  return base::Ok();
}

nlohmann::ordered_json LiveBrowserState(const std::string& dir) {
  auto text = base::ReadFile(base::JoinPath(base::JoinPath(dir, "live"), "browser.json"));
  if (!text || !base::ValidUTF8(*text)) return nullptr;
  auto doc = records::ReadDocument(*text);
  if (!doc || doc->shape != records::Document::Shape::kObject) return nullptr;
  return *text;
}

}  // namespace quenlor::desktop::settings
