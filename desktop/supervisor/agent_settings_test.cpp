#include "desktop/supervisor/agent_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <toml++/toml.h>

#include "desktop/config/config.h"
#include "desktop/supervisor/test_util.h"
#include "pkg/base/json.h"

namespace quenlor::desktop::supervisor {
namespace {

using Strings = std::vector<std::string>;

std::string Get() { return base::EncodeJSON(SettingsAgentGet()); }

ino_t Inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(AgentSettings, ReadFromTheFile) {
  Folders f;
  const std::string def = config::kDefaultApiUrl;
  struct Case {
    std::string file, want;
  };
  const Case cases[] = {
      {"", "{\"apiUrl\":\"" + def +
               "\",\"deviceId\":\"\",\"paired\":false,\"filesRoot\":\"\",\"scrollbackBytes\":0,"
               "\"forwardAllowedPorts\":[],\"logLevel\":\"debug\",\"features\":{\"terminal\":true,\"files\":true,"
               "\"forward\":true,\"emulator\":true,\"devices\":true,\"git\":true}}"},
      {"api_url = 'https://x.test'\ndevice_id = 'd1'\ndevice_token = 'SECRET'\nscrollback_bytes = -4\n"
       "log_level = 'warn'\n[files]\nroot = ''\n[forward]\nallowed_ports = [1, 'two', 3]\n"
       "[features]\nterminal = 'no'\ngit = false\n",
       "{\"apiUrl\":\"https://x.test\",\"deviceId\":\"d1\",\"paired\":true,\"filesRoot\":\"\",\"scrollbackBytes\":-4,"
       "\"forwardAllowedPorts\":[1,3],\"logLevel\":\"warn\",\"features\":{\"terminal\":true,\"files\":true,"
       "\"forward\":true,\"emulator\":true,\"devices\":true,\"git\":false}}"},
      {"features = 5\nfiles = 'x'\nforward = 1\nscrollback_bytes = 1.5\n",
       "{\"apiUrl\":\"" + def +
           "\",\"deviceId\":\"\",\"paired\":false,\"filesRoot\":\"\",\"scrollbackBytes\":0,"
           "\"forwardAllowedPorts\":[],\"logLevel\":\"debug\",\"features\":{\"terminal\":true,\"files\":true,"
           "\"forward\":true,\"emulator\":true,\"devices\":true,\"git\":true}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    f.dir.Write("cfg/config.toml", c.file);
    EXPECT_EQ(Get(), c.want);
  }
}

/// A supervisor over an agent that runs until it is killed; restarts are
/// recorded, not run.
struct Running : Folders {
  Running() : Folders(/*run_delayed=*/false) {
    dir.Write("cfg/fake-plan",
              "echo 'msg=\"quenlor agent starting\"' >&2\necho_input\n");
    Deps d = MakeDeps(QUENLOR_FAKE_AGENT);
    d.delete_minter = [this] { ++minter_deleted; };
    sup = std::make_unique<Supervisor>(d);
  }
  void StartAndWait() {
    sup->Start();
    ASSERT_TRUE(events.Wait([&] {
      Strings st = events.Statuses();
      return !st.empty() && st.back() == "running";
    }));
  }
  std::string Config() {
    auto t = base::ReadFile(Cfg("config.toml"));
    return t ? *t : "<missing>";
  }
  std::atomic<int> minter_deleted{0};
  std::unique_ptr<Supervisor> sup;
};

TEST(AgentSettings, ChangesRewriteTheFileKeepOtherKeysAndRestartTheAgent) {
  const std::string keep = "[[emulators]]\nname = 'pixel'\n";
  struct Case {
    const char* name;
    std::string file;
    std::function<base::Status(Supervisor&)> change;
    std::string want;  // the file afterwards, before the emulators it keeps
  };
  const Case cases[] = {
      {"level verbose", "log_level = 'info'\n", [](Supervisor& s) { return SettingsSetLogLevel(s, "verbose"); },
       "log_level = 'info'\n"},
      {"level Info", "log_level = 'info'\n", [](Supervisor& s) { return SettingsSetLogLevel(s, "Info"); },
       "log_level = 'info'\n"},
      {"level error", "", [](Supervisor& s) { return SettingsSetLogLevel(s, "error"); }, "log_level = 'error'\n"},
      {"feature on a plain features", "features = 5\n",
       [](Supervisor& s) { return SettingsSetFeature(s, "git", false); }, "\n[features]\ngit = false\n"},
      {"unknown feature", "[features]\nexec = false\n",
       [](Supervisor& s) { return SettingsSetFeature(s, "exec", true); }, "\n[features]\nexec = false\n"},
      {"scrollback 0", "scrollback_bytes = 5\n", [](Supervisor& s) { return SettingsSetScrollback(s, 0); }, ""},
      {"scrollback -1", "scrollback_bytes = 5\n", [](Supervisor& s) { return SettingsSetScrollback(s, -1); }, ""},
      {"scrollback 4096", "", [](Supervisor& s) { return SettingsSetScrollback(s, 4096); },
       "scrollback_bytes = 4096\n"},
      {"ports empty", "[forward]\nallowed_ports = [1]\n",
       [](Supervisor& s) { return SettingsSetForwardPorts(s, {}); }, "\n[forward]\n"},
      {"ports odd", "", [](Supervisor& s) { return SettingsSetForwardPorts(s, {70000, -1}); },
       "\n[forward]\nallowed_ports = [ 70000, -1 ]\n"},
      {"root empty", "[files]\nroot = '/p'\nprevious_roots = ['/o']\n",
       [](Supervisor& s) { return SettingsSetFilesRoot(s, ""); }, "\n[files]\nprevious_roots = [ '/o' ]\n"},
      {"root", "", [](Supervisor& s) { return SettingsSetFilesRoot(s, "/home/me/p"); },
       "\n[files]\nroot = '/home/me/p'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Running r;
    r.dir.Write("cfg/config.toml", "api_url = 'https://x.test'\n" + c.file + keep);
    r.StartAndWait();
    ino_t before = Inode(r.Cfg("config.toml"));
    ASSERT_TRUE(c.change(*r.sup));
    EXPECT_NE(Inode(r.Cfg("config.toml")), before) << "always written";
    EXPECT_EQ(r.Config(), "api_url = 'https://x.test'\n" + c.want + "\n" + keep);
    EXPECT_EQ(r.sup->Status().state, State::kStopped);
    EXPECT_EQ(r.runtime.Delays(), std::vector<int64_t>{1000}) << "a start follows a second later";
  }
}

TEST(AgentSettings, NewAddressAndUnpairingStopTheAgent) {
  for (bool unpair : {false, true}) {
    SCOPED_TRACE(unpair);
    Running r;
    r.dir.Write("cfg/config.toml", "api_url = 'https://x.test'\ndevice_id = 'd'\ndevice_token = 'tok'\n");
    r.StartAndWait();
    ASSERT_TRUE(unpair ? SettingsUnpair(*r.sup) : SettingsSetApiUrl(*r.sup, "https://x.test"));
    EXPECT_EQ(r.Config(), "api_url = 'https://x.test'\n");
    EXPECT_EQ(r.sup->Status().state, State::kStopped);
    EXPECT_FALSE(r.sup->Status().paired);
    EXPECT_TRUE(r.runtime.Delays().empty()) << "not started again";
    EXPECT_EQ(r.minter_deleted, unpair ? 1 : 0);
  }
  // An empty address is stored empty, reads as the default, and the next
  // start writes the default.
  Running r;
  ASSERT_TRUE(SettingsSetApiUrl(*r.sup, ""));
  EXPECT_EQ(r.Config(), "api_url = ''\n");
  EXPECT_EQ(SettingsAgentGet()["apiUrl"], config::kDefaultApiUrl);
  r.StartAndWait();
  EXPECT_EQ(r.Config(), std::string("api_url = '") + config::kDefaultApiUrl + "'\n");
}

TEST(AgentSettings, ModelServerPortIsAddedOnceToAListThatLimitsForwards) {
  Running r;
  r.dir.Write("cfg/config.toml", "[forward]\nallowed_ports = [3000]\n");
  AllowModelServerPort(*r.sup);
  EXPECT_EQ(r.Config(), "[forward]\nallowed_ports = [ 3000, 11434 ]\n");
  EXPECT_EQ(r.runtime.Delays(), std::vector<int64_t>{1000}) << "restarted";
  for (const char* file : {"", "[forward]\nallowed_ports = [ 3000, 11434 ]\n", "[forward]\n"}) {
    SCOPED_TRACE(file);
    r.dir.Write("cfg/config.toml", file);
    ino_t before = Inode(r.Cfg("config.toml"));
    AllowModelServerPort(*r.sup);
    EXPECT_EQ(Inode(r.Cfg("config.toml")), before) << "not written";
    EXPECT_EQ(r.runtime.Delays().size(), 1u) << "not restarted";
  }
}

TEST(AgentSettings, AFailedWriteLeavesTheAgentRunning) {
  Running r;
  r.StartAndWait();
  size_t events = r.events.Statuses().size();
  std::string before = r.Config();
  // A folder where the temporary file goes: the write itself fails.
  ASSERT_TRUE(base::MkdirAll(r.Cfg("config.toml.tmp")));
  auto st = SettingsSetLogLevel(*r.sup, "info");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("is a directory"), std::string::npos) << st.error().message();
  EXPECT_FALSE(SettingsUnpair(*r.sup));
  EXPECT_EQ(r.Config(), before);
  EXPECT_EQ(r.sup->Status().state, State::kRunning);
  EXPECT_EQ(r.events.Statuses().size(), events);
  EXPECT_TRUE(r.runtime.Delays().empty());
}

}  // namespace
}  // namespace quenlor::desktop::supervisor
