#include "agent/internal/autosync/autosync.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <thread>

#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "testsupport/tempdir.h"

namespace quenlor::autosync {
namespace {
namespace fs = std::filesystem;

std::string Read(const std::string& path) {
  auto text = base::ReadFile(path);
  return text ? *text : "<" + text.error().message() + ">";
}

TEST(AutoSyncKey, OneKeyPerProject) {
  struct Case {
    std::string project, want;
  };
  const std::vector<Case> cases = {
      {"app", "/app"},
      {"/app/", "/app"},
      {"\\app", "/app"},
      {"", "/"},
      {"/", "/"},
      {"a//b/./c/", "/a/b/c"},
      {"a/../../..", "/"},
      {"../x", "/x"},
      {"a\\b\\..\\c", "/a/c"},
      {"C:\\Users\\me\\code\\app", "/C:/Users/me/code/app"},
      {"caf\xe9", "/caf\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project);
    EXPECT_EQ(key(c.project), c.want);
  }
}

TEST(AutoSync, SwitchesAreStoredByKeyAndListedSorted) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.path();
  EXPECT_FALSE(Enabled(dir, "app"));
  EXPECT_TRUE(EnabledProjects(dir).empty());

  ASSERT_TRUE(Set(dir, "C:\\Users\\me\\app", true));
  ASSERT_TRUE(Set(dir, "zeta", true));
  ASSERT_TRUE(Set(dir, "Beta/", true));
  ASSERT_TRUE(Set(dir, "zeta", true));  // twice on is one entry
  EXPECT_TRUE(Enabled(dir, "/C:/Users/me/app/"));
  EXPECT_TRUE(Enabled(dir, "\\zeta"));
  EXPECT_FALSE(Enabled(dir, "Zeta"));
  EXPECT_EQ(EnabledProjects(dir), (std::vector<std::string>{"/Beta", "/C:/Users/me/app", "/zeta"}));

  const std::string file = dir + "/auto-sync.json";
  EXPECT_EQ(Read(file), "{\n  \"on\": {\n    \"/Beta\": true,\n    \"/C:/Users/me/app\": true,\n    \"/zeta\": true\n  }\n}");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(file + ".tmp"));

  // Off removes the key; off for a project never on still writes the file.
  ASSERT_TRUE(Set(dir, "/Beta", false));
  EXPECT_FALSE(Enabled(dir, "Beta"));
  fs::remove(file);
  ASSERT_TRUE(Set(dir, "never", false));
  EXPECT_EQ(Read(file), "{\n  \"on\": {}\n}");
}

TEST(AutoSync, BadFilesReadAsEmptyAndAreReplaced) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.path(), file = dir + "/auto-sync.json";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> listed;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{ this is not json", {}},
      {"not an object", "[1, 2]", {}},
      {"no table", "{}", {}},
      {"a null table", "{\"on\": null}", {}},
      {"a table of another type", "{\"on\": [\"/a\"]}", {}},
      {"values that are not true", "{\"on\": {\"/a\": \"yes\", \"/b\": false, \"/c\": 1, \"/d\": true}}", {"/d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::WriteFileAtomic(file, c.text);
    EXPECT_FALSE(Enabled(dir, "a"));
    EXPECT_EQ(EnabledProjects(dir), c.listed);
    ASSERT_TRUE(Set(dir, "e", true));
    const std::string kept = c.listed.empty() ? "" : "    \"/d\": true,\n";
    EXPECT_EQ(Read(file), "{\n  \"on\": {\n" + kept + "    \"/e\": true\n  }\n}");
  }
}

TEST(AutoSync, EmptyFolderAndWriteFailures) {
  EXPECT_FALSE(Enabled("", "app"));
  EXPECT_TRUE(EnabledProjects("").empty());
  EXPECT_TRUE(SetStatus("", "app", Status{"clash", "/r", "pc", "PC", 1, 0}));
  EXPECT_TRUE(SetStatus("", "app", std::nullopt));
  auto refused = Set("", "app", true);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(fs::exists("auto-sync.json"));

  // A folder that is a file: the write fails and says so.
  testsupport::TempDir tmp;
  const std::string not_dir = tmp.Write("plain", "x");
  EXPECT_FALSE(Set(not_dir, "app", true));
  EXPECT_FALSE(SetStatus(not_dir, "app", Status{"clash", "/r", "pc", "PC", 1, 5}));
  EXPECT_FALSE(Enabled(not_dir, "app"));
  EXPECT_EQ(Read(not_dir), "x");
}

TEST(AutoSync, StatusRecordsAndClears) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.path(), file = StatusPath(dir);
  EXPECT_EQ(file, dir + "/autosync-status.json");

  // Clearing a project without a record writes nothing, not even the file.
  ASSERT_TRUE(SetStatus(dir, "app", std::nullopt));
  EXPECT_FALSE(fs::exists(file));

  ASSERT_TRUE(SetStatus(dir, "app", Status{"diverged", "/home/me/app", "desk", "Desk PC", 3, 1700000000}));
  EXPECT_EQ(Read(file),
            "{\n  \"projects\": {\n    \"/app\": {\n      \"outcome\": \"diverged\",\n      \"repo\": \"/home/me/app\",\n"
            "      \"from\": \"desk\",\n      \"from_name\": \"Desk PC\",\n      \"commits\": 3,\n"
            "      \"at\": 1700000000\n    }\n  }\n}");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Every key is written, also when empty; At 0 becomes the current time.
  const int64_t before = std::time(nullptr);
  ASSERT_TRUE(SetStatus(dir, "\\b\\", Status{"no-space", "", "", "", 0, 0}));
  const int64_t after = std::time(nullptr);
  auto j = nlohmann::json::parse(Read(file));
  const auto& b = j["projects"]["/b"];
  EXPECT_EQ(b.size(), 6u);
  EXPECT_EQ(b["outcome"], "no-space");
  EXPECT_EQ(b["from_name"], "");
  EXPECT_GE(b["at"].get<int64_t>(), before);
  EXPECT_LE(b["at"].get<int64_t>(), after);
  EXPECT_EQ(j["projects"]["/app"]["at"], 1700000000);

  // A newer record replaces the older one; clearing removes only its own.
  ASSERT_TRUE(SetStatus(dir, "/app/", Status{"clash", "/home/me/app", "cloud", "Online copy", 1, 1800000000}));
  j = nlohmann::json::parse(Read(file));
  EXPECT_EQ(j["projects"]["/app"]["outcome"], "clash");
  EXPECT_EQ(j["projects"]["/app"]["commits"], 1);
  ASSERT_TRUE(SetStatus(dir, "app", std::nullopt));
  j = nlohmann::json::parse(Read(file));
  EXPECT_FALSE(j["projects"].contains("/app"));
  EXPECT_TRUE(j["projects"].contains("/b"));

  // A broken status file reads as empty and the next record replaces it.
  base::WriteFileAtomic(file, "{\"projects\": {\"/x\": 7, \"/y\": {\"outcome\": 5, \"commits\": \"many\"}}");
  ASSERT_TRUE(SetStatus(dir, "z", Status{"clash", "/r", "f", "F", 2, 9}));
  j = nlohmann::json::parse(Read(file));
  EXPECT_EQ(j["projects"].size(), 1u);
  EXPECT_EQ(j["projects"]["/z"]["at"], 9);
}

TEST(AutoSync, ConcurrentSwitchesAreAllKept) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.path();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string project = std::string("p").append(std::to_string(t));
      for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(Set(dir, std::string(project).append("-").append(std::to_string(i)), true));
        EXPECT_TRUE(SetStatus(dir, project, Status{"clash", "/r", "f", "F", i, 1}));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(EnabledProjects(dir).size(), 80u);
  EXPECT_EQ(nlohmann::json::parse(Read(StatusPath(dir)))["projects"].size(), 8u);
}

}  // namespace
}  // namespace quenlor::autosync
