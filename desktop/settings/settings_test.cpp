#include "desktop/settings/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "desktop/dispatch/dispatch.h"
#include "pkg/base/file.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::settings {
namespace {

using nlohmann::json;
using testsupport::TempDir;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(AppSettingsFileTest, WritesTheExactFormOwnerOnlyAndCreatesTheFolder) {
  TempDir tmp;
  std::string dir = tmp.Join("a/b/quenlor");
  AppSettings s;
  s.theme = "dark \"night\" \\ é ✓ \u2028";
  s.download_proxy = "http://proxy:3128\n\t\x01";
  s.anthropic_api_key = "sk-ant";
  s.keep_awake = "always";
  s.awake_lid_closed = true;
  ASSERT_TRUE(SaveAppSettings(dir, s));
  auto text = base::ReadFile(base::JoinPath(dir, kAppSettingsFile));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\n"
            "  \"autoStartAgent\": true,\n"
            "  \"startMinimized\": false,\n"
            "  \"theme\": \"dark \\\"night\\\" \\\\ é ✓ \u2028\",\n"
            "  \"downloadProxy\": \"http://proxy:3128\\n\\t\\u0001\",\n"
            "  \"defaultModel\": \"\",\n"
            "  \"setupComplete\": false,\n"
            "  \"anthropicApiKey\": \"sk-ant\",\n"
            "  \"openaiApiKey\": \"\",\n"
            "  \"keepAwake\": \"always\",\n"
            "  \"awakeLidClosed\": true\n"
            "}");
  EXPECT_EQ(ModeOf(base::JoinPath(dir, kAppSettingsFile)), 0600u);
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_FALSE(base::FileExists(base::JoinPath(dir, "desktop-settings.json.tmp")));
  EXPECT_EQ(LoadAppSettings(dir), s);

  // A file that others could read is narrowed at the next save.
  chmod(base::JoinPath(dir, kAppSettingsFile).c_str(), 0644);
  EXPECT_EQ(LoadAppSettings(dir), s);
  ASSERT_TRUE(SaveAppSettings(dir, s));
  EXPECT_EQ(ModeOf(base::JoinPath(dir, kAppSettingsFile)), 0600u);
}

TEST(AppSettingsFileTest, LoadTakesWhatIsUsableAndRefusesTheRestWhole) {
  AppSettings defaults;
  AppSettings off = defaults;
  off.keep_awake = "off";
  AppSettings array_form = defaults;
  array_form.auto_start_agent = false;
  array_form.start_minimized = true;
  struct Case {
    const char* what;
    std::string text;
    AppSettings want;
  } cases[] = {
      {"one member", R"({"keepAwake": "off"})", off},
      {"white space after", "{\"keepAwake\": \"off\"}\r\n\t ", off},
      {"unknown members skipped", R"({"keepAwake":"off","KeepAwake":1,"extra":{"a":[null]}})", off},
      {"short array", "[false, true]", array_form},
      {"null member", R"({"keepAwake":"off","theme":null})", defaults},
      {"string for a flag", R"({"keepAwake":"off","autoStartAgent":"true"})", defaults},
      {"number for a text", R"({"keepAwake":"off","theme":1})", defaults},
      {"repeated member", R"({"keepAwake":"off","keepAwake":"off"})", defaults},
      {"second object", R"({"keepAwake":"off"} {})", defaults},
      {"trailing text", R"({"keepAwake":"off"}x)", defaults},
      {"array too long", "[true,false,\"s\",\"\",\"\",false,\"\",\"\",\"off\",false,1]", defaults},
      {"array element of the wrong type", "[true, \"x\"]", defaults},
      {"string", "\"x\"", defaults},
      {"null", "null", defaults},
      {"empty", "", defaults},
      {"not UTF-8 outside strings", "{\"keepAwake\":\"off\"}\xff", defaults},
      {"not UTF-8 in a string", "{\"keepAwake\":\"off\",\"theme\":\"\xc3\"}", defaults},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    tmp.Write(kAppSettingsFile, c.text);
    EXPECT_EQ(LoadAppSettings(tmp.path()), c.want);
    // Loading never touches the file.
    EXPECT_EQ(*base::ReadFile(tmp.Join(kAppSettingsFile)), c.text);
  }
  TempDir none;
  EXPECT_EQ(LoadAppSettings(none.Join("missing")), defaults);
}

class DesktopSettingsTest : public ::testing::Test {
 protected:
  DesktopSettingsTest()
      : dir_(tmp_.Join("config")),
        settings_({.config_dir = [this] { return dir_; }, .restart_agent = [this] { restarts_++; }}) {}

  TempDir tmp_;
  std::string dir_;
  int restarts_ = 0;
  DesktopSettings settings_;
};

TEST_F(DesktopSettingsTest, GetAnswersWithoutKeysAndCreatesNoFile) {
  EXPECT_EQ(settings_.Get().dump(),
            R"({"autoStartAgent":true,"startMinimized":false,"theme":"system","downloadProxy":"","defaultModel":"",)"
            R"("setupComplete":false,"anthropicApiKey":"","openaiApiKey":"","keepAwake":"working","awakeLidClosed":false})");
  EXPECT_FALSE(base::FileExists(dir_));
  ASSERT_TRUE(settings_.SetProviderKey("anthropic", "sk-secret"));
  ASSERT_TRUE(settings_.SetProviderKey("openai", "sk-other"));
  EXPECT_EQ(settings_.Get()["anthropicApiKey"], "");
  EXPECT_EQ(settings_.Get()["openaiApiKey"], "");
  EXPECT_EQ(settings_.Load().anthropic_api_key, "sk-secret");
}

TEST_F(DesktopSettingsTest, ProviderKeysAreTrimmedCheckedAndRestartTheAgent) {
  struct Case {
    std::string provider;
    std::string key;
    std::string error;  // empty: stored
    std::string stored_anthropic;
    bool anthropic_status;
  } cases[] = {
      {"anthropic", " \t sk-ant-1\u3000\u00a0\n", "", "sk-ant-1", true},
      {"Anthropic", "sk-other", "unknown provider: Anthropic", "sk-ant-1", true},
      {"anthropic ", "sk-other", "unknown provider: anthropic ", "sk-ant-1", true},
      {"anthropic", "   \u2003", "", "", false},
  };
  int want_restarts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + "|" + c.key);
    auto st = settings_.SetProviderKey(c.provider, c.key);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      ++want_restarts;
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
    EXPECT_EQ(restarts_, want_restarts);
    EXPECT_EQ(settings_.Load().anthropic_api_key, c.stored_anthropic);
    EXPECT_EQ(settings_.KeyStatus().dump(),
              std::string(R"({"anthropic":)") + (c.anthropic_status ? "true" : "false") + R"(,"openai":false})");
  }
  // A failed save fails the command and leaves the agent alone.
  TempDir blocked;
  std::string file = blocked.Write("not-a-folder", "x");
  DesktopSettings broken({.config_dir = [&] { return file; }, .restart_agent = [this] { restarts_++; }});
  auto st = broken.SetProviderKey("openai", "sk");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("not a directory"), std::string::npos) << st.error().message();
  EXPECT_EQ(restarts_, want_restarts);
}

TEST_F(DesktopSettingsTest, SetThroughTheDispatcherKeepsKeysAndRefusesWrongTypes) {
  dispatch::Runtime rt({.workers = 1, .name = "settings-test"});
  dispatch::Dispatcher d({.post = rt.Poster(), .restart_app = nullptr, .open_channel = nullptr});
  d.Sync("app_settings_set", [this](AppSettings s) { return settings_.Set(std::move(s)); },
         dispatch::Custom<AppSettings>{"settings", AppSettingsFromJSON});
  auto call = [&](json body) {
    base::Result<dispatch::Json> answer = dispatch::Json();
    EXPECT_TRUE(d.Invoke({.name = "app_settings_set", .body = std::move(body), .headers = {}, .window = "main",
                          .responder = dispatch::CommandResponder([&](auto a) { answer = std::move(a); })}));
    return answer;
  };
  ASSERT_TRUE(settings_.SetProviderKey("anthropic", "sk-a"));
  ASSERT_TRUE(settings_.SetProviderKey("openai", "sk-o"));
  ASSERT_TRUE(settings_.Update([](AppSettings& s) { s.theme = "dark"; }));

  // {} stores the defaults everywhere but keeps both keys.
  ASSERT_TRUE(call(json{{"settings", json::object()}}).has_value());
  AppSettings want;
  want.anthropic_api_key = "sk-a";
  want.openai_api_key = "sk-o";
  EXPECT_EQ(settings_.Load(), want);

  ASSERT_TRUE(call(json{{"settings", {{"openaiApiKey", "sk-new"}, {"theme", "light"}, {"x", 1}}}}).has_value());
  want.openai_api_key = "sk-new";
  want.theme = "light";
  EXPECT_EQ(settings_.Load(), want);
  ASSERT_TRUE(call(json{{"settings", json::array({false})}}).has_value());
  want.auto_start_agent = false;
  want.theme = "system";
  EXPECT_EQ(settings_.Load(), want);

  struct Case {
    json body;
    std::string error;
  } cases[] = {
      {json::object(),
       "invalid args `settings` for command `app_settings_set`: command app_settings_set missing required key settings"},
      {json{{"settings", nullptr}},
       "invalid args `settings` for command `app_settings_set`: invalid type: null, expected struct AppSettings"},
      {json{{"settings", "x"}},
       "invalid args `settings` for command `app_settings_set`: invalid type: string \"x\", expected struct AppSettings"},
      {json{{"settings", {{"theme", nullptr}}}},
       "invalid args `settings` for command `app_settings_set`: invalid type: null, expected a string"},
      {json{{"settings", {{"startMinimized", 1}}}},
       "invalid args `settings` for command `app_settings_set`: invalid type: integer `1`, expected a boolean"},
      {json{{"settings", json::array({true, false, "s", "", "", false, "", "", "", false, true})}},
       "invalid args `settings` for command `app_settings_set`: invalid length 11, expected struct AppSettings with 10 "
       "elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto answer = call(c.body);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message(), c.error);
    EXPECT_EQ(settings_.Load(), want);
  }
  EXPECT_EQ(restarts_, 2);
}

TEST_F(DesktopSettingsTest, ConcurrentEditsNeverLoseEachOther) {
  constexpr int kThreads = 6, kEdits = 15;
  std::vector<std::thread> threads;
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.wait();
      for (int i = 0; i < kEdits; ++i) {
        if (t % 2 == 0) {
          EXPECT_TRUE(settings_.Update([&](AppSettings& s) { s.theme += std::to_string(t); }));
        } else {
          EXPECT_TRUE(settings_.SetProviderKey("openai", settings_.Load().openai_api_key + "k"));
        }
      }
    });
  }
  go.set_value();
  for (auto& th : threads) th.join();
  AppSettings s = settings_.Load();
  EXPECT_EQ(s.theme.size(), std::string("system").size() + (kThreads / 2) * kEdits);
  // The key edits read outside the lock, so they may overlap; the themes never do.
  EXPECT_FALSE(s.openai_api_key.empty());
}

TEST_F(DesktopSettingsTest, ThreadsEditingDifferentFieldsAtOnceLoseNoChange) {
  // Each thread owns one field and writes its own values to it; the last of
  // each must be in the file at the end, whatever the interleaving.
  struct Owner {
    const char* name;
    std::function<base::Status(int round)> edit;
    std::function<std::string(const AppSettings&)> value;
  };
  auto set = [this](std::string AppSettings::*f, std::string tag) {
    return [this, f, tag](int i) { return settings_.Update([&](AppSettings& s) { s.*f = tag + std::to_string(i); }); };
  };
  auto get = [](std::string AppSettings::*f) { return [f](const AppSettings& s) { return s.*f; }; };
  std::vector<Owner> owners = {
      {"theme", set(&AppSettings::theme, "theme-"), get(&AppSettings::theme)},
      {"downloadProxy", set(&AppSettings::download_proxy, "proxy-"), get(&AppSettings::download_proxy)},
      {"defaultModel", set(&AppSettings::default_model, "model-"), get(&AppSettings::default_model)},
      {"keepAwake", set(&AppSettings::keep_awake, "awake-"), get(&AppSettings::keep_awake)},
      {"anthropicApiKey", [this](int i) { return settings_.SetProviderKey("anthropic", "sk-a" + std::to_string(i)); },
       get(&AppSettings::anthropic_api_key)},
      {"openaiApiKey", [this](int i) { return settings_.SetProviderKey("openai", "sk-o" + std::to_string(i)); },
       get(&AppSettings::openai_api_key)},
  };
  constexpr int kRounds = 30;
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  std::vector<std::thread> threads;
  for (const auto& o : owners) {
    threads.emplace_back([&o, start] {
      start.wait();
      for (int i = 1; i <= kRounds; ++i) {
        auto st = o.edit(i);
        EXPECT_TRUE(st) << o.name << ": " << st.error().message();
      }
    });
  }
  go.set_value();
  for (auto& t : threads) t.join();
  const AppSettings s = settings_.Load();
  const char* last[] = {"theme-30", "proxy-30", "model-30", "awake-30", "sk-a30", "sk-o30"};
  for (size_t i = 0; i < owners.size(); ++i) EXPECT_EQ(owners[i].value(s), last[i]) << owners[i].name;
  EXPECT_EQ(*base::ReadNames(dir_), std::vector<std::string>{kAppSettingsFile}) << "a temporary file was left";
}

}  // namespace
}  // namespace quenlor::desktop::settings
