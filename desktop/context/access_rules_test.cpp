#include "desktop/context/access_rules.h"

#include <gtest/gtest.h>

namespace quenlor::desktop::context {
namespace {

Caller Window(std::string label) {
  Caller c;
  c.window = std::move(label);
  return c;
}

TEST(AccessRules, WindowsAndCommands) {
  struct Case {
    const char* command;
    const char* window;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:window|set_theme", "main", true},
      {"plugin:window|set_theme", "pane-abc123", true},
      {"plugin:window|set_theme", "pane-", true},
      {"plugin:window|set_theme", "tray", true},
      {"plugin:event|listen", "main", true},
      {"plugin:event|unlisten", "tray", true},
      {"plugin:menu|new", "main", true},
      {"plugin:menu|append", "main", true},
      {"plugin:menu|popup", "pane-x", true},
      {"plugin:dialog|open", "main", true},
      {"plugin:dialog|message", "main", true},
      {"plugin:opener|open_url", "main", true},
      {"plugin:app|version", "main", true},
      {"plugin:notification|notify", "main", true},
      {"plugin:notification|is_permission_granted", "tray", true},
      {"plugin:notification|request_permission", "pane-1", true},
      {"plugin:window|set_theme", "other", false},
      {"plugin:window|set_theme", "mainx", false},
      {"plugin:window|set_theme", "xmain", false},
      {"plugin:window|set_theme", "Main", false},
      {"plugin:window|set_theme", "pane", false},
      {"plugin:window|set_theme", "", false},
      {"plugin:window|close", "main", false},
      {"plugin:window|hide", "main", false},
      {"plugin:updater|check", "main", false},
      {"plugin:updater|download_and_install", "tray", false},
      {"plugin:shell|spawn", "main", false},
      {"plugin:shell|execute", "main", false},
      {"plugin:shell|kill", "main", false},
      {"plugin:http|fetch", "main", false},
      {"plugin:opener|open_path", "main", false},
      {"plugin:app|exit", "main", false},
      {"plugin:event|emit", "main", false},
      {"plugin:", "main", false},
      {"plugin:window", "main", false},
      // Application commands are outside the rules, from any window.
      {"agent_status", "other", true},
      {"desktop_host_info", "", true},
  };
  const AccessRules rules = ApplicationAccessRules();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " from " + c.window);
    auto r = rules.Check(c.command, Window(c.window));
    EXPECT_EQ(r.has_value(), c.allowed);
    if (!r) {
      EXPECT_EQ(r.error().message(), "Command " + std::string(c.command) + " not allowed by ACL");
      EXPECT_TRUE(r.error().Is(kNotAllowed));
    }
  }
}

TEST(AccessRules, RemotePagesGetNothing) {
  const AccessRules rules = ApplicationAccessRules();
  Caller remote = Window("main");
  remote.local = false;
  remote.url = "https://quenlor.dev/";
  auto r = rules.Check("plugin:window|set_theme", remote);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Command plugin:window|set_theme not allowed by ACL");
}

TEST(AccessRules, DenyGrantWinsAndScopesAreSelected) {
  AccessRules rules;
  Grant any;
  any.windows = {"*"};
  Grant scoped = any;
  scoped.scope = 1;
  rules.allowed["plugin:opener|open_url"] = {scoped};
  rules.command_scopes[1] = Scope{.allow = {{{"url", "https://quenlor.dev/*"}}}, .deny = {}};
  rules.global_scopes["opener"] = Scope{.allow = {}, .deny = {{{"url", "https://quenlor.dev/private*"}}}};
  Grant deny_tray;
  deny_tray.windows = {"tray"};
  rules.denied["plugin:opener|open_url"] = {deny_tray};

  EXPECT_FALSE(rules.Check("plugin:opener|open_url", Window("tray")));
  auto r = rules.Check("plugin:opener|open_url", Window("main"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->command.size(), 1u);
  ASSERT_TRUE(r->global);
  EXPECT_TRUE(CheckOpenUrl(*r, "https://quenlor.dev/docs"));
  EXPECT_FALSE(CheckOpenUrl(*r, "https://quenlor.dev/private/x"));
  EXPECT_FALSE(CheckOpenUrl(*r, "https://example.com/"));
}

TEST(AccessRules, OpenerScope) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"mailto:support@quenlor.dev", true},      {"tel:+4912345", true},        {"http://localhost:1420/", true},
      {"https://quenlor.dev/pricing?x=1", true}, {"file:///etc/passwd", false}, {"javascript:alert(1)", false},
      {"HTTPS://quenlor.dev/", false},           {"ftp://quenlor.dev/", false}, {"", false},
  };
  const AccessRules rules = ApplicationAccessRules();
  auto scopes = rules.Check("plugin:opener|open_url", Window("pane-7"));
  ASSERT_TRUE(scopes);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto st = CheckOpenUrl(*scopes, c.url);
    EXPECT_EQ(st.has_value(), c.allowed);
    if (!st) {
      EXPECT_EQ(st.error().message(), "Not allowed to open url " + std::string(c.url));
    }
  }
}

TEST(GlobMatch, WholeText) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"pane-*", "pane-", true},
      {"pane-*", "pane-a-b", true},
      {"pane-*", "xpane-a", false},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbY", false},
      {"*ab", "aab", true},
      {"https://*", "https://", true},
      {"a?c", "abc", false},
      {"**a", "a", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
    EXPECT_EQ(GlobMatch(c.pattern, c.text), c.match);
  }
}

}  // namespace
}  // namespace quenlor::desktop::context
