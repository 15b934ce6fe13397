#include "agent/internal/automations/filter.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/automations/render.h"

namespace quenlor::automations {
namespace {

using nlohmann::json;

Event Mail(json data, std::string source = "email") {
  Event ev;
  ev.Source = std::move(source);
  ev.Summary = "From bob@example.com: hello";
  ev.Data = data.dump();
  return ev;
}

json Headers(json h) { return json{{"from", "Bob@Example.com"}, {"headers", std::move(h)}}; }

json Authed(json auth) { return json{{"from", "bob@example.com"}, {"auth", std::move(auth)}}; }

Filter Allow(std::vector<std::string> senders) {
  Filter f;
  f.AllowedSenders = std::move(senders);
  return f;
}

TEST(MatchFilter, GivesTheReasonOfTheFirstRefusal) {
  const std::string own = std::string(ownMailDomain());
  std::string upper_own = own;
  for (char& c : upper_own) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Filter no_loop_guard;
  no_loop_guard.IgnoreAutoSubmitted = false;
  Filter loop_guard_on;
  loop_guard_on.IgnoreAutoSubmitted = true;
  Filter both = Allow({"bob@example.com"});
  both.BlockedSenders = {"@example.com"};
  Filter auth;
  auth.RequireAuth = true;

  Event schedule;
  schedule.Source = "schedule";
  schedule.Summary = "Scheduled run (every 5m0s)";
  schedule.Data = R"({"at":"2026-01-01T00:00:00Z"})";
  Event webhook_auto = Mail(Headers({{"Auto-Submitted", "auto-replied"}}), "webhook");

  struct Case {
    const char* name;
    Filter f;
    Event ev;
    std::string want;  // "" passes
  } cases[] = {
      {"auto-submitted", {}, Mail(Headers({{"Auto-Submitted", "auto-replied"}})), "auto-submitted mail ignored"},
      {"auto-submitted from imap", {}, Mail(Headers({{"auto-submitted", " Auto-Generated "}}), "imap"),
       "auto-submitted mail ignored"},
      {"auto-submitted no", {}, Mail(Headers({{"AUTO-SUBMITTED", "No"}})), ""},
      {"auto-submitted explicitly on", loop_guard_on, Mail(Headers({{"Auto-Submitted", "auto-replied"}})),
       "auto-submitted mail ignored"},
      {"auto-submitted guard off", no_loop_guard, Mail(Headers({{"Auto-Submitted", "auto-replied"}})), ""},
      {"auto-submitted on a webhook", {}, webhook_auto, ""},
      {"precedence bulk", {}, Mail(Headers({{"Precedence", "BULK"}})), "bulk/list mail ignored"},
      {"precedence junk", {}, Mail(Headers({{"PRECEDENCE", "junk"}})), "bulk/list mail ignored"},
      {"precedence list", {}, Mail(Headers({{"precedence", " List "}})), "bulk/list mail ignored"},
      {"precedence first-class", {}, Mail(Headers({{"Precedence", "first-class"}})), ""},
      {"header that is not text", {}, Mail(Headers({{"Precedence", 5}})), ""},
      {"our own message", {}, Mail({{"messageId", "<Abc.1@" + upper_own + ">"}}), "our own message ignored"},
      {"our own subdomain", {}, Mail({{"messageId", "<abc@mx." + own + ">"}}), "our own message ignored"},
      {"a domain that only ends like ours", {}, Mail({{"messageId", "<abc@not" + own + ">"}}), ""},
      {"our domain not at the end", {}, Mail({{"messageId", "<abc@" + own + ".evil.test>"}}), ""},
      {"blocked before allowed", both, Mail({{"from", "bob@example.com"}}), "sender is blocked"},
      {"allowed", Allow({"@example.com"}), Mail({{"from", " BOB@example.com "}}), ""},
      {"not allowed", Allow({"alice@example.com"}), Mail({{"from", "bob@example.com"}}), "sender not in allowed senders"},
      {"schedule without a sender", Allow({"@example.com"}), schedule, "sender not in allowed senders"},
      {"auth dmarc fails", auth, Mail(Authed({{"spf", "pass"}, {"dkim", "pass"}, {"dmarc", "fail"}})),
       "sender authentication failed (spf=pass dkim=pass dmarc=fail)"},
      {"auth dmarc passes", auth, Mail(Authed({{"spf", "fail"}, {"dmarc", "PASS"}})), ""},
      {"auth without dmarc", auth, Mail(Authed({{"spf", "pass"}, {"dkim", "Pass"}})), ""},
      {"auth dmarc none", auth, Mail(Authed({{"spf", "pass"}, {"dkim", "pass"}, {"dmarc", "none"}})), ""},
      {"auth dkim fails", auth, Mail(Authed({{"spf", "pass"}, {"dkim", "fail"}, {"dmarc", "none"}})),
       "sender authentication failed (spf=pass dkim=fail dmarc=none)"},
      {"auth missing", auth, Mail({{"from", "bob@example.com"}}),
       "sender authentication failed (spf=none dkim=none dmarc=none)"},
      {"auth results not text", auth, Mail(Authed({{"spf", true}, {"dkim", 1}, {"dmarc", "pass"}})), ""},
      {"auth only for mail", auth, schedule, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FilterVerdict v = MatchFilter(c.f, c.ev);
    EXPECT_EQ(v.pass, c.want.empty());
    EXPECT_EQ(v.reason, c.want);
  }
}

TEST(MatchFilter, TestsFieldsAgainstPatterns) {
  Event ev;
  ev.Source = "webhook";
  ev.Summary = "  Deploy finished";
  ev.Text = "";
  ev.Tag = "ci";
  ev.Data = R"({"from":"Bob@Example.COM","text":"build 42 ok","build":{"Number":42,"ok":true}})";

  struct Case {
    const char* name;
    PatternMap match, starts, exclude;
    std::string want;
  } cases[] = {
      {"from domain in any case", {{"from", {"*@example.com"}}}, {}, {}, ""},
      {"from written in capitals", {{"FROM", {"*@EXAMPLE.com"}}}, {}, {}, ""},
      {"from of another domain", {{"from", {"*@other.com"}}}, {}, {}, "from did not match"},
      {"from is a whole-name pattern", {{"from", {"bob"}}}, {}, {}, "from did not match"},
      {"one of several patterns", {{"tag", {"^deploy$", "^ci$"}}}, {}, {}, ""},
      {"regex is case-sensitive", {{"summary", {"deploy"}}}, {}, {}, "summary did not match"},
      {"unless it asks", {{"summary", {"(?i)deploy"}}}, {}, {}, ""},
      {"regex finds a match anywhere", {{"summary", {"fini"}}}, {}, {}, ""},
      {"regex sees the untrimmed value", {{"summary", {"^  D"}}}, {}, {}, ""},
      {"bad regex never matches", {{"summary", {"(unclosed"}}}, {}, {}, "summary did not match"},
      {"empty pattern list passes", {{"summary", {}}}, {}, {}, ""},
      {"body falls back to the data text", {{"Body", {"^build 42"}}}, {}, {}, ""},
      {"nested data number as JSON", {{"data.build.number", {"^42$"}}}, {}, {}, ""},
      {"nested data bool as JSON", {{"build.ok", {"^true$"}}}, {}, {}, ""},
      {"missing field is empty", {{"data.nothing", {"."}}}, {}, {}, "data.nothing did not match"},
      {"prefix after trim and lower case", {}, {{"summary", {"DEPLOY"}}}, {}, ""},
      {"prefix trimmed too", {}, {{"summary", {"  deploy fin "}}}, {}, ""},
      {"one prefix fails", {}, {{"summary", {"Build"}}}, {}, "summary did not begin with \"Build\""},
      {"quoted prefix", {}, {{"tag", {"a\"b"}}}, {}, "tag did not begin with \"a\\\"b\""},
      {"several prefixes fail", {}, {{"tag", {"x", "y", "z"}}}, {}, "tag did not begin with any of 3 options"},
      {"one of several prefixes", {}, {{"tag", {"x", "C"}}}, {}, ""},
      {"empty prefix passes", {}, {{"tag", {""}}}, {}, ""},
      {"excluded", {}, {}, {{"text", {"ok$"}}}, "text matched an excluded pattern"},
      {"excluded sender glob", {}, {}, {{"from", {"*@example.com"}}}, "from matched an excluded pattern"},
      {"not excluded", {}, {}, {{"text", {"fail"}}, {"tag", {}}}, ""},
      {"empty exclude list", {}, {}, {{"text", {}}}, ""},
      {"bad exclude pattern", {}, {}, {{"text", {"["}}}, ""},
      {"match before prefix before exclude", {{"tag", {"nope"}}}, {{"tag", {"x"}}}, {{"tag", {"ci"}}}, "tag did not match"},
      {"prefix before exclude", {}, {{"tag", {"x"}}}, {{"tag", {"ci"}}}, "tag did not begin with \"x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Filter f;
    f.Match = c.match;
    f.StartsWith = c.starts;
    f.Exclude = c.exclude;
    FilterVerdict v = MatchFilter(f, ev);
    EXPECT_EQ(v.pass, c.want.empty());
    EXPECT_EQ(v.reason, c.want);
  }
}

TEST(MatchFilter, PathologicalPatternOverLongTextEndsQuickly) {
  // Backtracking engines take exponential time on these; ours is linear.
  Event ev;
  ev.Text = std::string(100000, 'a') + "!";
  Filter f;
  f.Match = {{"text", {"^(a+)+$", "^(a|aa)*$", "(a*)*b"}}};
  EXPECT_EQ(MatchFilter(f, ev).reason, "text did not match");
  Filter ex;
  ex.Exclude = {{"text", {"^(a|a?)+!$"}}};
  EXPECT_EQ(MatchFilter(ex, ev).reason, "text matched an excluded pattern");
}

TEST(SenderMatches, DomainsAndWholeAddresses) {
  struct Case {
    const char* sender;
    const char* pattern;
    bool want;
  } cases[] = {
      {"bob@example.com", "@example.com", true},
      {"bob@example.com", " @EXAMPLE.com ", true},
      {"bob@evil@example.com", "@example.com", false},
      {"bob@evil@example.com", "*@example.com", true},
      {"bob@example.com", "*@example.com", true},
      {"bob@badexample.com", "*@example.com", false},
      {"bob@badexample.com", "@example.com", false},
      {"bob@sub.example.com", "@example.com", false},
      {"bob@example.com.evil", "@example.com", false},
      {"bob@example.com", "Bob@Example.com", true},
      {"bob@example.com", "alice@example.com", false},
      {"bob@example.com", "bob@example.co", false},
      {"bob@example.com", "", false},
      {"bob@example.com", "   ", false},
      {"", "@example.com", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sender) + " ~ " + c.pattern);
    EXPECT_EQ(senderMatches(c.sender, c.pattern), c.want);
  }
}

TEST(GlobMatch, ShellStyleNamePatterns) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  } cases[] = {
      {"abc", "abc", true},
      {"abc", "abcd", false},
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "abc", true},
      {"*", "a/b", false},
      {"*c", "abc", true},
      {"a*", "a", true},
      {"a*/b", "abc/b", true},
      {"a*b", "ab/b", false},
      {"a*b*c", "axbyc", true},
      {"a*b*c", "axbycx", false},
      {"*x", "xxx", true},
      {"*@example.com", "bob@example.com", true},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"a?c", "ac", false},
      {"?", "\xc3\xa4", true},  // one character of two bytes
      {"a[b-d]c", "acc", true},
      {"a[b-d]c", "aec", false},
      {"a[^b-d]c", "acc", false},
      {"a[^b-d]c", "aec", true},
      {"[abc]", "b", true},
      {"[\\]a]", "]", true},
      {"[\\-]", "-", true},
      {"a\\*c", "a*c", true},
      {"a\\*c", "abc", false},
      {"\\a", "a", true},
      // Malformed patterns match nothing.
      {"[", "a", false},
      {"a[", "a", false},
      {"[]a]", "]", false},
      {"[a-]", "a", false},
      {"[-a]", "a", false},
      {"[x-y", "x", false},
      {"\\", "", false},
      {"a\\", "a", false},
      {"*[", "a", false},
      {"[^]", "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.name);
    EXPECT_EQ(globMatch(c.pattern, c.name), c.want);
  }
}

TEST(FieldString, DottedPaths) {
  json data = json::parse(R"({
    "s": "text", "n": null, "t": true, "f": 1.5, "i": -3,
    "arr": [1, "x"], "obj": {"z": 1, "a": "<b>"},
    "a": {"B": {"c": 7}}, "Mixed": "m", "k": "lower", "K": "upper"
  })");
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"s", "text"},
      {"n", ""},
      {"t", "true"},
      {"f", "1.5"},
      {"i", "-3"},
      {"arr", R"([1,"x"])"},
      {"obj", R"({"a":"\u003cb\u003e","z":1})"},
      {"a.b.c", "7"},
      {"A.B.C", "7"},
      {"a.B", R"({"c":7})"},
      {"mixed", "m"},
      {"k", "lower"},
      {"K", "upper"},
      {"missing", ""},
      {"s.x", ""},
      {"a.b.c.d", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(fieldString(data, c.path), c.want);
  }
}

TEST(FieldValue, NamedFieldsThenData) {
  Event ev;
  ev.Tag = "the tag";
  ev.Text = "the text";
  ev.Kind = "down";
  ev.Source = "http";
  ev.Summary = "the summary";
  json data = {{"text", "data text"}, {"tag", "data tag"}, {"from", "x@y"}, {"data", {{"inner", "deep"}}}};
  Event no_text = ev;
  no_text.Text = "";
  struct Case {
    const char* name;
    const Event* ev;
    const char* want;
  } cases[] = {
      {"TAG", &ev, "the tag"},         {"Body", &ev, "the text"},         {"TEXT", &ev, "the text"},
      {"body", &no_text, "data text"}, {"kind", &ev, "down"},             {"Source", &ev, "http"},
      {"SUMMARY", &ev, "the summary"}, {"data.tag", &ev, "data tag"},     {"from", &ev, "x@y"},
      {"data.data.inner", &ev, "deep"}, {"nothing", &ev, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fieldValue(c.name, *c.ev, data), c.want);
  }
}

TEST(EventData, ObjectOrEmpty) {
  for (const char* text : {"", "[1,2]", "\"text\"", "not json", "{\"a\":"}) {
    SCOPED_TRACE(text);
    Event ev;
    ev.Data = text;
    json d = eventData(ev);
    EXPECT_TRUE(d.is_object());
    EXPECT_TRUE(d.empty());
  }
  Event ev;
  ev.Data = R"({"a":{"b":1}})";
  EXPECT_EQ(eventData(ev), json::parse(R"({"a":{"b":1}})"));
}

TEST(CachedRegexp, SharesCompiledPatternsAndSkipsBadOnes) {
  auto a = cachedRegexp("^shared-[0-9]+$");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(cachedRegexp("^shared-[0-9]+$"), a);
  EXPECT_EQ(cachedRegexp("(bad"), nullptr);
  EXPECT_EQ(cachedRegexp("(bad"), nullptr);

  // Many threads fill the cache well past its bound at once; every pattern
  // handed out stays usable while its user holds it.
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 1500; i++) {
        std::string n = std::to_string((i * 7 + t) % 2000);
        auto re = cachedRegexp("^n" + n + "$");
        if (!re || !re2::RE2::FullMatch("n" + n, *re) || re2::RE2::FullMatch("n" + n + "x", *re)) wrong++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  ASSERT_NE(cachedRegexp("^shared-[0-9]+$"), nullptr);
  EXPECT_TRUE(re2::RE2::FullMatch("shared-12", *a));
}

TEST(Render, FillsPlaceholders) {
  Automation a;
  a.ID = "a_abcdefgh";
  a.Name = "Inbox";
  Event ev;
  ev.ID = "e_0123456789ab";
  ev.Text = "the body";
  ev.Kind = "down";
  ev.Source = "imap";
  ev.Summary = "From bob: hi";
  ev.Tag = "own tag";
  ev.Data = R"({"from":{"Address":"bob@example.com"},"tag":"data tag","count":3,"subject":"hi"})";
  Event list_data = ev;
  list_data.Data = "[1,2]";
  Event bad_data = ev;
  bad_data.Data = "{not json";
  struct Case {
    const char* tmpl;
    const Event* ev;
    const char* want;
  } cases[] = {
      {"", &ev, ""},
      {"plain text", &ev, "plain text"},
      {"{{event.id}}", &ev, "e_0123456789ab"},
      {"{{ event.summary }}|{{event.summary}}|{{\tevent.summary\n}}", &ev, "From bob: hi|From bob: hi|From bob: hi"},
      {"{{event.body}}/{{event.text}}", &ev, "the body/the body"},
      {"{{event.kind}} {{event.source}}", &ev, "down imap"},
      {"{{automation.id}} {{automation.name}}", &ev, "a_abcdefgh Inbox"},
      {"to {{event.data.from.address}}", &ev, "to bob@example.com"},
      {"{{event.from.ADDRESS}}", &ev, "bob@example.com"},
      {"{{event.from}}", &ev, R"({"Address":"bob@example.com"})"},
      {"{{event.tag}}", &ev, "data tag"},
      {"{{ event.data.count }} new", &ev, "3 new"},
      {"[{{colour}}]", &ev, "[]"},
      {"[{{EVENT.ID}}]", &ev, "[]"},
      {"[{{event.missing}}]", &ev, "[]"},
      {"{{ not a key }}", &ev, "{{ not a key }}"},
      {"{{event.id}", &ev, "{{event.id}"},
      {"{{{event.id}}}", &ev, "{e_0123456789ab}"},
      {"é {{automation.name}} — {{event.subject}} ✓", &ev, "é Inbox — hi ✓"},
      {"[{{event.data.subject}}] {{event.id}}", &list_data, "[] e_0123456789ab"},
      {"[{{event.subject}}]", &bad_data, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    EXPECT_EQ(render(c.tmpl, a, *c.ev), c.want);
  }
}

}  // namespace
}  // namespace quenlor::automations
