#include "agent/internal/automations/validate.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

namespace quenlor::automations {
namespace {

Action Act(std::string type, std::string level = "") {
  Action act;
  act.Type = std::move(type);
  act.Level = std::move(level);
  return act;
}

Permissions Perms(std::string mode) {
  Permissions p;
  p.Mode = std::move(mode);
  return p;
}

Signature Sig(std::string kind, std::string secret = "") {
  Signature s;
  s.Kind = std::move(kind);
  s.Secret = std::move(secret);
  return s;
}

Automation Valid() {
  Automation a;
  a.Name = "Nightly";
  a.Src.Type = "schedule";
  a.Src.EverySec = 60;
  a.Actions = {Act("notify")};
  return a;
}

Action RunLLM(std::string mode = "") {
  Action act = Act("run_llm");
  if (!mode.empty()) act.Perms = Perms(std::move(mode));
  return act;
}

struct Case {
  std::string label;
  std::function<void(Automation&)> edit;
  std::string want;  // "" passes
};

void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Automation a = Valid();
    c.edit(a);
    auto st = Validate(a);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

TEST(Validate, NameProjectActionsAndLimits) {
  Check({
      {"valid", [](Automation&) {}, ""},
      {"blank name", [](Automation& a) { a.Name = "   "; }, "name is required"},
      {"name of 120 bytes", [](Automation& a) { a.Name = std::string(120, 'n'); }, ""},
      {"name of 121 bytes", [](Automation& a) { a.Name = std::string(121, 'n'); }, "name is too long"},
      {"relative project", [](Automation& a) { a.Project = "code/app"; }, "project must be an absolute path"},
      {"absolute project", [](Automation& a) { a.Project = "/home/me/app"; }, ""},
      {"no actions", [](Automation& a) { a.Actions.clear(); }, "at least one action is required"},
      {"notify level", [](Automation& a) { a.Actions[0].Level = "low"; },
       "actions[0]: level must be info, high or critical"},
      {"second action", [](Automation& a) { a.Actions.push_back(Act("notify", "urgent")); },
       "actions[1]: level must be info, high or critical"},
      {"critical level", [](Automation& a) { a.Actions[0].Level = "critical"; }, ""},
      {"unknown action", [](Automation& a) { a.Actions[0].Type = "email"; },
       R"(actions[0]: unknown action type "email")"},
      {"runtime before project",
       [](Automation& a) {
         a.Actions[0] = RunLLM();
         a.Actions[0].Runtime = "gpt";
       },
       "actions[0]: runtime must be claude or pi"},
      {"run_llm without project", [](Automation& a) { a.Actions[0] = RunLLM(); },
       "actions[0]: run_llm needs the automation's project"},
      {"permissions mode",
       [](Automation& a) {
         a.Project = "/p";
         a.Actions[0] = RunLLM("yolo");
       },
       "actions[0]: permissions.mode must be ask, allow-list or auto-approve"},
      {"run_llm pi allow-list",
       [](Automation& a) {
         a.Project = "/p";
         a.Actions[0] = RunLLM("allow-list");
         a.Actions[0].Runtime = "pi";
       },
       ""},
      {"hourly runs -1", [](Automation& a) { a.Lim.MaxRunsPerHour = -1; }, "limits.maxRunsPerHour must be 0..120"},
      {"hourly runs 121", [](Automation& a) { a.Lim.MaxRunsPerHour = 121; }, "limits.maxRunsPerHour must be 0..120"},
      {"hourly runs 120", [](Automation& a) { a.Lim.MaxRunsPerHour = 120; }, ""},
      {"cooldown -1", [](Automation& a) { a.Lim.CooldownSec = -1; }, ""},
      {"cooldown -2", [](Automation& a) { a.Lim.CooldownSec = -2; }, "limits.cooldownSec out of range"},
      {"cooldown a week", [](Automation& a) { a.Lim.CooldownSec = 604800; }, ""},
      {"cooldown past a week", [](Automation& a) { a.Lim.CooldownSec = 604801; }, "limits.cooldownSec out of range"},
      {"wake 14", [](Automation& a) { a.Lim.WakeEveryMin = 14; },
       "limits.wakeEveryMin must be 0 (off) or 15..1440 minutes"},
      {"wake 1441", [](Automation& a) { a.Lim.WakeEveryMin = 1441; },
       "limits.wakeEveryMin must be 0 (off) or 15..1440 minutes"},
      {"wake 15", [](Automation& a) { a.Lim.WakeEveryMin = 15; }, ""},
      {"wake 1440", [](Automation& a) { a.Lim.WakeEveryMin = 1440; }, ""},
      {"helpers 11", [](Automation& a) { a.Lim.Helpers = 11; }, "limits.helpers must be 0..10"},
      {"helpers -1", [](Automation& a) { a.Lim.Helpers = -1; }, "limits.helpers must be 0..10"},
      {"helpers 10", [](Automation& a) { a.Lim.Helpers = 10; }, ""},
      {"quiet 7:00-23:59",
       [](Automation& a) {
         a.Lim.Quiet = QuietHours{"7:00", "23:59"};
       },
       ""},
      {"quiet end 24:00",
       [](Automation& a) {
         a.Lim.Quiet = QuietHours{"22:00", "24:00"};
       },
       "limits.quietHours must be HH:MM"},
      {"quiet start 07:5",
       [](Automation& a) {
         a.Lim.Quiet = QuietHours{"07:5", "08:00"};
       },
       "limits.quietHours must be HH:MM"},
      {"quiet with trailing newline",
       [](Automation& a) {
         a.Lim.Quiet = QuietHours{"07:00\n", "08:00"};
       },
       "limits.quietHours must be HH:MM"},
      {"action checked before limits",
       [](Automation& a) {
         a.Actions[0].Level = "low";
         a.Lim.Helpers = 99;
       },
       "actions[0]: level must be info, high or critical"},
  });
}

TEST(Validate, AutoApproveRefusedForUntrustedSources) {
  auto withSource = [](std::string type) {
    return [type](Automation& a) {
      a.Src = Source{};
      a.Src.Type = type;
      a.Src.Command = "watch.sh";
      a.Src.Host = "imap.example.com";
      a.Src.User = "me";
      a.Src.PasswordSecret = "MAIL_PW";
      a.Project = "/p";
      a.Actions = {Act("notify"), RunLLM("auto-approve")};
    };
  };
  const std::string refused = "actions[1]: auto-approve isn't allowed for untrusted sources (mail, webhooks, scripts)";
  Check({
      {"imap", withSource("imap"), refused},
      {"email", withSource("email"), refused},
      {"webhook", withSource("webhook"), refused},
      {"script", withSource("script"), refused},
      {"command", withSource("command"), ""},
      {"ask on webhook",
       [&](Automation& a) {
         withSource("webhook")(a);
         a.Actions[1].Perms->Mode = "ask";
       },
       ""},
      {"every action's own check comes first",
       [&](Automation& a) {
         withSource("webhook")(a);
         a.Actions = {RunLLM("auto-approve"), Act("notify", "loud")};
       },
       "actions[1]: level must be info, high or critical"},
  });
}

TEST(Validate, Sources) {
  auto src = [](std::string type, std::function<void(Source&)> edit = {}) {
    return [type, edit](Automation& a) {
      a.Src = Source{};
      a.Src.Type = type;
      if (edit) edit(a.Src);
    };
  };
  Check({
      {"bad cron", src("schedule", [](Source& s) { s.Cron = "60 * * * *"; }),
       R"(source: minute: "60" out of range 0-59)"},
      {"neither cron nor interval", src("schedule"), "source: schedule needs cron or everySec"},
      {"interval 5", src("schedule", [](Source& s) { s.EverySec = 5; }), "source: everySec must be at least 10"},
      {"cron and interval 5",
       src("schedule",
           [](Source& s) {
             s.Cron = "@daily";
             s.EverySec = 5;
           }),
       "source: everySec must be at least 10"},
      {"cron and negative interval",
       src("schedule",
           [](Source& s) {
             s.Cron = "@daily";
             s.EverySec = -5;
           }),
       ""},
      {"interval 10", src("schedule", [](Source& s) { s.EverySec = 10; }), ""},
      {"url without host", src("http", [](Source& s) { s.URL = "https://"; }), "source: http needs an http(s) url"},
      {"ftp url", src("http", [](Source& s) { s.URL = "ftp://example.com/"; }), "source: http needs an http(s) url"},
      {"no url", src("http"), "source: http needs an http(s) url"},
      {"capital scheme", src("http", [](Source& s) { s.URL = "HTTPS://example.com/health"; }), ""},
      {"http every 5",
       src("http",
           [](Source& s) {
             s.EverySec = 5;
             s.URL = "http://localhost:8080";
           }),
       "source: everySec must be at least 10"},
      {"http every -1",
       src("http",
           [](Source& s) {
             s.EverySec = -1;
             s.URL = "http://localhost:8080";
           }),
       "source: everySec must be at least 10"},
      {"http every 0", src("http", [](Source& s) { s.URL = "http://localhost:8080"; }), ""},
      {"tcp without host", src("tcp", [](Source& s) { s.Port = 22; }), "source: tcp needs host and port"},
      {"tcp port 65536",
       src("tcp",
           [](Source& s) {
             s.Host = "db";
             s.Port = 65536;
           }),
       "source: tcp needs host and port"},
      {"tcp every 9",
       src("tcp",
           [](Source& s) {
             s.EverySec = 9;
             s.Host = "db";
             s.Port = 5432;
           }),
       "source: everySec must be at least 10"},
      {"tcp",
       src("tcp",
           [](Source& s) {
             s.Host = "db";
             s.Port = 65535;
           }),
       ""},
      {"imap without user", src("imap", [](Source& s) { s.Host = "imap.example.com"; }),
       "source: imap needs host and user"},
      {"imap secret with hyphen",
       src("imap",
           [](Source& s) {
             s.Host = "h";
             s.User = "u";
             s.PasswordSecret = "mail-pw";
           }),
       "source: imap needs passwordSecret (a vault secret name)"},
      {"imap",
       src("imap",
           [](Source& s) {
             s.Host = "h";
             s.User = "u";
             s.PasswordSecret = "_mail_pw2";
           }),
       ""},
      {"email tag underscore", src("email", [](Source& s) { s.Tag = "my_tag"; }),
       "source: tag must match [a-z0-9-]{1,32}"},
      {"email tag 33", src("email", [](Source& s) { s.Tag = std::string(33, 'a'); }),
       "source: tag must match [a-z0-9-]{1,32}"},
      {"email no tag", src("email"), ""},
      {"webhook tag upper", src("webhook", [](Source& s) { s.Tag = "Deploys"; }),
       "source: tag must match [a-z0-9-]{1,32}"},
      {"signature kind", src("webhook", [](Source& s) { s.Sig = Sig("sha1"); }),
       "source: signature.kind must be stripe, github, hmac-sha256 or none"},
      {"kind none without secret", src("webhook", [](Source& s) { s.Sig = Sig("none"); }), ""},
      {"github secret with hyphen", src("webhook", [](Source& s) { s.Sig = Sig("github", "gh-hook"); }),
       "source: signature.secret must name a vault secret"},
      {"stripe without secret", src("webhook", [](Source& s) { s.Sig = Sig("stripe"); }),
       "source: signature.secret must name a vault secret"},
      {"hmac",
       src("webhook",
           [](Source& s) {
             s.Tag = "ci-7";
             s.Sig = Sig("hmac-sha256", "HOOK");
           }),
       ""},
      {"script blank command", src("script", [](Source& s) { s.Command = " \t"; }), "source: command is required"},
      {"script secret name",
       src("script",
           [](Source& s) {
             s.Command = "w";
             s.Secrets = {{"API_KEY", "api-key"}};
           }),
       "source: secrets must map ENV_NAME to SECRET_NAME"},
      {"script secret env",
       src("script",
           [](Source& s) {
             s.Command = "w";
             s.Secrets = {{"1KEY", "API"}};
           }),
       "source: secrets must map ENV_NAME to SECRET_NAME"},
      {"script env name",
       src("script",
           [](Source& s) {
             s.Command = "w";
             s.Env = {{"MY-VAR", "x"}};
           }),
       "source: env names must be identifiers"},
      {"script",
       src("script",
           [](Source& s) {
             s.Command = "w";
             s.Env = {{"_V", ""}};
             s.Secrets = {{"K", "S"}};
           }),
       ""},
      {"command blank", src("command"), "source: command is required"},
      {"command emitOn",
       src("command",
           [](Source& s) {
             s.Command = "df";
             s.EmitOn = "sometimes";
           }),
       "source: emitOn must be nonzero, change or always"},
      {"command every 3",
       src("command",
           [](Source& s) {
             s.EverySec = 3;
             s.Command = "df";
           }),
       "source: everySec must be at least 10"},
      {"command",
       src("command",
           [](Source& s) {
             s.Command = "df";
             s.EmitOn = "change";
           }),
       ""},
      {"process pid and name",
       src("process",
           [](Source& s) {
             s.PID = 42;
             s.Name = "node";
           }),
       "source: process needs exactly one of pid, name or command"},
      {"process nothing", src("process", [](Source& s) { s.PID = 0; }),
       "source: process needs exactly one of pid, name or command"},
      {"process name", src("process", [](Source& s) { s.Name = "node"; }), ""},
      {"log without regex", src("log", [](Source& s) { s.Path = "/var/log/app.log"; }),
       "source: log needs path and regex"},
      {"log bad regex",
       src("log",
           [](Source& s) {
             s.Path = "/var/log/app.log";
             s.Regex = "(error";
           }),
       "source: regex: missing ): (error"},
      {"log",
       src("log",
           [](Source& s) {
             s.Path = "/var/log/app.log";
             s.Regex = "(?i)error";
           }),
       ""},
      {"unknown type", src("cron\"job"), R"(source: unknown source type "cron\"job")"},
  });
}

TEST(Validate, FilterPatterns) {
  Check({
      {"match key",
       [](Automation& a) {
         a.Filt.Match = {{"subject", {"ok", "(x"}}};
       },
       R"(filter: match "subject": missing ): (x)"},
      {"exclude key",
       [](Automation& a) {
         a.Filt.Exclude = {{"body", {"[a"}}};
       },
       R"(filter: match "body": missing ]: [a)"},
      {"from is a glob",
       [](Automation& a) {
         a.Filt.Match = {{"from", {"*@example.com", "(x"}}};
       },
       ""},
      {"From is not from",
       [](Automation& a) {
         a.Filt.Match = {{"From", {"(x"}}};
       },
       R"(filter: match "From": missing ): (x)"},
      {"startsWith is plain",
       [](Automation& a) {
         a.Filt.StartsWith = {{"subject", {"(x"}}};
       },
       ""},
      {"source checked first",
       [](Automation& a) {
         a.Src.Type = "tcp";
         a.Filt.Match = {{"subject", {"(x"}}};
       },
       "source: tcp needs host and port"},
  });
}

TEST(Validate, NestedMessagesKeepTheInnerError) {
  Automation a = Valid();
  a.Src = Source{};
  a.Src.Type = "tcp";
  auto st = Validate(a);
  ASSERT_FALSE(st.has_value());
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(st.error().cause()->message(), "tcp needs host and port");
}

TEST(Validate, MinEvery) {
  for (int64_t sec : {0, 10, 11, 86400}) EXPECT_TRUE(minEvery(sec).has_value()) << sec;
  for (int64_t sec : {-1, 1, 9}) {
    auto st = minEvery(sec);
    ASSERT_FALSE(st.has_value()) << sec;
    EXPECT_EQ(st.error().message(), "everySec must be at least 10");
  }
}

TEST(Normalize, CanonicalFormAndDefaults) {
  Automation a = Valid();
  a.Name = "  Deploy watch \n";
  a.Src.Type = "webhook";
  a.Src.Tag = "CI-Builds";
  a.Filt.Match = {{"subject", {"a", " ", "a", "b", " a "}}, {"body", {"  ", ""}}};
  a.Filt.StartsWith = {{"text", {"x", "x"}}};
  a.Filt.Exclude = {{"from", {"\t"}}};
  a.Actions = {
      Act("notify"), Act("notify", "high"), RunLLM(), RunLLM(), RunLLM("allow-list"),
  };
  a.Actions[3].Runtime = "pi";
  a.Actions[3].Perms = Permissions{};
  a.Actions[3].Perms->AllowedTools = {"Read"};
  normalize(a);

  EXPECT_EQ(a.Name, "Deploy watch");
  EXPECT_EQ(a.Src.Tag, "ci-builds");
  EXPECT_EQ(a.Filt.Match, (PatternMap{{"subject", {"a", "b", " a "}}}));
  EXPECT_EQ(a.Filt.StartsWith, (PatternMap{{"text", {"x"}}}));
  EXPECT_TRUE(a.Filt.Exclude.empty());
  EXPECT_EQ(a.Actions[0].Level, "info");
  EXPECT_EQ(a.Actions[1].Level, "high");
  EXPECT_EQ(a.Actions[2].Runtime, "claude");
  ASSERT_TRUE(a.Actions[2].Perms);
  EXPECT_EQ(a.Actions[2].Perms->Mode, "ask");
  EXPECT_TRUE(a.Actions[2].Perms->AllowedTools.empty());
  EXPECT_EQ(a.Actions[3].Runtime, "pi");
  EXPECT_EQ(a.Actions[3].Perms->Mode, "ask");
  EXPECT_EQ(a.Actions[3].Perms->AllowedTools, std::vector<std::string>{"Read"});
  EXPECT_EQ(a.Actions[4].Perms->Mode, "allow-list");
  EXPECT_TRUE(a.Actions[0].Runtime.empty()) << "notify actions get no runtime";

  Automation blank = Valid();
  blank.Name = "   ";
  normalize(blank);
  EXPECT_EQ(Validate(blank).error().message(), "name is required");
}

TEST(Ids, RandomBase32) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz234567";
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string s = randB32(13);
    ASSERT_EQ(s.size(), 13u);
    ASSERT_EQ(s.find_first_not_of(alphabet), std::string::npos) << s;
    // 64 bits fill 12 characters and 4 bits of the 13th, whose last bit is 0.
    EXPECT_EQ(alphabet.find(s[12]) % 2, 0u) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 50u);
  for (size_t n = 0; n <= 13; ++n) EXPECT_EQ(randB32(n).size(), n);

  for (const auto& [id, prefix, len] : {std::tuple{newEventID(), "e_", 12u}, std::tuple{newAutomationID(), "a_", 8u}}) {
    SCOPED_TRACE(id);
    ASSERT_EQ(id.size(), 2 + len);
    EXPECT_EQ(id.substr(0, 2), prefix);
    EXPECT_EQ(id.find_first_not_of(alphabet, 2), std::string::npos);
  }
}

}  // namespace
}  // namespace quenlor::automations
