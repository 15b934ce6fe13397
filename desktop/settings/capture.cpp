#include "desktop/settings/capture.h"

#include "pkg/base/platform.h"

namespace quenlor::desktop::settings {

nlohmann::ordered_json CaptureInfo() {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["os"] = base::kOS;
  j["kind"] = "x11";
  j["picker"] = false;
  j["border"] = false;
  return j;
}

nlohmann::ordered_json ToJSON(const CaptureWindow& w) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = w.id;
  j["app"] = w.app;
  if (!w.bundle_id.empty()) j["bundleId"] = w.bundle_id;
  if (w.pid) j["pid"] = *w.pid;
  j["title"] = w.title;
  j["x"] = w.x;
  j["y"] = w.y;
  j["w"] = w.w;
  j["h"] = w.h;
  return j;
}

nlohmann::ordered_json ToJSON(const std::vector<CaptureWindow>& windows) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& w : windows) j.push_back(ToJSON(w));
  return j;
}

}  // namespace quenlor::desktop::settings
