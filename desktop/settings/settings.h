// Package settings: the desktop application's own settings in
// `desktop-settings.json` (loaded afresh at every use, saved whole and
// atomically, owner-only since it holds the user's provider keys), the page's
// commands on them, the browser setting, the live browser state and the
// capture records (browser.h, capture.h). Every operation takes the
// configuration folder from its caller; nothing here reads the environment.
// Depends on the dispatcher's JSON sentences and the strict document reader.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <string>

#include "pkg/base/error.h"

namespace quenlor::desktop::settings {

using Json = nlohmann::ordered_json;

/// The desktop settings; the defaults are those of a missing file.
struct AppSettings {
  bool auto_start_agent = true;
  bool start_minimized = false;
  std::string theme = "system";
  std::string download_proxy;
  std::string default_model;
  bool setup_complete = false;
  std::string anthropic_api_key;  ///< secret: never logged or answered
  std::string openai_api_key;     ///< secret: never logged or answered
  std::string keep_awake = "working";
  bool awake_lid_closed = false;

  bool operator==(const AppSettings&) const = default;
};

inline constexpr const char* kAppSettingsFile = "desktop-settings.json";

/// The ten members in file order, the keys as they are (callers blank them).
Json ToJSON(const AppSettings& s);
/// The file's text: two-space indent, one member a line, no final newline,
/// non-ASCII characters written as they are.
std::string AppSettingsFileText(const AppSettings& s);
/// A record from a JSON object (members by exact name, unknown ones skipped,
/// missing ones at their defaults) or array (the fields in order, at most
/// ten). The error is the reader's sentence ("invalid type: null, expected a
/// boolean"); it serves as the reason of the `settings` argument error.
base::Result<AppSettings> AppSettingsFromJSON(const nlohmann::json& v);

/// The record in <dir>/desktop-settings.json; the defaults when the file is
/// missing, unreadable, not UTF-8, or refused (a repeated or mistyped member,
/// null, text after the value, a longer array, another top-level value).
AppSettings LoadAppSettings(const std::string& dir);
/// Writes the record whole: the folder created 0700 when missing, the text
/// written to a temporary file of this save alone
/// ("desktop-settings.json.<random>.tmp", 0600) and renamed over the file.
/// The error is the failing file operation's. Saves of several writers may
/// overlap without harm to the file; DesktopSettings serialises its edits.
base::Status SaveAppSettings(const std::string& dir, const AppSettings& s);

/// The page's commands on the desktop settings. Writers (the commands here and
/// Update, which the theme and keep-awake commands use) load, edit and save
/// under one lock so that two edits never lose each other. Thread-safe.
class DesktopSettings {
 public:
  struct Deps {
    /// Required: the configuration folder, asked at every use.
    std::function<std::string()> config_dir;
    /// Restarts the agent (stop now, start a second later); called after a
    /// provider key was saved. Unset does nothing.
    std::function<void()> restart_agent;
  };

  explicit DesktopSettings(Deps deps);

  AppSettings Load() const;
  /// `app_settings_get`: the record with both keys as empty texts.
  Json Get() const;
  /// `app_settings_set`: saves the record whole; an empty key keeps the one
  /// stored, a non-empty key replaces it. The agent is not restarted.
  base::Status Set(AppSettings incoming);
  /// `set_provider_api_key`: stores the key trimmed of Unicode white space
  /// ("anthropic" or "openai", exactly), then restarts the agent. Fails with
  /// "unknown provider: <provider>" or the save's error, changing nothing.
  base::Status SetProviderKey(const std::string& provider, const std::string& key);
  /// `provider_api_key_status`: {"anthropic": stored, "openai": stored}.
  Json KeyStatus() const;
  /// Loads, edits and saves under the writers' lock.
  base::Status Update(const std::function<void(AppSettings&)>& edit);

 private:
  Deps deps_;
  std::mutex write_mu_;
};

/// s without the Unicode white space at both ends.
std::string TrimUnicodeSpace(const std::string& s);

}  // namespace quenlor::desktop::settings
