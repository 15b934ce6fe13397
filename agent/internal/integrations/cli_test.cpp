#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "agent/internal/integrations/manager.h"
#include "agent/internal/integrations/vault.h"
#include "pkg/base/strings.h"
#include "testsupport/tempdir.h"

namespace quenlor::integrations {
namespace {

using testsupport::TempDir;

const std::string kFakeNpxDir = std::string(QUENLOR_INTEGRATIONS_TESTDATA) + "/fakenpx";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

/// A Manager whose command-line tools find the fake npx first on PATH,
/// through the toolchain environment as the daemon hands it over.
class CliLoginTest : public ::testing::Test {
 protected:
  CliLoginTest() : manager_(dir_.Join("integrations-credentials.json"), Options()) {}
  ManagerOptions Options() {
    ManagerOptions o;
    o.ToolchainEnv = [this] {
      return std::vector<std::string>{"PATH=" + kFakeNpxDir + ":" + base::Getenv("PATH"),
                                      "FAKE_NPX_DIR=" + state_.path()};
    };
    return o;
  }
  std::vector<std::string> Runs() const { return base::Split(base::TrimSpace(ReadFile(state_.Join("args"))), '\n'); }

  TempDir dir_;
  TempDir state_;
  Manager manager_;
  base::Stop stop_;
};

TEST_F(CliLoginTest, OnlyFirebaseHasASignIn) {
  for (const char* provider : {"github", "", "Firebase"}) {
    SCOPED_TRACE(provider);
    auto st = manager_.CliLoginStatus(stop_, provider);
    ASSERT_FALSE(st);
    EXPECT_TRUE(IsInvalidArg(st.error()));
    EXPECT_EQ(st.error().message(), "no CLI sign-in for this provider");
    auto start = manager_.CliLoginStart(stop_, provider);
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error().message(), "no CLI sign-in for this provider");
    auto done = manager_.CliLoginComplete(stop_, provider, "", "code");
    ASSERT_FALSE(done);
    EXPECT_TRUE(IsInvalidArg(done.error()));
  }
  EXPECT_TRUE(ReadFile(state_.Join("args")).empty());
}

TEST_F(CliLoginTest, GuidedSignInEndToEnd) {
  auto before = manager_.CliLoginStatus(stop_, "firebase");
  ASSERT_TRUE(before) << before.error().message();
  EXPECT_FALSE(before->signed_in());
  EXPECT_EQ(before->message(), "not signed in — run the guided sign-in to connect");
  // The tool colours the address; the address ends at the first blank.
  state_.Write("start.out",
               "Visit this URL on any device to log in:\n"
               "\x1b[1m\x1b[36mhttps://auth.firebase.tools/login?code_challenge=abc&session=42\x1b[39m\x1b[22m now\n"
               "? Paste authorization code here:\n");
  state_.Write("start.exit", "1");  // it gives up waiting for the code
  auto start = manager_.CliLoginStart(stop_, "firebase");
  ASSERT_TRUE(start) << start.error().message();
  EXPECT_EQ(start->url(), "https://auth.firebase.tools/login?code_challenge=abc&session=42");
  EXPECT_EQ(start->session_id(), "");

  state_.Write("good-code", "4/xyz");
  auto done = manager_.CliLoginComplete(stop_, "firebase", "ignored", "  4/xyz \n");
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(done->ok());
  EXPECT_EQ(done->account(), "dev@example.com");
  EXPECT_EQ(done->message(), "signed in");

  auto after = manager_.CliLoginStatus(stop_, "firebase");
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->signed_in());
  EXPECT_EQ(after->account(), "dev@example.com");
  EXPECT_EQ(after->message(), "signed in on this PC");

  EXPECT_EQ(Runs(), (std::vector<std::string>{
                        "-y firebase-tools@15 login:list --json",
                        "-y firebase-tools@15 login --no-localhost --non-interactive",
                        "-y firebase-tools@15 login 4/xyz --non-interactive",
                        "-y firebase-tools@15 login:list --json",
                        "-y firebase-tools@15 login:list --json",
                    }));
  EXPECT_EQ(base::TrimSpace(ReadFile(state_.Join("stdin"))), "/dev/null");
  EXPECT_TRUE(manager_.CliLoginCancel("firebase", "any"));
}

TEST_F(CliLoginTest, StatusReadings) {
  struct Case {
    const char* name;
    std::string out;
    bool signedIn;
    std::string account;
  };
  const Case cases[] = {
      {"empty result", R"({"status": "success", "result": []})", false, ""},
      {"error status", R"({"status": "error", "result": [{"user": {"email": "a@b.c"}}]})", false, ""},
      {"log lines around", "npm warn exec\n{\"status\":\"success\",\"result\":[{\"user\":{\"email\":\"a@b.c\"}}]}\nbye\n",
       true, "a@b.c"},
      {"no email", R"({"status":"success","result":[{"user":{}}]})", true, ""},
      {"no JSON", "command not found", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_.Write("status.out", c.out);
    auto st = manager_.CliLoginStatus(stop_, "firebase");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signed_in(), c.signedIn);
    EXPECT_EQ(st->account(), c.account);
  }
}

TEST_F(CliLoginTest, FailedRunsReportTheOutputTail) {
  // No address: the error carries the tail, whether the run failed or not.
  state_.Write("start.err", "\x1b[31mError: network unreachable\x1b[0m\n");
  state_.Write("start.exit", "2");
  auto start = manager_.CliLoginStart(stop_, "firebase");
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().message(), "could not start sign-in: Error: network unreachable");
  state_.Write("start.exit", "0");
  start = manager_.CliLoginStart(stop_, "firebase");
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().message(), "sign-in did not produce a URL: Error: network unreachable");

  // A long completion output is cut to its last 300 bytes behind "…".
  std::string out(700, 'a');
  out += std::string(300, 'z');
  state_.Write("complete.out", out);
  auto done = manager_.CliLoginComplete(stop_, "firebase", "", "bad");
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->ok());
  EXPECT_EQ(done->message(), "…" + std::string(300, 'z'));

  // No output at all: the fixed message.
  state_.Write("complete.out", "");
  done = manager_.CliLoginComplete(stop_, "firebase", "", "bad");
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->ok());
  EXPECT_EQ(done->message(), "sign-in didn't complete — double-check the code and the session ID, then try again.");

  // A blank code runs nothing.
  size_t runs = Runs().size();
  auto blank = manager_.CliLoginComplete(stop_, "firebase", "", " \t ");
  ASSERT_FALSE(blank);
  EXPECT_TRUE(IsInvalidArg(blank.error()));
  EXPECT_EQ(blank.error().message(), "authorization code is required");
  EXPECT_EQ(Runs().size(), runs);
}

TEST_F(CliLoginTest, TailCutsAtACharacterBoundary) {
  std::string out = std::string(100, 'x') + "\xe2\x82\xac" + std::string(298, 'y');
  state_.Write("start.out", out);
  auto start = manager_.CliLoginStart(stop_, "firebase");
  ASSERT_FALSE(start);
  // The last 300 bytes begin inside the euro sign: the cut moves past it.
  EXPECT_EQ(start.error().message(), "sign-in did not produce a URL: …" + std::string(298, 'y'));
}

TEST_F(CliLoginTest, TheLimitKillsTheWholeTool) {
  state_.Write("start.hang", "");
  base::Stop limit;
  std::thread raiser([&] {
    testsupport::WaitUntil([&] { return !ReadFile(state_.Join("start.child")).empty(); });
    limit.Raise();
  });
  auto start = manager_.CliLoginStart(limit, "firebase");
  raiser.join();
  ASSERT_FALSE(start);
  EXPECT_TRUE(base::HasPrefix(start.error().message(), "could not start sign-in: ")) << start.error().message();
  auto child = base::ParseInt(base::TrimSpace(ReadFile(state_.Join("start.child"))));
  ASSERT_TRUE(child);
  // The tool's own child went with it (it may linger as a zombie of init for a moment).
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    std::string stat = ReadFile("/proc/" + std::to_string(*child) + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  }));
}

}  // namespace
}  // namespace quenlor::integrations
