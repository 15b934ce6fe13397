// The browser setting that the page chooses (for the browser tooling outside
// these programs) and the live browser's state file, which that tooling writes.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "pkg/base/error.h"

namespace quenlor::desktop::settings {

/// `browser_settings_set`: writes {"userProfile":true|false} to
/// <dir>/browser-settings.json through "browser-settings.json.<pid>.tmp"
/// (synced, then renamed), creating the folder 0700. Errors read "Couldn't
/// save the browser setting: <the failed file operation>".
base::Status SaveBrowserSettings(const std::string& dir, bool user_profile);

/// `live_browser_state`: the text of <dir>/live/browser.json, unchanged, as a
/// JSON string when it holds one JSON object (white space around it allowed);
/// null for anything else (missing, unreadable, not UTF-8, not an object).
nlohmann::ordered_json LiveBrowserState(const std::string& dir);

}  // namespace quenlor::desktop::settings
