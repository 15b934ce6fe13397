#include "agent/internal/core/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <toml++/toml.h>

#include <filesystem>
#include <thread>

#include "pkg/base/file.h"
#include "testsupport/tempdir.h"

namespace quenlor::core {
namespace {

using testsupport::TempDir;

TEST(Config, EmptyFileGivesDefaults) {
  TempDir dir;
  setenv("HOME", dir.path().c_str(), 1);
  for (bool exists : {false, true}) {
    std::string path = dir.Join("config.toml");
    if (exists) dir.Write("config.toml", "");
    auto c = Load(path);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->APIURL, DefaultAPIURL);
    EXPECT_EQ(c->ScrollbackBytes, kDefaultScrollbackBytes);
    EXPECT_EQ(c->Files.Root, dir.path());
    EXPECT_TRUE(c->Features.Terminal && c->Features.Files && c->Features.Forward && c->Features.Emulator &&
                c->Features.Devices && c->Features.Git && c->Features.Exec && c->Features.Publish &&
                c->Features.Integrations);
    EXPECT_EQ(c->Dir(), dir.path());
    EXPECT_EQ(c->IdentityPath(), dir.Join("identity.key"));
    EXPECT_EQ(c->SocketPath(), dir.Join("agent.sock"));
  }
}

TEST(Config, ReadsEveryField) {
  TempDir dir;
  std::string path = dir.Write("config.toml", R"(
api_url = "http://127.0.0.1:9"
device_id = "dev1"
device_token = "tok"
log_level = "warn"
scrollback_bytes = -5
keep_awake = "working"
auto_update = false

[features]
git = false

[files]
root = "/srv/projects"
previous_roots = ["/old"]
linked = [{ path = "/apps/a", name = "A", moved = true }]

[forward]
allowed_ports = [3000, 8081]

[[emulators]]
name = "pixel"
platform = "android"
stream_port = 5555
stream_kind = "h264"
start = "emu start"
stop = "emu stop"
)");
  auto c = Load(path);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->APIURL, "http://127.0.0.1:9");
  EXPECT_EQ(c->DeviceToken, "tok");
  EXPECT_EQ(c->ScrollbackBytes, kDefaultScrollbackBytes);
  EXPECT_FALSE(c->Features.Git);
  EXPECT_TRUE(c->Features.Files && c->Features.Terminal && c->Features.Integrations);
  EXPECT_EQ(c->Files.Root, "/srv/projects");
  ASSERT_EQ(c->Files.Linked.size(), 1u);
  EXPECT_TRUE(c->Files.Linked[0].Moved);
  EXPECT_EQ(c->Forward.AllowedPorts, (std::vector<int64_t>{3000, 8081}));
  ASSERT_EQ(c->Emulators.size(), 1u);
  EXPECT_EQ(c->Emulators[0].StreamPort, 5555);
  EXPECT_EQ(c->KeepAwake, "working");
  ASSERT_TRUE(c->AutoUpdate.has_value());
  EXPECT_FALSE(*c->AutoUpdate);
}

TEST(Config, BadFilesAreReportedAndLeftAlone) {
  TempDir dir;
  struct Case {
    const char* text;
    const char* want;  // part of the message after "load config <path>: "
  } cases[] = {
      {"api_url = \"x\"\nbroken line\n", "line 2"},
      {"scrollback_bytes = \"big\"\n", "scrollback_bytes: expected an integer, got a string"},
      {"features = 3\n", "features: expected a table"},
      {"[features]\ngit = \"no\"\n", "git: expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string path = dir.Write("config.toml", c.text);
    auto cfg = Load(path);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message().rfind("load config " + path + ": ", 0), 0u) << cfg.error().message();
    EXPECT_NE(cfg.error().message().find(c.want), std::string::npos) << cfg.error().message();
  }
  // A record saved over a file that has become unparsable leaves it untouched.
  std::string path = dir.Write("config.toml", "");
  auto cfg = Load(path);
  ASSERT_TRUE(cfg);
  dir.Write("config.toml", "oops = [\n");
  cfg->DeviceToken = "t";
  EXPECT_FALSE(cfg->Save());
  EXPECT_EQ(*base::ReadFile(path), "oops = [\n");
}

TEST(Config, SaveKeepsUnknownKeysAndOmitsUnset) {
  TempDir dir;
  std::string path = dir.Write("config.toml", R"(
desktop_only = "kept"
[features]
git = false
future_switch = true
[files]
root = "/p"
extra = 1
[newer_table]
x = [1, 2]
)");
  auto c = Load(path);
  ASSERT_TRUE(c);
  c->DeviceID = "d";
  c->DeviceToken = "secret";
  ASSERT_TRUE(c->Save());

  auto t = toml::parse_file(path);
  EXPECT_EQ(t["desktop_only"].value_or(std::string()), "kept");
  EXPECT_TRUE(t["features"]["future_switch"].value_or(false));
  EXPECT_EQ(t["files"]["extra"].value_or(0), 1);
  EXPECT_EQ(t["newer_table"]["x"].as_array()->size(), 2u);
  EXPECT_FALSE(t.contains("keep_awake"));
  EXPECT_FALSE(t.contains("auto_update"));

  auto again = Load(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->DeviceToken, "secret");
  EXPECT_FALSE(again->Features.Git);
  EXPECT_FALSE(again->AutoUpdate.has_value());

  again->AutoUpdate = false;
  again->KeepAwake = "off";
  ASSERT_TRUE(again->Save());
  auto third = Load(path);
  ASSERT_TRUE(third && third->AutoUpdate.has_value());
  EXPECT_FALSE(*third->AutoUpdate);
  EXPECT_EQ(third->KeepAwake, "off");
  third->KeepAwake.clear();
  ASSERT_TRUE(third->Save());
  EXPECT_FALSE(toml::parse_file(path).contains("keep_awake"));
}

TEST(Config, SaveCreatesPrivateFolderAndFile) {
  TempDir dir;
  std::string path = dir.Join("a/b/config.toml");
  Config c;
  c.SetPath(path);
  c.APIURL = "http://x";
  ASSERT_TRUE(c.Save());
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.Join("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(base::FileExists(path + ".tmp"));
}

TEST(Config, ALinkedFileIsMadePrivateAndSavedWhereItLives) {
  TempDir dir;
  // The settings kept with the user's other dotfiles, linked into place.
  std::string target = dir.Write("dotfiles/quenlor.toml", "device_token = \"old\"\nmine = 1\n");
  ASSERT_EQ(chmod(target.c_str(), 0644), 0);
  std::string link = dir.Join("quenlor/config.toml");
  std::filesystem::create_directories(dir.Join("quenlor"));
  ASSERT_EQ(symlink("../dotfiles/quenlor.toml", link.c_str()), 0);

  auto c = Load(link);
  ASSERT_TRUE(c) << c.error().message();
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A sign-in stores the device binding through the link.
  c->DeviceToken = "new";
  ASSERT_TRUE(c->Save());
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(Load(target)->DeviceToken, "new");
  EXPECT_EQ(toml::parse_file(target)["mine"].value<int64_t>(), 1);
  EXPECT_FALSE(base::FileExists(target + ".tmp"));
  EXPECT_FALSE(base::FileExists(link + ".tmp"));
}

TEST(Config, ConcurrentWritersLoseNothing) {
  TempDir dir;
  std::string path = dir.Join("config.toml");
  // Each writer adds its own key through the generic rewrite; all must survive.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 10; ++j) {
        auto s = UpdateTable(path, [&](toml::table& t) {
          t.insert_or_assign("k" + std::to_string(i) + "_" + std::to_string(j), j);
          return base::Ok();
        });
        ASSERT_TRUE(s) << s.error().message();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(toml::parse_file(path).size(), 80u);
  EXPECT_FALSE(UpdateTable("", [](toml::table&) { return base::Ok(); }));
}

}  // namespace
}  // namespace quenlor::core
