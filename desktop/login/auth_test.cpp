// The providers' sign-in status and sign-out against real files.
#include "desktop/login/auth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "pkg/base/file.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::login {
namespace {

struct Files {
  testsupport::TempDir dir;
  AuthPaths paths{dir.Join("pi/auth.json"), {dir.Join("home/.claude/.credentials.json"),
                                              dir.Join("home/.config/claude/.credentials.json")}};
  ProviderAuth auth{[this] { return paths; }};

  void Put(const std::string& path, const std::string& text) {
    ASSERT_TRUE(base::WriteFileAtomic(path, text, 0644));
  }
};

TEST(ProviderAuth, StatusFollowsTheEntriesAndClaudesFiles) {
  struct Case {
    const char* name;
    const char* auth;  // nullptr: no auth.json
    int claude_file;   // 0: none, else which of the two exists
    const char* want;
  } cases[] = {
      {"nothing", nullptr, 0,
       R"({"claude":false,"claudeSub":false,"codex":false,"codexSub":false,"copilot":false,"copilotSub":false})"},
      {"subscriptions and keys",
       R"({"anthropic":{"type":"api_key"},"openai-codex":{"type":"oauth","access":"x"},"github-copilot":7})", 0,
       R"({"claude":true,"claudeSub":false,"codex":true,"codexSub":true,"copilot":true,"copilotSub":false})"},
      {"oauth is compared exactly", R"({"anthropic":{"type":"OAuth"},"github-copilot":{"type":"oauth"}})", 0,
       R"({"claude":true,"claudeSub":false,"codex":false,"codexSub":false,"copilot":true,"copilotSub":true})"},
      {"a claude file makes a subscription", R"({"anthropic":{"type":"api_key"}})", 1,
       R"({"claude":true,"claudeSub":true,"codex":false,"codexSub":false,"copilot":false,"copilotSub":false})"},
      {"only the .config file", nullptr, 2,
       R"({"claude":true,"claudeSub":true,"codex":false,"codexSub":false,"copilot":false,"copilotSub":false})"},
      {"an array", R"([{"openai-codex":{"type":"oauth"}}])", 0,
       R"({"claude":false,"claudeSub":false,"codex":false,"codexSub":false,"copilot":false,"copilotSub":false})"},
      {"not JSON", "{\"openai-codex\":", 0,
       R"({"claude":false,"claudeSub":false,"codex":false,"codexSub":false,"copilot":false,"copilotSub":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Files f;
    if (c.auth) f.Put(f.paths.pi_auth, c.auth);
    if (c.claude_file) f.Put(f.paths.claude_credentials[c.claude_file - 1], "{}");
    const auto got = f.auth.Status();
    EXPECT_EQ(got.dump(), c.want);
  }
}

TEST(ProviderAuth, SignOutRewritesAuthJsonAndRemovesClaudesFiles) {
  const std::string both = R"({"openai-codex": {"type": "oauth", "z": [1, {}], "a": []},
      "anthropic": {"refresh": "r", "type": "oauth"}, "extra": {"kept": true}})";
  struct Case {
    const char* name;
    const char* provider;
    const char* before;  // nullptr: no auth.json
    const char* after;   // nullptr: the file as it was (or still missing)
    bool claude_files_gone;
  } cases[] = {
      {"codex", "codex", both.c_str(),
       "{\n  \"anthropic\": {\n    \"refresh\": \"r\",\n    \"type\": \"oauth\"\n  },\n  \"extra\": {\n"
       "    \"kept\": true\n  }\n}",
       false},
      {"the last entry", "copilot", R"({"github-copilot":{"type":"oauth"}})", "{}", false},
      {"claude with an entry", "claude", both.c_str(),
       "{\n  \"extra\": {\n    \"kept\": true\n  },\n  \"openai-codex\": {\n    \"a\": [],\n    \"type\": \"oauth\",\n"
       "    \"z\": [\n      1,\n      {}\n    ]\n  }\n}",
       true},
      {"claude without an entry", "claude", R"({"openai-codex":{}})", nullptr, true},
      {"an array is left alone", "codex", R"([{"openai-codex":{}}])", nullptr, false},
      {"no file", "claude", nullptr, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Files f;
    if (c.before) f.Put(f.paths.pi_auth, c.before);
    for (const auto& p : f.paths.claude_credentials) f.Put(p, "{}");
    ASSERT_TRUE(f.auth.SignOut(c.provider));
    auto text = base::ReadFile(f.paths.pi_auth);
    if (!c.before) {
      EXPECT_FALSE(text);
    } else {
      ASSERT_TRUE(text);
      EXPECT_EQ(*text, c.after ? c.after : c.before);
      struct stat st{};
      ASSERT_EQ(::stat(f.paths.pi_auth.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, c.after ? 0600u : 0644u);
    }
    for (const auto& p : f.paths.claude_credentials) EXPECT_EQ(base::FileExists(p), !c.claude_files_gone) << p;
  }
}

TEST(ProviderAuth, SignOutRefusalsAndFailuresTouchNothing) {
  Files f;
  f.Put(f.paths.pi_auth, R"({"anthropic":{}})");
  for (const auto& p : f.paths.claude_credentials) f.Put(p, "{}");
  for (const char* name : {"openai-codex", "Claude", ""}) {
    auto st = f.auth.SignOut(name);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), std::string("unknown provider: ") + name);
  }
  // auth.json can't be replaced (it links to a file whose name leaves no
  // room for a temporary file's): the sign-out answers the write's error and
  // leaves Claude's files alone.
  const std::string real = f.dir.Join(std::string(240, 'a') + ".json");
  f.Put(real, R"({"anthropic":{}})");
  ASSERT_EQ(::unlink(f.paths.pi_auth.c_str()), 0);
  ASSERT_EQ(::symlink(real.c_str(), f.paths.pi_auth.c_str()), 0);
  auto st = f.auth.SignOut("claude");
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().message().empty());
  EXPECT_EQ(*base::ReadFile(f.paths.pi_auth), R"({"anthropic":{}})");
  for (const auto& p : f.paths.claude_credentials) EXPECT_TRUE(base::FileExists(p)) << p;
}

// Sign-outs at once each read and rewrite the file under the one lock: none
// puts back an entry that another removed.
TEST(ProviderAuth, SignOutsAtOnceLoseNoRemoval) {
  for (int round = 0; round < 20; round++) {
    Files f;
    f.Put(f.paths.pi_auth, R"({"anthropic":{},"openai-codex":{},"github-copilot":{},"other":1})");
    std::vector<std::thread> threads;
    for (const char* p : {"claude", "codex", "copilot"}) {
      threads.emplace_back([&f, p] { EXPECT_TRUE(f.auth.SignOut(p)); });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(*base::ReadFile(f.paths.pi_auth), "{\n  \"other\": 1\n}") << "round " << round;
  }
}

TEST(ProviderAuth, DefaultPathsFollowTheAgentFolderAndTheHome) {
  testsupport::ScopedEnv home("HOME", "/home/ada");
  {
    testsupport::ScopedEnv dir("PI_CODING_AGENT_DIR", "/data/pi");
    EXPECT_EQ(DefaultAuthPaths().pi_auth, "/data/pi/auth.json");
  }
  for (const char* unset : {static_cast<const char*>(""), static_cast<const char*>(nullptr)}) {
    testsupport::ScopedEnv dir("PI_CODING_AGENT_DIR", unset);
    auto p = DefaultAuthPaths();
    EXPECT_EQ(p.pi_auth, "/home/ada/.pi/agent/auth.json");
    EXPECT_EQ(p.claude_credentials[0], "/home/ada/.claude/.credentials.json");
    EXPECT_EQ(p.claude_credentials[1], "/home/ada/.config/claude/.credentials.json");
  }
}

}  // namespace
}  // namespace quenlor::desktop::login
