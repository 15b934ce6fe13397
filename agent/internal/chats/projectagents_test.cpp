#include "agent/internal/chats/projectagents.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "agent/internal/framework/framework.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "testsupport/log_records.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::chats {
namespace {

namespace fs = std::filesystem;
namespace pa = projectagents;
using nlohmann::json;
using testsupport::LogRecords;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using namespace std::chrono_literals;

std::string Read(const std::string& path) {
  auto text = base::ReadFile(path);
  return text ? *text : std::string("<missing>");
}

json ReadJSON(const std::string& path) {
  auto parsed = base::ParseJSON(Read(path));
  return parsed ? *parsed : json();
}

std::string Block() {
  return std::string(pa::kBeginMarker) + "\n" + std::string(pa::kGuideImport) + "\n" +
         std::string(pa::kEndMarker) + "\n";
}

// What a file's identity and time say about whether it was written.
struct Stamp {
  ino_t ino;
  long long mtime_ns;
  bool operator==(const Stamp&) const = default;
};

std::map<std::string, Stamp> Stamps(const std::string& root) {
  std::map<std::string, Stamp> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    struct stat st;
    ::stat(e.path().c_str(), &st);
    out[e.path().string()] = {st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
  }
  return out;
}

// A machine with the bridge folder in place, a guide, a home of its own and
// a fake Claude program first on PATH that records how it was called.
class ProjectAgentsTest : public ::testing::Test {
 protected:
  ProjectAgentsTest()
      : bridge_(tmp_.Write("bridge/bridge.mjs", "")),
        bridge_env_("QUENLOR_CLAUDE_BRIDGE", bridge_),
        home_("HOME", tmp_.Join("home")),
        xdg_("XDG_CONFIG_HOME", tmp_.Join("home/.config")),
        resources_("QUENLOR_RESOURCES", nullptr),
        verify_("QUENLOR_VERIFY", tmp_.Write("tools/verify.mjs", "")),
        path_("PATH", tmp_.Join("bin") + ":" + base::Getenv("PATH")),
        git_name_("GIT_CONFIG_GLOBAL", tmp_.Write("home/.gitconfig", "[user]\n\tname = T\n\temail = t@example.com\n")) {
    tmp_.Write("bridge/project-hook.mjs", "");
    tmp_.Write("bridge/desk-mcp.mjs", "");
    const std::string claude = tmp_.Write(
        "bin/claude", "#!/bin/sh\n{ pwd; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '" +
                          tmp_.Join("claude-called") + "'\n");
    ::chmod(claude.c_str(), 0755);
  }

  // A fresh repository with one commit.
  std::string Project(const std::string& name, const std::map<std::string, std::string>& files = {}) {
    const std::string dir = tmp_.Join(name);
    fs::create_directories(dir);
    Git(dir, {"init", "-q", "-b", "main"});
    tmp_.Write(name + "/README.md", "hello\n");
    for (const auto& [f, content] : files) tmp_.Write(name + "/" + f, content);
    Git(dir, {"add", "-A"});
    Git(dir, {"commit", "-q", "-m", "first"});
    return dir;
  }

  std::string Git(const std::string& dir, std::vector<std::string> args) {
    base::Command cmd;
    cmd.program = "git";
    cmd.args = std::move(args);
    cmd.dir = dir;
    auto ran = base::RunCapture(std::move(cmd), 30s);
    EXPECT_TRUE(ran && ran->status.ok()) << (ran ? ran->err : ran.error().message());
    return ran ? ran->out : "";
  }

  base::Status Setup(const std::string& dir) {
    return pa::Setup(dir, tmp_.Join("config/agent.sock"), guides_.get(), base::Logger(records_));
  }

  std::string Exclude(const std::string& dir) { return Read(dir + "/.git/info/exclude"); }

  TempDir tmp_;
  std::string bridge_;
  ScopedEnv bridge_env_, home_, xdg_, resources_, verify_, path_, git_name_;
  std::shared_ptr<LogRecords> records_ = std::make_shared<LogRecords>();
  const std::shared_ptr<const framework::Guides> guides_ =
      std::make_shared<const framework::Guides>(framework::Guides::Options{.Dir = tmp_.Join("guides")});
};

TEST_F(ProjectAgentsTest, FreshProjectGetsEverythingAndASecondSetUpWritesNothing) {
  const std::string dir = Project("app");
  ASSERT_TRUE(Setup(dir)) << Setup(dir).error().message();

  EXPECT_EQ(Read(dir + "/.quenlor/agents/QUENLOR.md"), Read(guides_->Write().first));
  struct stat st;
  ASSERT_EQ(::stat((dir + "/.quenlor/agents/env.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir + "/CLAUDE.local.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  const std::string env_text = Read(dir + "/.quenlor/agents/env.json");
  EXPECT_NE(env_text.back(), '\n');
  json env = ReadJSON(dir + "/.quenlor/agents/env.json");
  EXPECT_EQ(env.value("QUENLOR_VERIFY", ""), tmp_.Join("tools/verify.mjs"));
  EXPECT_EQ(env.value("QUENLOR_NOTIFY_SOCKET", ""), tmp_.Join("config/agent.sock"));
  EXPECT_EQ(env.value("QUENLOR_USER_STORE", ""), tmp_.Join("config/user-store"));
  EXPECT_EQ(env.value("QUENLOR_GUIDE", ""), guides_->Write().first);
  EXPECT_FALSE(env.value("QUENLOR_AGENT", "").empty());
  EXPECT_FALSE(env.contains("QUENLOR_DOCS"));  // not found: left out

  EXPECT_EQ(Read(dir + "/CLAUDE.local.md"), Block());
  EXPECT_TRUE(framework::ProjectHasAgentGuide(dir));

  const std::string node = pa::NodeBinary();
  const std::string hook = tmp_.Join("bridge/project-hook.mjs");
  const std::string envq = base::ShellQuote(dir + "/.quenlor/agents/env.json");
  json settings = ReadJSON(dir + "/.claude/settings.local.json");
  ASSERT_EQ(settings["hooks"]["SessionStart"].size(), 1u);
  EXPECT_EQ(settings["hooks"]["SessionStart"][0]["hooks"][0],
            (json{{"type", "command"},
                  {"command", base::ShellQuote(node) + " " + base::ShellQuote(hook) + " session " + envq},
                  {"timeout", 30}}));
  json prompt = settings["hooks"]["UserPromptSubmit"][0]["hooks"];
  ASSERT_EQ(prompt.size(), 6u);
  EXPECT_EQ(prompt[5]["command"], base::ShellQuote(node) + " " + base::ShellQuote(hook) + " prompt " + envq + " 5");
  EXPECT_EQ(settings["enabledMcpjsonServers"], json::array({"quenlor"}));

  json mcp = ReadJSON(dir + "/.mcp.json");
  EXPECT_EQ(mcp["mcpServers"]["quenlor"]["type"], "stdio");
  EXPECT_EQ(mcp["mcpServers"]["quenlor"]["args"], json::array({tmp_.Join("bridge/desk-mcp.mjs"), "--project"}));
  EXPECT_EQ(mcp["mcpServers"]["quenlor"]["env"], env);
  EXPECT_EQ(Read(dir + "/.mcp.json").back(), '\n');

  EXPECT_TRUE(base::HasPrefix(Read(dir + "/.codex/config.toml"), "# Added by Quenlor"));
  EXPECT_EQ(ReadJSON(dir + "/.codex/hooks.json")["description"], std::string(pa::kCodexSentence));

  EXPECT_EQ(Exclude(dir).find(std::string(pa::kExcludeHeader) +
                              "\n/.quenlor/agents/\n/CLAUDE.local.md\n/.claude/settings.local.json\n/.mcp.json\n"
                              "/.codex/config.toml\n/.codex/hooks.json\n") == std::string::npos,
            false)
      << Exclude(dir);
  // Everything written is kept out of git.
  EXPECT_EQ(Git(dir, {"status", "--porcelain", "--untracked-files=all"}), "");
  EXPECT_FALSE(fs::exists(tmp_.Join("claude-called")));  // .mcp.json is untracked: no registration

  const auto before = Stamps(dir);
  ASSERT_TRUE(Setup(dir));
  EXPECT_EQ(Stamps(dir), before);
  for (const auto& [path, stamp] : Stamps(dir)) EXPECT_FALSE(base::HasSuffix(path, ".quenlor-tmp")) << path;
}

TEST_F(ProjectAgentsTest, TheUsersOwnContentStays) {
  const std::string dir = Project("app");
  tmp_.Write("app/CLAUDE.local.md", "# My notes\nkeep me");
  tmp_.Write("app/.claude/settings.local.json", R"j({
    "permissions": {"allow": ["Bash(ls)"]},
    "enabledMcpjsonServers": ["other"],
    "hooks": {
      "PreToolUse": [{"hooks": [{"type": "command", "command": "lint <all> & more"}]}],
      "UserPromptSubmit": [
        {"hooks": [{"type": "command", "command": "my-prompt-hook"}]},
        {"hooks": [{"type": "command", "command": "node /old/place/project-hook.mjs prompt"}]}
      ]
    }
  })j");
  tmp_.Write("app/.mcp.json", R"({"mcpServers": {"mine": {"command": "mine"}, "quenlor": {"command": "old"}}})");
  tmp_.Write("app/.codex/config.toml", "model = \"o3\"\n[profiles.fast]\nmodel = \"mini\"\n");
  ASSERT_TRUE(Setup(dir));

  EXPECT_EQ(Read(dir + "/CLAUDE.local.md"), "# My notes\nkeep me\n\n" + Block());

  json s = ReadJSON(dir + "/.claude/settings.local.json");
  EXPECT_EQ(s["permissions"], json::parse(R"j({"allow": ["Bash(ls)"]})j"));
  EXPECT_EQ(s["enabledMcpjsonServers"], json::array({"other", "quenlor"}));
  EXPECT_EQ(s["hooks"]["PreToolUse"][0]["hooks"][0]["command"], "lint <all> & more");
  json prompt = s["hooks"]["UserPromptSubmit"];
  ASSERT_EQ(prompt.size(), 2u);  // the stale element of ours is replaced, the user's stays in front
  EXPECT_EQ(prompt[0]["hooks"][0]["command"], "my-prompt-hook");
  EXPECT_TRUE(pa::IsQuenlorHook(prompt[1]));
  EXPECT_NE(Read(dir + "/.claude/settings.local.json").find("lint \\u003call\\u003e \\u0026 more"),
            std::string::npos);

  json mcp = ReadJSON(dir + "/.mcp.json");
  EXPECT_EQ(mcp["mcpServers"]["mine"], json::parse(R"({"command": "mine"})"));
  EXPECT_EQ(mcp["mcpServers"]["quenlor"]["type"], "stdio");

  // The user's Codex settings block the Codex part, the rest goes on.
  EXPECT_EQ(Read(dir + "/.codex/config.toml"), "model = \"o3\"\n[profiles.fast]\nmodel = \"mini\"\n");
  EXPECT_FALSE(fs::exists(dir + "/.codex/hooks.json"));
  EXPECT_EQ(Exclude(dir).find("/.codex/"), std::string::npos);
  EXPECT_NE(Exclude(dir).find("/.mcp.json\n"), std::string::npos);

  // The block that the user moved to the middle is replaced where it is.
  tmp_.Write("app/CLAUDE.local.md", "top\n" + std::string(pa::kBeginMarker) + "\nold line\n" +
                                        std::string(pa::kEndMarker) + "\nbottom\n");
  ASSERT_TRUE(Setup(dir));
  EXPECT_EQ(Read(dir + "/CLAUDE.local.md"), "top\n" + Block() + "bottom\n");
  const auto before = Stamps(dir);
  ASSERT_TRUE(Setup(dir));
  EXPECT_EQ(Stamps(dir), before);
}

TEST_F(ProjectAgentsTest, SettingsOfTheWrongShape) {
  struct Case {
    const char* name;
    const char* settings;
    bool fails;
  };
  const Case cases[] = {
      {"not json", "{\"hooks\": ", true},
      {"an array", "[1, 2]", true},
      {"not utf-8", "{\"a\": \"\xff\"}", true},
      {"hooks not an object", R"({"hooks": "x", "model": "opus"})", false},
      {"blank", " \n\t", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = Project(std::string("p") + std::to_string(&c - cases));
    tmp_.Write(dir.substr(tmp_.path().size() + 1) + "/.claude/settings.local.json", c.settings);
    auto st = Setup(dir);
    if (c.fails) {
      EXPECT_FALSE(st);
      EXPECT_EQ(Read(dir + "/.claude/settings.local.json"), c.settings);  // left untouched
      EXPECT_FALSE(fs::exists(dir + "/.mcp.json"));                      // the later steps did not run
      EXPECT_TRUE(fs::exists(dir + "/CLAUDE.local.md"));                 // the earlier ones stay
    } else {
      ASSERT_TRUE(st) << st.error().message();
      json s = ReadJSON(dir + "/.claude/settings.local.json");
      EXPECT_EQ(s["hooks"].size(), 2u);
      EXPECT_TRUE(s["hooks"].contains("SessionStart") && s["hooks"].contains("UserPromptSubmit"));
      if (s.contains("model")) {
        EXPECT_EQ(s["model"], "opus");
      }
    }
  }
  // Through the public entry a failure is only a debug record.
  LogRecords* records = records_.get();
  ProjectAgents(tmp_.Join("config/agent.sock"), guides_, base::Logger(records_)).Setup(tmp_.Join("p0"));
  ASSERT_EQ(records->Count(base::Level::Debug, "project agent setup skipped"), 1);
  EXPECT_EQ(records->Attrs("project agent setup skipped")[0]["dir"], tmp_.Join("p0"));
}

TEST_F(ProjectAgentsTest, TrackedMCPJSONIsLeftAloneAndTheServerRegisteredWithClaude) {
  const std::string dir = Project("app", {{".mcp.json", "{\"mcpServers\": {}}\n"}});
  ASSERT_TRUE(Setup(dir));
  EXPECT_EQ(Read(dir + "/.mcp.json"), "{\"mcpServers\": {}}\n");
  EXPECT_EQ(Exclude(dir).find("/.mcp.json"), std::string::npos);
  EXPECT_FALSE(ReadJSON(dir + "/.claude/settings.local.json").contains("enabledMcpjsonServers"));

  std::vector<std::string> called = base::Split(Read(tmp_.Join("claude-called")), '\n');
  ASSERT_GE(called.size(), 7u) << Read(tmp_.Join("claude-called"));
  EXPECT_EQ(fs::canonical(called[0]), fs::canonical(dir));
  EXPECT_EQ(std::vector<std::string>(called.begin() + 1, called.begin() + 6),
            (std::vector<std::string>{"mcp", "add-json", "--scope", "local", "quenlor"}));
  json entry = json::parse(called[6]);
  EXPECT_EQ(entry["args"][1], "--project");

  // Once the user's Claude configuration has it, Claude is not called again.
  fs::remove(tmp_.Join("claude-called"));
  tmp_.Write("home/.claude.json", json{{"projects", {{dir, {{"mcpServers", {{"quenlor", entry}}}}}}}}.dump());
  ASSERT_TRUE(Setup(dir));
  EXPECT_FALSE(fs::exists(tmp_.Join("claude-called")));

  // A failing Claude program does not fail the set-up.
  tmp_.Write("home/.claude.json", "{}");
  tmp_.Write("bin/claude", "#!/bin/sh\necho nope; exit 3\n");
  ASSERT_TRUE(Setup(dir));
  ASSERT_TRUE(records_->Has(base::Level::Debug, "claude mcp add-json failed"));
  EXPECT_EQ(records_->Attrs("claude mcp add-json failed")[0]["out"], "nope");
}

TEST_F(ProjectAgentsTest, ExcludeFileGetsOnlyWhatItLacks) {
  const std::string dir = Project("app");
  tmp_.Write("app/.git/info/exclude", "# git's own\n  /CLAUDE.local.md  \n/.mcp.json");
  ASSERT_TRUE(Setup(dir));
  const std::string once = Exclude(dir);
  EXPECT_TRUE(base::HasPrefix(once, "# git's own\n  /CLAUDE.local.md  \n/.mcp.json\n" +
                                        std::string(pa::kExcludeHeader) + "\n/.quenlor/agents/\n"
                                        "/.claude/settings.local.json\n/.codex/config.toml\n/.codex/hooks.json\n"))
      << once;

  // A pattern the user removed comes back, without a second header.
  std::string text = once;
  text.erase(text.find("/.quenlor/agents/\n"), std::string("/.quenlor/agents/\n").size());
  tmp_.Write("app/.git/info/exclude", text);
  ASSERT_TRUE(Setup(dir));
  const std::string twice = Exclude(dir);
  EXPECT_EQ(twice, text + "/.quenlor/agents/\n");

  struct stat a, b;
  ::stat((dir + "/.git/info/exclude").c_str(), &a);
  ASSERT_TRUE(Setup(dir));
  ::stat((dir + "/.git/info/exclude").c_str(), &b);
  EXPECT_EQ(a.st_mtim.tv_nsec, b.st_mtim.tv_nsec);
  EXPECT_EQ(a.st_ino, b.st_ino);
}

TEST_F(ProjectAgentsTest, CodexFilesAreRewrittenOnlyWhenTheyAreOurs) {
  const std::string dir = Project("app");
  ASSERT_TRUE(Setup(dir));
  // A hooks file of ours that the user edited is ours still, and rewritten whole.
  const std::string ours_hooks = Read(dir + "/.codex/hooks.json");
  tmp_.Write("app/.codex/hooks.json", ours_hooks.substr(0, ours_hooks.size() - 2) + ",\n  \"x\": 1\n}\n");
  ASSERT_TRUE(Setup(dir));
  EXPECT_EQ(Read(dir + "/.codex/hooks.json"), ours_hooks);

  // The mark past the first 600 bytes does not count.
  const std::string late = "{\"pad\": \"" + std::string(700, 'x') + "\", \"description\": \"Added by Quenlor\"}\n";
  tmp_.Write("app/.codex/hooks.json", late);
  const std::string config = Read(dir + "/.codex/config.toml");
  tmp_.Write("app/.codex/config.toml", config + "# changed\n");
  ASSERT_TRUE(Setup(dir));
  EXPECT_EQ(Read(dir + "/.codex/hooks.json"), late);
  EXPECT_EQ(Read(dir + "/.codex/config.toml"), config + "# changed\n");

  // Both marked but tracked by git: refused.
  const std::string tracked = Project("tracked");
  ASSERT_TRUE(Setup(tracked));
  Git(tracked, {"add", "-f", ".codex/config.toml", ".codex/hooks.json"});
  Git(tracked, {"commit", "-q", "-m", "codex"});
  tmp_.Write("tracked/.codex/config.toml", Read(tracked + "/.codex/config.toml") + "# mine now\n");
  ASSERT_TRUE(Setup(tracked));
  EXPECT_TRUE(base::HasSuffix(Read(tracked + "/.codex/config.toml"), "# mine now\n"));
  EXPECT_TRUE(records_->Has(base::Level::Debug, "codex project setup skipped"));
}

TEST(CodexConfig, AnyGuideStaysOneTOMLString) {
  const std::string guide = "Say \"hi\" \\ to C:\\path\n<b>&</b>\ttab\x7f \x01 end\n";
  const std::map<std::string, std::string> env = {{"QUENLOR_B", "b\"<>"}, {"QUENLOR_A", "a\\b"}};
  const std::string text = pa::CodexConfig(guide, env, "/usr/bin/node", {"/x/desk-mcp.mjs", "--project"});
  toml::table t;
  try {
    t = toml::parse(text);
  } catch (const toml::parse_error& e) {
    FAIL() << e.what() << "\n" << text;
  }
  EXPECT_EQ(t["developer_instructions"].value_or(std::string()), guide);
  EXPECT_EQ(t["shell_environment_policy"]["set"]["QUENLOR_B"].value_or(std::string()), "b\"<>");
  EXPECT_EQ(t["mcp_servers"]["quenlor"]["env"]["QUENLOR_A"].value_or(std::string()), "a\\b");
  EXPECT_EQ(t["mcp_servers"]["quenlor"]["args"][1].value_or(std::string()), "--project");
  EXPECT_EQ(t["mcp_servers"]["quenlor"]["tool_timeout_sec"].value_or(0), 600);
}

TEST(CodexConfig, EveryEnvironmentKeyReadsBackAsItself) {
  const std::map<std::string, std::string> env = {
      {"A.B", "dotted"}, {"has space", "spaced"}, {"", "empty"}, {"q\"uote", "quoted"}, {"PLAIN_1-x", "bare"}};
  const std::string text = pa::CodexConfig("guide", env, "/usr/bin/node", {});
  toml::table t;
  try {
    t = toml::parse(text);
  } catch (const toml::parse_error& e) {
    FAIL() << e.what() << "\n" << text;
  }
  const toml::table* set = t["shell_environment_policy"]["set"].as_table();
  ASSERT_NE(set, nullptr) << text;
  EXPECT_EQ(set->size(), env.size()) << text;
  for (const auto& [k, v] : env) {
    SCOPED_TRACE(k);
    EXPECT_EQ((*set)[k].value_or(std::string()), v) << text;
  }
  EXPECT_NE(text.find("PLAIN_1-x = "), std::string::npos) << "a bare key stays bare";
}

TEST_F(ProjectAgentsTest, WithoutTheBridgeNothingIsWritten) {
  const std::string dir = Project("app");
  ScopedEnv none("QUENLOR_CLAUDE_BRIDGE", nullptr);
  const auto before = Stamps(dir);
  auto st = Setup(dir);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Quenlor's chat files aren't on this computer");
  EXPECT_EQ(Stamps(dir), before);
}

TEST_F(ProjectAgentsTest, TheSweepSetsUpTheRepositoriesDirectlyUnderTheRoot) {
  const std::string main = Project("root/main");
  Git(main, {"worktree", "add", "-q", tmp_.Join("root/linked"), "-b", "side"});
  Project("root/.hidden");
  Project("root/deeper/nested");
  tmp_.Write("root/plain/file.txt", "x");
  tmp_.Write("root/afile", "x");
  ProjectAgents(tmp_.Join("config/agent.sock"), guides_, base::Logger(records_)).SetupUnder(tmp_.Join("root"));

  EXPECT_TRUE(framework::ProjectHasAgentGuide(main));
  EXPECT_TRUE(framework::ProjectHasAgentGuide(tmp_.Join("root/linked")));
  EXPECT_FALSE(fs::exists(tmp_.Join("root/.hidden/.quenlor")));
  EXPECT_FALSE(fs::exists(tmp_.Join("root/deeper/nested/.quenlor")));
  EXPECT_FALSE(fs::exists(tmp_.Join("root/plain/.quenlor")));
  // The linked worktree shares the main repository's exclude file.
  EXPECT_EQ(Git(tmp_.Join("root/linked"), {"status", "--porcelain", "--untracked-files=all"}), "");
}

TEST(UpsertMarkedBlock, UnusualMarkersKeepTheUsersTextAndSettle) {
  const std::string b(pa::kBeginMarker), e(pa::kEndMarker), block = Block();
  struct Case {
    const char* name;
    std::string before, after;
  };
  const Case cases[] = {
      {"missing file", "", block},
      {"ends with a line feed", "mine\n", "mine\n\n" + block},
      {"block without a line feed after", "a\n" + b + "\nx\n" + e, "a\n" + block},
      {"only the begin line", "a\n" + b + "\n" + std::string(pa::kGuideImport) + "\nz\n", "a\n" + block + "z\n"},
      {"only the end line", "a\n" + e + "\nz\n", "a\n" + block + "z\n"},
      {"end before begin", e + "\nmid\n" + b + "\nx\n" + e + "\nz", e + "\nmid\n" + block + "z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const std::string file = t.Join("CLAUDE.local.md");
    if (!c.before.empty()) t.Write("CLAUDE.local.md", c.before);
    ASSERT_TRUE(pa::UpsertMarkedBlock(file, pa::kGuideImport));
    EXPECT_EQ(Read(file), c.after);
    ASSERT_TRUE(pa::UpsertMarkedBlock(file, pa::kGuideImport));
    EXPECT_EQ(Read(file), c.after);
  }
}

TEST(WriteIfChanged, WritesThroughATemporaryFileOnlyWhenTheBytesDiffer) {
  TempDir t;
  const std::string file = t.Join("a/b/c.json");
  auto w = pa::WriteIfChanged(file, "one", 0600);
  ASSERT_TRUE(w && *w);
  struct stat st;
  ::stat(file.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  w = pa::WriteIfChanged(file, "one", 0644);
  ASSERT_TRUE(w);
  EXPECT_FALSE(*w);
  // A leftover temporary file of another mode does not carry its mode over.
  t.Write("a/b/c.json.quenlor-tmp", "junk");
  ::chmod(t.Join("a/b/c.json.quenlor-tmp").c_str(), 0666);
  w = pa::WriteIfChanged(file, "two", 0644);
  ASSERT_TRUE(w && *w);
  ::stat(file.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(Read(file), "two");
  EXPECT_FALSE(fs::exists(file + ".quenlor-tmp"));
  // A rename onto a folder fails and leaves no temporary file.
  fs::create_directories(t.Join("dir/inner"));
  EXPECT_FALSE(pa::WriteIfChanged(t.Join("dir"), "x", 0644));
  EXPECT_FALSE(fs::exists(t.Join("dir.quenlor-tmp")));
}

}  // namespace
}  // namespace quenlor::chats
