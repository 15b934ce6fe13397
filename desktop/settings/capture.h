// The records of window capture that the page reads: how capture works on
// this system, and one window that can be captured.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quenlor::desktop::settings {

/// `capture_info`: {"os":"linux","kind":"x11","picker":false,"border":false},
/// members in that order. Windows are captured through X11 (XComposite and
/// XShm), which neither offers a system picker nor marks the captured window.
nlohmann::ordered_json CaptureInfo();

/// One window of the capture list.
struct CaptureWindow {
  uint64_t id = 0;
  std::string app;
  std::string bundle_id;        ///< written only when not empty
  std::optional<uint32_t> pid;  ///< written only when known
  std::string title;
  int32_t x = 0;
  int32_t y = 0;
  uint32_t w = 0;
  uint32_t h = 0;
};

/// {"id","app","bundleId"?,"pid"?,"title","x","y","w","h"} in that order.
nlohmann::ordered_json ToJSON(const CaptureWindow& w);
/// The list as a JSON array ([] when empty).
nlohmann::ordered_json ToJSON(const std::vector<CaptureWindow>& windows);

}  // namespace quenlor::desktop::settings
