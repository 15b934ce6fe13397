#include "desktop/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <toml++/toml.h>

#include <optional>

#include "pkg/base/file.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::config {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

struct FileId {
  ino_t ino = 0;
  mode_t mode = 0;
};
FileId Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_mode & 07777};
}

std::string Text(const std::string& path) {
  auto t = base::ReadFile(path);
  return t ? *t : "<missing>";
}

TEST(ConfigDir, EnvironmentThenUserFolder) {
  TempDir xdg;
  ScopedEnv home("XDG_CONFIG_HOME", xdg.path());
  struct Case {
    const char* env;  // nullptr: unset
    std::string want;
  };
  const Case cases[] = {
      {nullptr, xdg.Join("quenlor")},
      {"", xdg.Join("quenlor")},
      {"/some/where", "/some/where"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    ScopedEnv env("QUENLOR_CONFIG_DIR", c.env);
    EXPECT_EQ(ConfigDir(), c.want);
    EXPECT_EQ(ConfigPath(), c.want + "/config.toml");
  }
}

TEST(Config, MissingFileAnswersDefaultsAndTheFirstEditCreatesAPrivateFile) {
  TempDir dir;
  std::string folder = dir.Join("a/b/quenlor");
  ScopedEnv env("QUENLOR_CONFIG_DIR", folder);
  EXPECT_FALSE(IsPaired());
  EXPECT_EQ(ConfigApiUrl(), kDefaultApiUrl);
  EXPECT_EQ(ConfigDeviceId(), "");
  EXPECT_EQ(ConfigDeviceToken(), "");
  EXPECT_TRUE(ReadConfig().empty());

  ASSERT_TRUE(EnsureConfigApiUrl());
  EXPECT_EQ(Text(ConfigPath()), std::string("api_url = '") + kDefaultApiUrl + "'\n");
  EXPECT_EQ(Stat(ConfigPath()).mode, 0600u);
  EXPECT_EQ(Stat(folder).mode, 0700u);
}

TEST(Config, ApiUrlAndTokenKinds) {
  TempDir dir;
  ScopedEnv env("QUENLOR_CONFIG_DIR", dir.path());
  struct Case {
    std::string file;
    std::string api_url;
    bool rewritten;  // by EnsureConfigApiUrl
    std::string token;
    bool paired;
  };
  const std::string def = kDefaultApiUrl;
  const Case cases[] = {
      {"", def, true, "", false},
      {"api_url = \"\"\ndevice_token = \"\"\n", def, true, "", false},
      {"api_url = 5\ndevice_token = 7\n", def, true, "", false},
      {"api_url = \"https://example.test\"\ndevice_token = \"tok\"\n", "https://example.test", false, "tok", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string path = dir.Write("config.toml", c.file);
    EXPECT_EQ(ConfigApiUrl(), c.api_url);
    EXPECT_EQ(ConfigDeviceToken(), c.token);
    EXPECT_EQ(IsPaired(), c.paired);
    FileId before = Stat(path);
    ASSERT_TRUE(EnsureConfigApiUrl());
    EXPECT_EQ(Stat(path).ino != before.ino, c.rewritten);
    auto url = ReadConfig()["api_url"].value<std::string>();
    ASSERT_TRUE(url);
    EXPECT_EQ(*url, c.api_url);
  }
}

TEST(Config, AnEditKeepsEveryValueInSortedOrderWithoutComments) {
  TempDir dir;
  ScopedEnv env("QUENLOR_CONFIG_DIR", dir.path());
  std::string path = dir.Write("config.toml",
                               "# the agent's settings\n"
                               "zeta = 1.5\n"
                               "log_level = \"info\" # trailing\n"
                               "[[emulators]]\n"
                               "name = \"pixel\"\n"
                               "stream_port = 5555\n"
                               "[[emulators]]\n"
                               "name = \"tablet\"\n"
                               "[forward]\n"
                               "allowed_ports = [3000, 8080]\n"
                               "[features]\n"
                               "terminal = false\n"
                               "publish = true\n"
                               "[unknown.deep]\n"
                               "when = 1979-05-27T07:32:00Z\n");
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(EditConfig([](toml::table& t) {
    t.insert_or_assign("device_id", "d1");
    return true;
  }));
  EXPECT_EQ(Text(path),
            "device_id = 'd1'\n"
            "log_level = 'info'\n"
            "zeta = 1.5\n"
            "\n"
            "[features]\n"
            "publish = true\n"
            "terminal = false\n"
            "\n"
            "[forward]\n"
            "allowed_ports = [ 3000, 8080 ]\n"
            "\n"
            "[unknown.deep]\n"
            "when = 1979-05-27T07:32:00Z\n"
            "\n"
            "[[emulators]]\n"
            "name = 'pixel'\n"
            "stream_port = 5555\n"
            "\n"
            "[[emulators]]\n"
            "name = 'tablet'\n");
  EXPECT_EQ(Stat(path).mode, 0644u) << "an existing file keeps its mode";
}

TEST(Config, AFileThatCannotBeReadIsNeverReplaced) {
  TempDir dir;
  ScopedEnv env("QUENLOR_CONFIG_DIR", dir.path());
  const std::string cases[] = {
      "device_token = \"tok\"\napi_url = \n",       // not TOML
      std::string("device_token = \"tok\xff\"\n"),  // not UTF-8
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    std::string path = dir.Write("config.toml", text);
    EXPECT_TRUE(ReadConfig().empty());
    EXPECT_FALSE(IsPaired());
    auto st = EnsureConfigApiUrl();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().rfind("config.toml can't be read: ", 0), 0u) << st.error().message();
    EXPECT_EQ(Text(path), text);
  }
  // A folder in place of the file cannot be read either.
  TempDir other;
  ScopedEnv env2("QUENLOR_CONFIG_DIR", other.path());
  ASSERT_TRUE(base::MkdirAll(other.Join("config.toml")));
  EXPECT_FALSE(EditConfig([](toml::table&) { return true; }));
}

TEST(Config, FilesRoot) {
  struct Case {
    const char* what;
    const char* config;  // nullptr: no config.toml
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"a table", "[files]\nroot = '/srv/a'\n", "/srv/a"},
      {"a dotted key", "files.root = \"/srv/b\"\n", "/srv/b"},
      {"empty", "[files]\nroot = ''\n", ""},
      {"not a string", "[files]\nroot = 5\n", std::nullopt},
      {"files is no table", "files = '/srv/c'\n", std::nullopt},
      {"at the top", "root = '/srv/d'\n", std::nullopt},
      {"not TOML", "[files]\nroot = /srv/e\n", std::nullopt},
      {"not UTF-8", "[files]\nroot = '/srv/\xff'\n", std::nullopt},
      {"no file", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (c.config) dir.Write("config.toml", c.config);
    EXPECT_EQ(FilesRoot(dir.path()), c.want) << c.what;
  }
}

TEST(Config, AFifoOrAFolderInPlaceOfTheFileIsNotWaitedOn) {
  // Opening a FIFO with no writer for reading would block for good.
  TempDir fifo, folder;
  ASSERT_EQ(::mkfifo(fifo.Join("config.toml").c_str(), 0600), 0);
  ASSERT_TRUE(base::MkdirAll(folder.Join("config.toml")));
  for (const TempDir* dir : {&fifo, &folder}) {
    EXPECT_EQ(FilesRoot(dir->path()), std::nullopt) << dir->path();
    ScopedEnv env("QUENLOR_CONFIG_DIR", dir->path());
    EXPECT_TRUE(ReadConfig().empty());
    auto st = EnsureConfigApiUrl();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().rfind("config.toml can't be read: ", 0), 0u) << st.error().message();
  }
}

TEST(Config, WriteFailureComesBackAsText) {
  TempDir dir;
  std::string blocker = dir.Write("file", "x");
  ScopedEnv env("QUENLOR_CONFIG_DIR", blocker + "/quenlor");
  auto st = WriteConfig(toml::table{{"a", 1}});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("not a directory"), std::string::npos) << st.error().message();
}

}  // namespace
}  // namespace quenlor::desktop::config
