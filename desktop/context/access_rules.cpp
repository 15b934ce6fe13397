#include "desktop/context/access_rules.h"

#include <array>

namespace quenlor::desktop::context {

namespace {

bool AnyMatch(const std::vector<std::string>& patterns, std::string_view text) {
  for (const auto& p : patterns)
    if (GlobMatch(p, text)) return true;
  return false;
}

bool Matches(const Grant& g, const Caller& c) {
  if (g.local != c.local) return false;
  if (!g.local && !GlobMatch(g.remote_url, c.url)) return false;
  return AnyMatch(g.windows, c.window) || (!c.webview.empty() && AnyMatch(g.webviews, c.webview));
}

base::Error Refusal(std::string text) { return base::Error(std::move(text)).WithKind(kNotAllowed); }

// The plugin of "plugin:<plugin>|<command>", "" for any other name.
std::string_view PluginOf(std::string_view command) {
  constexpr std::string_view kPrefix = "plugin:";
  if (!command.starts_with(kPrefix)) return {};
  command.remove_prefix(kPrefix.size());
  return command.substr(0, command.find('|'));
}

bool ScopeEntryMatches(const std::vector<nlohmann::json>& entries, std::string_view url) {
  for (const auto& e : entries) {
    if (!e.is_object()) continue;
    auto it = e.find("url");
    if (it != e.end() && it->is_string() && GlobMatch(it->get_ref<const std::string&>(), url)) return true;
  }
  return false;
}

}  // namespace

bool GlobMatch(std::string_view pattern, std::string_view text) {
  // Iterative match with one back-tracking point: linear enough for labels
  // and addresses, and never recursive on outside input.
  size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

base::Result<SelectedScopes> AccessRules::Check(std::string_view command, const Caller& caller) const {
  // The application's own commands are open to every window unless governed.
  if (!application_commands_governed && !command.starts_with("plugin:")) return SelectedScopes{};
  std::string refusal = "Command " + std::string(command) + " not allowed by ACL";
  if (auto it = denied.find(command); it != denied.end())
    for (const Grant& g : it->second)
      if (Matches(g, caller)) return base::Fail(Refusal(refusal));
  auto it = allowed.find(command);
  if (it == allowed.end()) return base::Fail(Refusal(refusal));
  SelectedScopes out;
  bool selected = false;
  for (const Grant& g : it->second) {
    if (!Matches(g, caller)) continue;
    selected = true;
    if (g.scope)
      if (auto s = command_scopes.find(*g.scope); s != command_scopes.end()) out.command.push_back(s->second);
  }
  if (!selected) return base::Fail(Refusal(refusal));
  if (auto g = global_scopes.find(PluginOf(command)); g != global_scopes.end()) out.global = g->second;
  return out;
}

base::Status CheckOpenUrl(const SelectedScopes& scopes, std::string_view url) {
  bool allowed = false, denied = false;
  auto consider = [&](const Scope& s) {
    allowed = allowed || ScopeEntryMatches(s.allow, url);
    denied = denied || ScopeEntryMatches(s.deny, url);
  };
  for (const Scope& s : scopes.command) consider(s);
  if (scopes.global) consider(*scopes.global);
  if (!allowed || denied) return base::Fail(Refusal("Not allowed to open url " + std::string(url)));
  return base::Ok();
}

AccessRules ApplicationAccessRules() {
  // Only what the page calls: its event subscriptions, the window theme, the
  // native pop-up menu, the folder picker and question dialog, the opener,
  // the application's version and the notifications.
  static constexpr std::array<std::string_view, 13> kGranted = {
      "plugin:event|listen",
      "plugin:event|unlisten",
      "plugin:window|set_theme",
      "plugin:menu|new",
      "plugin:menu|append",
      "plugin:menu|popup",
      "plugin:dialog|open",
      "plugin:dialog|message",
      "plugin:opener|open_url",
      "plugin:app|version",
      "plugin:notification|notify",
      "plugin:notification|is_permission_granted",
      "plugin:notification|request_permission",
  };
  AccessRules rules;
  for (std::string_view name : kGranted) {
    Grant g;
    g.windows = {"main", "pane-*", "tray"};
    rules.allowed[std::string(name)].push_back(std::move(g));
  }
  Scope opener;
  for (const char* pattern : {"mailto:*", "tel:*", "http://*", "https://*"})
    opener.allow.push_back(nlohmann::json{{"url", pattern}});
  rules.global_scopes["opener"] = std::move(opener);
  return rules;
}

}  // namespace quenlor::desktop::context
