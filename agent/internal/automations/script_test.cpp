// Line scripts and the mail watcher through a started engine, with real
// programs: the output line protocol, the alerts and status it drives, the
// script environment with its secrets, the over-long line, and the IMAP
// watcher's watch and test modes against a stand-in imap.mjs.
#include <sys/stat.h>

#include "agent/internal/automations/sources_test.h"
#include "agent/internal/procalive/procalive.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "testsupport/scoped_env.h"

namespace quenlor::automations {
namespace {

using namespace std::chrono_literals;
using sourcetest::Budget;
using sourcetest::SourceTest;
using testsupport::WaitUntil;

const std::string kStandIn = std::string(QUENLOR_AUTOMATIONS_TESTDATA) + "/imap.mjs";

Source scriptSource(const std::string& command, const std::string& cwd = "") {
  Source s;
  s.Type = "script";
  s.Command = command;
  s.Cwd = cwd;
  return s;
}

Source mailbox(const std::string& user, const std::string& passwordSecret) {
  Source s;
  s.Type = "imap";
  s.Host = "imap.example.test";
  s.User = user;
  s.PasswordSecret = passwordSecret;
  return s;
}

TEST_F(SourceTest, ScriptLinesBecomeEventsErrorsOrNothing) {
  // Once the script has ended, its restart waits until the test is done.
  Budget waits(0);
  sleep = [&](const base::Stop& s, std::chrono::nanoseconds d) { return waits.Sleep(s, d); };
  testsupport::TempDir work;
  work.Write("lines",
             "hello\n"
             "{\"type\":\"status\",\"detail\":\"connected\"}\n"
             "{\"error\":\"x\"}\n"
             "{\"error\":\"y\"}\n"
             "{\"type\":\"error\",\"message\":\"still failing\"}\n"
             "{\"summary\":\"Deploy\\n  done\",\"text\":\"all good\",\"data\":{\"b\":1,\"a\":2}}\n"
             "{\"type\":\"error\",\"error\":\"Login: Auth expired\"}\n"
             "   \n"
             "{\"error\":\"e\",\"from\":\"Ann <ann@example.test>\",\"subject\":\"Hi\"}\n"
             "{\"from\":\"bob@example.test\",\"subject\":\"\"}\n"
             "{\"title\":\"Backup\",\"n\":1}\n"
             "{\"n\":2}\n"
             "{not json");
  ASSERT_TRUE(Start({watcher("a_lines", scriptSource("cat lines; echo 'giving up' >&2; exit 3", work.path()))}));
  ASSERT_TRUE(waits.WaitParked());

  struct Want {
    std::string summary, text, data;
  };
  const std::vector<Want> want = {
      {"hello", "hello", ""},
      {"Deploy done", "all good", R"({"a":2,"b":1})"},
      {"From Ann <ann@example.test>: Hi", "",
       R"({"error":"e","from":"Ann <ann@example.test>","subject":"Hi"})"},
      {"From bob@example.test: (no subject)", "", R"({"from":"bob@example.test","subject":""})"},
      {"Backup", "", R"({"title":"Backup","n":1})"},
      {R"({"n":2})", "", R"({"n":2})"},
      {"{not json", "{not json", ""},
  };
  auto runs = Runs("a_lines");
  ASSERT_EQ(runs.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(runs[i].Ev->Summary, want[i].summary);
    EXPECT_EQ(runs[i].Ev->Text, want[i].text);
    if (want[i].data.empty()) {
      EXPECT_EQ(runs[i].Ev->Data, "");
    } else {
      EXPECT_EQ(base::ParseJSON(runs[i].Ev->Data).value_or(nullptr), *base::ParseJSON(want[i].data));
    }
    EXPECT_EQ(runs[i].Ev->Source, "script");
    EXPECT_TRUE(runs[i].Ev->Untrusted);
  }
  // One alert per stretch of errors; a sign-in problem says so.
  std::vector<Alert> system;
  for (const auto& a : Alerts())
    if (a.DedupeKey == "auto:err:a_lines") system.push_back(a);
  ASSERT_EQ(system.size(), 2u);
  EXPECT_EQ(system[0].Title, "\u26a1 Watch a_lines stopped watching");
  EXPECT_EQ(system[0].Body, "x");
  EXPECT_EQ(system[1].Title, "\u26a1 Watch a_lines: reconnect needed");
  EXPECT_EQ(system[1].Body, "Login: Auth expired");
  // The script's end is the source's error, with what it said on stderr.
  EXPECT_TRUE(WaitStatus("a_lines", "error", "script exited (exit status 3): giving up"));
}

TEST_F(SourceTest, AScriptThatWritesALineOverOneMiBIsEnded) {
  Budget waits(0);
  sleep = [&](const base::Stop& s, std::chrono::nanoseconds d) { return waits.Sleep(s, d); };
  testsupport::TempDir work;
  // Without the end it would stay up, writing on.
  ASSERT_TRUE(Start({watcher("a_long", scriptSource("echo $$ > pid; echo first; head -c 1048577 /dev/zero | tr '\\0' a; "
                                                    "echo; echo never; exec sleep 300",
                                                    work.path()))}));
  ASSERT_TRUE(waits.WaitParked());
  EXPECT_TRUE(WaitStatus("a_long", "error", "the script wrote a line longer than 1 MiB and was stopped"));
  auto runs = Runs("a_long");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Ev->Summary, "first");
  auto text = base::ReadFile(work.Join("pid"));
  ASSERT_TRUE(text);
  const int64_t pid = base::ParseInt(base::TrimSpace(*text)).value_or(0);
  EXPECT_TRUE(WaitUntil([&] { return !procalive::Alive(pid); }, 10s));
}

TEST_F(SourceTest, AScriptGetsItsEnvironmentAndSecretsOnlyThere) {
  Budget waits(0);
  sleep = [&](const base::Stop& s, std::chrono::nanoseconds d) { return waits.Sleep(s, d); };
  Deps deps;
  deps.Secret = [](const std::string& name) -> std::optional<std::string> {
    if (name == "api-token") return "s3cret-value";
    return std::nullopt;
  };
  Source withSecret = scriptSource("echo \"$GREETING $TOKEN\"; tr '\\0' ' ' < /proc/$$/cmdline; echo; exec sleep 300");
  withSecret.Env = {{"GREETING", "hello"}};
  withSecret.Secrets = {{"TOKEN", "api-token"}};
  Source unset = scriptSource("echo never");
  unset.Secrets = {{"TOKEN", "nope"}};
  ASSERT_TRUE(Start({watcher("a_env", withSecret), watcher("a_unset", unset)}, deps));

  ASSERT_TRUE(WaitRuns("a_env", 2));
  auto runs = Runs("a_env");
  EXPECT_EQ(runs[0].Ev->Summary, "hello s3cret-value");
  EXPECT_EQ(runs[1].Ev->Summary.find("s3cret"), std::string::npos) << "on the command line: " << runs[1].Ev->Summary;
  EXPECT_TRUE(WaitStatus("a_unset", "error",
                         "secret nope is not set on this computer \u2014 add it with the secure input"));
  EXPECT_TRUE(Runs("a_unset").empty());
  EXPECT_FALSE(Logged("s3cret"));
}

TEST_F(SourceTest, TheMailWatcherReportsMailAndSignInProblems) {
  Deps deps;
  deps.IMAPScript = kStandIn;
  deps.Secret = [](const std::string& name) -> std::optional<std::string> {
    if (name == "good-pass") return "right";
    if (name == "bad-pass") return "wrong-password";
    return std::nullopt;
  };
  Automation good = watcher("a_mail", mailbox("me@example.test", "good-pass"));
  Automation bad = watcher("a_badmail", mailbox("me@example.test", "bad-pass"));
  bad.Name = "Work mail";
  Automation unstored = watcher("a_nopass", mailbox("me@example.test", "missing-pass"));
  ASSERT_TRUE(Start({good, bad, unstored}, deps));

  ASSERT_TRUE(WaitRuns("a_mail", 1));
  auto mail = Runs("a_mail")[0];
  EXPECT_EQ(mail.Ev->Source, "imap");
  EXPECT_TRUE(mail.Ev->Untrusted);
  EXPECT_EQ(mail.Ev->Summary, "From Ann <ann@example.test>: Invoice 7");
  EXPECT_EQ(mail.Ev->Text, "Please pay.");
  EXPECT_EQ(mail.From, "ann <ann@example.test>");
  auto data = base::ParseJSON(mail.Ev->Data);
  ASSERT_TRUE(data);
  EXPECT_EQ((*data)["uid"], 7);

  // What the watcher was started with: its mailbox and state file in the
  // environment, defaults filled, and no password on its command line.
  const std::string state = dir_.Join("automations-state/imap-a_mail.json");
  auto started = base::ParseJSON(*base::ReadFile(state));
  ASSERT_TRUE(started);
  const auto& env = (*started)["env"];
  EXPECT_EQ(env["IMAP_HOST"], "imap.example.test");
  EXPECT_EQ(env["IMAP_PORT"], "993");
  EXPECT_EQ(env["IMAP_USER"], "me@example.test");
  EXPECT_EQ(env["IMAP_FOLDER"], "INBOX");
  EXPECT_EQ(env["IMAP_PASSWORD"], "right");
  EXPECT_EQ(env["IMAP_STATE_FILE"], state);
  EXPECT_EQ((*started)["argv"].size(), 2u) << (*started)["argv"].dump();
  EXPECT_EQ((*started)["argv"].dump().find("right"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(dir_.Join("automations-state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_TRUE(WaitStatus("a_badmail", "error", "Command failed: [AUTHENTICATIONFAILED] Invalid credentials"));
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& a : Alerts())
      if (a.DedupeKey == "auto:err:a_badmail") return a.Title == "\u26a1 Work mail: reconnect needed";
    return false;
  }));
  EXPECT_TRUE(WaitStatus("a_nopass", "error",
                         "the app password (missing-pass) isn't stored on this computer \u2014 paste it with the "
                         "secure input"));
  EXPECT_FALSE(Logged("wrong-password"));
  EXPECT_FALSE(Logged("IMAP_PASSWORD"));
}

TEST_F(SourceTest, TheSignInTestAnswersWithTheWatchersLastLine) {
  Deps deps;
  deps.IMAPScript = kStandIn;
  deps.Secret = [](const std::string& name) -> std::optional<std::string> {
    if (name == "good-pass") return "right";
    if (name == "bad-pass") return "nope";
    return std::nullopt;
  };
  ASSERT_TRUE(Start({}, deps));
  struct Case {
    std::string user, secret, answer;
  };
  const Case cases[] = {
      {"me@example.test", "good-pass", R"({"ok":true,"folders":["INBOX","Archive"]})"},
      {"me@example.test", "bad-pass",
       R"({"ok":false,"folders":[],"error":"Command failed: [AUTHENTICATIONFAILED] Invalid credentials"})"},
      {"silent@example.test", "good-pass",
       R"({"ok":false,"folders":[],"error":"the sign-in test didn't answer: exit status 2"})"},
      {"me@example.test", "unknown-pass",
       "{\"ok\":false,\"folders\":[],\"error\":\"the app password (unknown-pass) isn't stored on this computer "
       "\u2014 paste it with the secure input\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + " " + c.secret);
    auto got = engine_->IMAPTest(stop_, "imap.example.test", 0, c.user, c.secret, "");
    EXPECT_EQ(got.dump(), c.answer);
  }
  engine_->Close();
  engine_.reset();

  // Without the watcher nothing can be tested.
  testsupport::TempDir other;
  Deps none;
  none.Dir = other.path();
  auto bare = Engine::New(none);
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)->IMAPTest(stop_, "imap.example.test", 993, "me", "good-pass", "INBOX")["error"],
            "the email inbox watcher isn't bundled with this agent \u2014 update the desktop app");
}

TEST(IMAPScriptPath, ComesFromTheVariableOrTheDesktopAppsResources) {
  testsupport::TempDir res;
  const std::string bundled = res.Write("quenlor-imap/imap.mjs", "// watcher\n");
  auto logs = std::make_shared<testsupport::LogRecords>();
  const base::Logger log(logs);
  {
    testsupport::ScopedEnv var("QUENLOR_IMAP", kStandIn);
    EXPECT_EQ(Engine::IMAPScriptPath(log), kStandIn);
  }
  {
    testsupport::ScopedEnv var("QUENLOR_IMAP", res.Join("gone.mjs"));
    testsupport::ScopedEnv resources("QUENLOR_RESOURCES", res.path());
    EXPECT_EQ(Engine::IMAPScriptPath(log), bundled);
    auto warned = logs->Attrs("QUENLOR_IMAP is set but the file was not found");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0]["path"], res.Join("gone.mjs"));
  }
  testsupport::ScopedEnv var("QUENLOR_IMAP", nullptr);
  testsupport::ScopedEnv resources("QUENLOR_RESOURCES", nullptr);
  EXPECT_EQ(Engine::IMAPScriptPath(log), "");
}

}  // namespace
}  // namespace quenlor::automations
