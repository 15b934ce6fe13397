// Pairing against the real agent program's `register` and the loopback
// stand-in of the service, reached through the api_url in config.toml.
#include "desktop/pairing/pairing.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/config/config.h"
#include "pkg/base/file.h"
#include "testsupport/scoped_env.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::pairing {
namespace {

using namespace std::chrono_literals;
using testsupport::StandIn;
using Reply = StandIn::Reply;

constexpr const char* kAccountToken = "acct-token-SECRET";
constexpr const char* kDeviceToken = "device-token-SECRET";

// What the pairing did, in order: its events and its calls of the hooks.
class Record {
 public:
  void Add(std::string what) {
    {
      std::lock_guard lock(mu_);
      seen_.push_back(std::move(what));
    }
    cv_.notify_all();
  }
  /// Waits until n things have happened; all of them.
  std::vector<std::string> AwaitCount(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [&] { return seen_.size() >= n; });
    return seen_;
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

// A register request that the service holds until it is let go.
class Held {
 public:
  Reply Hold() {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    return Reply::JSON(500, R"({"error":"let go"})");
  }
  bool AwaitArrived(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return arrived_ >= n; });
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool released_ = false;
};

// Processes whose command line names this config.toml: the register runs
// of one test.
int RegisterProcesses(const std::string& config_path) {
  int found = 0;
  DIR* d = opendir("/proc");
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    auto cmdline = base::ReadFile(std::string("/proc/") + e->d_name + "/cmdline");
    if (!cmdline) continue;
    if (cmdline->find(std::string("register") + '\0' + "--config" + '\0' + config_path) != std::string::npos) found++;
  }
  closedir(d);
  return found;
}

struct PairingTest : ::testing::Test {
  testsupport::TempDir tmp;
  const std::string config_dir = tmp.Join("config");
  testsupport::ScopedEnv config_env{"QUENLOR_CONFIG_DIR", config_dir};
  StandIn svc;
  Record record;
  std::optional<std::string> access_token = kAccountToken;
  std::string agent = QUENLOR_AGENT_BINARY;

  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(config_dir, 0700));
    ASSERT_TRUE(base::WriteFileAtomic(config_dir + "/config.toml", "api_url = \"" + svc.URL() + "\"\n", 0600));
    svc.Route("POST", "/v1/devices/register", [](const StandIn::Request& r) {
      if (r.Header("Authorization") != std::string("Bearer ") + kAccountToken) {
        return Reply::JSON(401, R"({"error":"not signed in"})");
      }
      return Reply::JSON(200, std::string(R"({"device":{"id":"dev-1"},"device_token":")") + kDeviceToken + "\"}");
    });
  }

  Deps Make(std::chrono::milliseconds limit = kDefaultTimeLimit) {
    Deps d;
    d.emit = [this](const std::string& event, const nlohmann::ordered_json& payload) {
      record.Add(event + " " + payload.dump());
    };
    d.agent_program = [this]() -> base::Result<std::string> { return agent; };
    d.start_agent = [this] { record.Add("start_agent"); };
    d.access_token = [this] { return access_token; };
    d.on_paired = [this] { record.Add("on_paired"); };
    d.time_limit = limit;
    return d;
  }

  std::string Script(const std::string& name, const std::string& body) {
    std::string path = tmp.Join(name);
    EXPECT_TRUE(base::WriteFileAtomic(path, "#!/bin/sh\n" + body, 0755));
    return path;
  }
};

TEST_F(PairingTest, RegisterStoresTheDeviceTokenThenTheAccountHearsThePageIsToldAndTheAgentStarts) {
  Pairing p(Make());
  ASSERT_TRUE(p.Start());
  EXPECT_EQ(record.AwaitCount(3), (std::vector<std::string>{"on_paired", "pairing://done null", "start_agent"}));
  EXPECT_EQ(config::ConfigDeviceToken(), kDeviceToken);
  EXPECT_EQ(config::ConfigDeviceId(), "dev-1");
  EXPECT_FALSE(p.Running());
  // The token went to register on its standard input and on to the service.
  auto reqs = svc.RequestsTo("POST", "/v1/devices/register");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), std::string("Bearer ") + kAccountToken);
}

TEST_F(PairingTest, EveryFailureIsOneErrorEventAndNothingStarts) {
  struct Case {
    const char* name;
    std::function<void(PairingTest&)> arrange;
    std::string message;  // the event's text; a trailing '*' matches any rest
    size_t requests;      // register requests the service saw
  } cases[] = {
      {"not signed in", [](PairingTest& t) { t.access_token.reset(); }, "sign in to connect this computer", 0},
      {"blank token", [](PairingTest& t) { t.access_token = " \n"; }, "sign in to connect this computer", 0},
      {"no agent program",
       [](PairingTest& t) { t.agent = t.tmp.Join("missing/quenlor-agent"); },
       "connect spawn failed: exec \"" + tmp.Join("missing/quenlor-agent") + "\": *", 0},
      {"the service refuses",
       [](PairingTest& t) {
         t.svc.Script("POST", "/v1/devices/register",
                      {Reply::JSON(403, R"({"error":"this account can't add computers"})")});
       },
       "could not connect this computer: this account can't add computers", 1},
      {"the service answers without a device token",
       [](PairingTest& t) {
         t.svc.Script("POST", "/v1/devices/register", {Reply::JSON(200, R"({"device":{"id":"dev-1"}})")});
       },
       "could not connect this computer: register response missing device id or token", 1},
      {"register exits 0 and stores nothing",
       [](PairingTest& t) { t.agent = t.Script("ok-agent", "read -r token\necho Connected.\nexit 0\n"); },
       "could not connect this computer: no device token was stored", 0},
      {"register fails without a word",
       [](PairingTest& t) { t.agent = t.Script("quiet-agent", "read -r token\nexit 3\n"); },
       "could not connect this computer", 0},
      {"the last line of standard error counts, its prefixes gone",
       [](PairingTest& t) {
         t.agent = t.Script("chatty-agent",
                            "read -r token\necho 'quenlor: first' >&2\necho 'quenlor:quenlor:  the reason ' >&2\n"
                            "echo '   ' >&2\necho 'not this, it is output'\nexit 1\n");
       },
       "could not connect this computer: the reason", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    access_token = kAccountToken;
    agent = QUENLOR_AGENT_BINARY;
    svc.ClearRequests();
    Record fresh;
    c.arrange(*this);
    {
      Deps d = Make();
      d.emit = [&fresh](const std::string& event, const nlohmann::ordered_json& payload) {
        fresh.Add(event + " " + payload.dump());
      };
      d.start_agent = [&fresh] { fresh.Add("start_agent"); };
      d.on_paired = [&fresh] { fresh.Add("on_paired"); };
      Pairing p(std::move(d));
      ASSERT_TRUE(p.Start());
      auto seen = fresh.AwaitCount(1);
      ASSERT_EQ(seen.size(), 1u);
      const std::string prefix = std::string(kErrorEvent) + " ";
      ASSERT_TRUE(seen[0].starts_with(prefix)) << seen[0];
      const std::string text = nlohmann::json::parse(seen[0].substr(prefix.size())).get<std::string>();
      if (c.message.ends_with('*')) {
        EXPECT_TRUE(text.starts_with(c.message.substr(0, c.message.size() - 1))) << text;
      } else {
        EXPECT_EQ(text, c.message);
      }
    }  // the run has ended: the pairing is gone
    EXPECT_EQ(fresh.All().size(), 1u) << "something after the error";
    EXPECT_EQ(config::ConfigDeviceToken(), "");
    EXPECT_EQ(svc.RequestsTo("POST", "/v1/devices/register").size(), c.requests);
  }
}

TEST_F(PairingTest, AStartWhileOneRunsIsRefusedAndAStopEndsRegisterSilently) {
  Held held;
  svc.Route("POST", "/v1/devices/register", [&held](const StandIn::Request&) { return held.Hold(); });
  const std::string config_path = config_dir + "/config.toml";
  {
    Pairing p(Make());
    ASSERT_TRUE(p.Start());
    ASSERT_TRUE(held.AwaitArrived(1));
    EXPECT_TRUE(p.Running());
    auto again = p.Start();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), kAlreadyRunning);
    EXPECT_EQ(RegisterProcesses(config_path), 1);

    p.Stop();
    // Stop has waited: register is gone, and the run with it, without a word.
    EXPECT_EQ(RegisterProcesses(config_path), 0);
    EXPECT_FALSE(p.Running());
    held.Release();
    EXPECT_EQ(svc.RequestsTo("POST", "/v1/devices/register").size(), 1u);

    // The next start runs as usual.
    svc.Route("POST", "/v1/devices/register", [](const StandIn::Request&) {
      return Reply::JSON(200, std::string(R"({"device":{"id":"dev-2"},"device_token":")") + kDeviceToken + "\"}");
    });
    ASSERT_TRUE(p.Start());
    EXPECT_EQ(record.AwaitCount(3), (std::vector<std::string>{"on_paired", "pairing://done null", "start_agent"}));
    EXPECT_EQ(config::ConfigDeviceId(), "dev-2");
    p.Stop();  // nothing runs: nothing happens
  }
  EXPECT_EQ(record.All().size(), 3u);
}

TEST_F(PairingTest, ARunPastItsTimeLimitEndsRegisterAndFails) {
  Held held;
  svc.Route("POST", "/v1/devices/register", [&held](const StandIn::Request&) { return held.Hold(); });
  {
    Pairing p(Make(300ms));
    ASSERT_TRUE(p.Start());
    EXPECT_EQ(record.AwaitCount(1),
              (std::vector<std::string>{"pairing://error \"could not connect this computer: timed out after 300ms\""}));
    EXPECT_EQ(RegisterProcesses(config_dir + "/config.toml"), 0);
    EXPECT_FALSE(p.Running());
  }
  held.Release();
  EXPECT_EQ(config::ConfigDeviceToken(), "");
}

}  // namespace
}  // namespace quenlor::desktop::pairing
