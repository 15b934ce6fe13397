// Which window may call which command of the window shell and its plugins
// ("plugin:<plugin>|<command>"), and within which scopes. The application's
// own commands (names without "plugin:") are not governed by these rules.
// The rules are fixed data, built once with the application context and read
// from any thread afterwards.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace quenlor::desktop::context {

/// Error kind of a call that the rules or a plugin's scope refuse.
inline constexpr const char* kNotAllowed = "not_allowed";

/// Allow and deny lists of JSON values; what an entry means belongs to the
/// plugin that reads it (the opener's entries are {"url": pattern}).
struct Scope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct Grant {
  /// True: pages that the application serves from its own assets. Otherwise
  /// remote_url is a glob over the calling page's address.
  bool local = true;
  std::string remote_url;
  std::vector<std::string> windows;   ///< globs over the calling window's label
  std::vector<std::string> webviews;  ///< globs over the calling webview's label
  std::optional<int> scope;           ///< a key of AccessRules::command_scopes
};

/// Who makes a call. Labels are known natively, never taken from the page.
struct Caller {
  std::string window;
  std::string webview;  ///< "" when the shell does not tell webviews apart
  bool local = true;    ///< the page comes from the application's own assets
  std::string url;      ///< the page's address when not local
};

/// What a permitted call hands to its plugin.
struct SelectedScopes {
  std::vector<Scope> command;   ///< the scopes of the selected grants
  std::optional<Scope> global;  ///< the plugin's global scope, if it has one
};

struct AccessRules {
  std::map<std::string, std::vector<Grant>, std::less<>> allowed;
  std::map<std::string, std::vector<Grant>, std::less<>> denied;
  std::map<int, Scope> command_scopes;
  std::map<std::string, Scope, std::less<>> global_scopes;  ///< by plugin name
  bool application_commands_governed = false;

  /// The check the window shell applies to every "plugin:" call before the
  /// plugin sees it: a deny grant matching the caller refuses; else the allow
  /// grants matching the caller select the scopes; none refuses with
  /// "Command <name> not allowed by ACL" (kind kNotAllowed). A name without
  /// "plugin:" (an application command) passes with no scopes while
  /// application_commands_governed is false.
  base::Result<SelectedScopes> Check(std::string_view command, const Caller& caller) const;
};

/// The application's rules: every window labelled "main", "pane-*" or "tray"
/// gets exactly the shell and plugin commands that the page calls, and the
/// opener's default address scope. No shell (program start) and no http grants.
AccessRules ApplicationAccessRules();

/// A glob over the whole text: "*" matches any run of characters (none
/// included), every other character only itself.
bool GlobMatch(std::string_view pattern, std::string_view text);

/// The opener's check of an address given to open_url against the scopes
/// that the access check selected: refused with "Not allowed to open url <url>"
/// unless an allow entry's "url" matches and no deny entry does.
base::Status CheckOpenUrl(const SelectedScopes& scopes, std::string_view url);

}  // namespace quenlor::desktop::context
