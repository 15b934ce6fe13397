#include "agent/cmd/quenlor/login.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "agent/cmd/quenlor/app.h"
#include "agent/internal/core/config.h"
#include "pkg/base/json.h"
#include "pkg/base/process.h"
#include "pkg/base/rfc3339.h"
#include "pkg/base/base64.h"
#include "pkg/identity/identity.h"
#include "testsupport/closed_port.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

extern char** environ;

namespace quenlor::cmd {
namespace {

using nlohmann::json;
using testsupport::StandIn;
using testsupport::TempDir;
using testsupport::WaitUntil;
using Reply = StandIn::Reply;
using namespace std::chrono_literals;

const char* kAcctToken = "acct-token-SECRET";
const char* kDeviceToken = "device-token-SECRET";

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Standard output of an in-process command, written from any thread.
struct Captured {
  std::mutex mu;
  std::string text;
  std::string Text() {
    std::lock_guard lock(mu);
    return text;
  }
  bool Has(std::string_view s) { return Text().find(s) != std::string::npos; }
};

// A pipe standing in for standard input. The read end is left open on
// purpose: the code prompt's reader may still be about to read from it.
struct Input {
  int rd = -1, wr = -1;
  Input() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    rd = fds[0];
    wr = fds[1];
  }
  ~Input() { Close(); }
  void Write(std::string_view s) { EXPECT_EQ(write(wr, s.data(), s.size()), ssize_t(s.size())); }
  void Close() {
    if (wr >= 0) close(wr);
    wr = -1;
  }
};

// The service as sign-in uses it: the code "123456" is right, others are
// wrong, an expired code has its own answer; registration wants the account
// token and hands out dev-1.
struct Service {
  StandIn api;
  std::string approvalStart = R"({"request_id":"req-1","poll_secret":"POLL-SECRET","match_code":37,"expires_in":600})";
  Service() {
    api.Route("POST", "/v1/auth/magic-link", [](const auto&) { return Reply::JSON(200, R"({"ok":true})"); });
    api.Route("POST", "/v1/auth/login-approval/start", [this](const auto&) { return Reply::JSON(200, approvalStart); });
    api.Route("POST", "/v1/auth/login-approval/poll",
              [](const auto&) { return Reply::JSON(200, R"({"status":"pending"})"); });
    api.Route("POST", "/v1/auth/verify", [](const StandIn::Request& r) {
      std::string code = json::parse(r.body).value("code", "");
      if (code == "123456") return Reply::JSON(200, std::string(R"({"access_token":")") + kAcctToken + "\"}");
      if (code == "999999") return Reply::JSON(400, R"({"error":"this code has expired; request a new one"})");
      return Reply::JSON(400, R"({"error":"that code is not right"})");
    });
    api.Route("POST", "/v1/devices/register", [](const StandIn::Request& r) {
      if (r.Header("Authorization") != std::string("Bearer ") + kAcctToken) {
        return Reply::JSON(401, R"({"error":"not signed in"})");
      }
      return Reply::JSON(200, std::string(R"({"device":{"id":"dev-1"},"device_token":")") + kDeviceToken + "\"}");
    });
  }
  size_t Count(std::string_view path) { return api.RequestsTo("POST", path).size(); }
};

struct LoginFixture : ::testing::Test {
  TempDir tmp;
  Service svc;
  std::string dir = tmp.Join("home/.config/quenlor");
  std::string cfgPath = dir + "/config.toml";
  std::shared_ptr<Captured> out = std::make_shared<Captured>();
  Input in;
  base::Stop stop;

  void SetUp() override {
    G().configPath = cfgPath;
    G().apiOverride = svc.api.URL();
  }
  void TearDown() override {
    G().configPath.clear();
    G().apiOverride.clear();
  }
  LoginIO IO(bool interactive) {
    LoginIO io;
    io.inFd = in.rd;
    auto o = out;
    io.out = [o](std::string_view s) {
      std::lock_guard lock(o->mu);
      o->text += s;
    };
    io.interactive = interactive;
    io.hostname = [] { return std::string("testbox"); };
    io.phonePoll = 10ms;
    io.pairRetry = 20ms;
    io.pairRepoll = 5ms;
    return io;
  }
  void ExpectConnected() {
    auto cfg = core::Load(cfgPath);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->DeviceID, "dev-1");
    EXPECT_EQ(cfg->DeviceToken, kDeviceToken);
    EXPECT_EQ(Mode(cfgPath), 0600u);
    EXPECT_EQ(Mode(dir), 0700u);
    EXPECT_EQ(Mode(dir + "/identity.key"), 0600u);
    EXPECT_TRUE(out->Has("Connected. Device ID dev-1 saved to " + cfgPath + "\n")) << out->Text();
  }
  void ExpectNoSecretsShown() {
    std::string text = out->Text();
    for (const char* secret : {kAcctToken, kDeviceToken, "POLL-SECRET"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
  }
};

TEST_F(LoginFixture, EmailAndCodeSignInAndSaveTheBinding) {
  auto st = runLogin(stop, " me@example.test ", " 123456 ", true, IO(false));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(svc.Count("/v1/auth/verify"), 1u);
  EXPECT_EQ(svc.Count("/v1/devices/register"), 1u);
  EXPECT_EQ(svc.api.Requests().size(), 2u);
  EXPECT_EQ(json::parse(svc.api.RequestsTo("POST", "/v1/auth/verify")[0].body),
            json({{"email", "me@example.test"}, {"code", "123456"}}));
  ExpectConnected();
  ExpectNoSecretsShown();
  // The api address given on the command line is saved with the binding.
  EXPECT_EQ(core::Load(cfgPath)->APIURL, svc.api.URL());
}

TEST_F(LoginFixture, SavingTheBindingKeepsEveryOtherSetting) {
  ASSERT_EQ(mkdir(tmp.Join("home").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(tmp.Join("home/.config").c_str(), 0700), 0);
  tmp.Write("home/.config/quenlor/config.toml",
            "log_level = \"warn\"\nsomething_new = \"kept\"\n\n[features]\nterminal = false\n\n[future]\nx = 1\n");
  ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
  ASSERT_TRUE(runLogin(stop, "me@example.test", "123456", true, IO(false)));
  auto cfg = core::Load(cfgPath);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->LogLevel, "warn");
  EXPECT_FALSE(cfg->Features.Terminal);
  std::string text = Slurp(cfgPath);
  EXPECT_NE(text.find("something_new"), std::string::npos) << text;
  EXPECT_NE(text.find("[future]"), std::string::npos) << text;
  ExpectConnected();
}

TEST_F(LoginFixture, ArgumentErrorsSendNothing) {
  struct Case {
    std::string email, code;
    std::string want;
  } cases[] = {
      {"", "123456", "--code needs --email (the same email the code was sent to)"},
      {"", "",
       "no terminal to prompt on: run `quenlor-agent login --email <you@example.com>`, then approve on your phone or "
       "run `quenlor-agent login --email <you@example.com> --code <code>`"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto st = runLogin(stop, c.email, c.code, true, IO(false));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
  }
  EXPECT_TRUE(svc.api.Requests().empty());
  EXPECT_FALSE(std::ifstream(cfgPath).good());
}

TEST_F(LoginFixture, WrongOrExpiredCodeEndsWithTheServicesMessage) {
  struct Case {
    const char* code;
    std::string want;
  } cases[] = {
      {"000000", "verify code: that code is not right"},
      {"999999", "verify code: this code has expired; request a new one"},
  };
  for (auto& c : cases) {
    auto st = runLogin(stop, "me@example.test", c.code, true, IO(false));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
  }
  EXPECT_EQ(svc.Count("/v1/devices/register"), 0u);
  EXPECT_FALSE(std::ifstream(cfgPath).good());
}

TEST_F(LoginFixture, ServiceDownAtTheStart) {
  testsupport::ClosedPort down;
  G().apiOverride = down.URL();
  auto st = runLogin(stop, "me@example.test", "", true, IO(false));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("request login code: POST /v1/auth/magic-link: ", 0), 0u)
      << st.error().message();
  EXPECT_FALSE(std::ifstream(cfgPath).good());
}

TEST_F(LoginFixture, NoWaitSendsTheCodeAndReturns) {
  auto st = runLogin(stop, "me@example.test", "", false, IO(false));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(svc.Count("/v1/auth/magic-link"), 1u);
  EXPECT_EQ(svc.Count("/v1/auth/login-approval/start"), 1u);
  EXPECT_EQ(svc.Count("/v1/auth/login-approval/poll"), 0u);
  EXPECT_EQ(out->Text(),
            "Approve on your phone: open Quenlor and tap 37.\n"
            "Or enter the 6-digit code we emailed to me@example.test. (If the Quenlor desktop app is open on another "
            "computer, the code shows up there instead.)\n"
            "Finish with: quenlor-agent login --email me@example.test --code <code>\n");
  EXPECT_FALSE(std::ifstream(cfgPath).good());
  ExpectNoSecretsShown();
}

TEST_F(LoginFixture, WithoutApprovalOnlyTheCodePathRuns) {
  svc.api.Script("POST", "/v1/auth/login-approval/start", {Reply(404)});
  // Waiting is asked for, but there is no approval to wait on.
  auto st = runLogin(stop, "me@example.test", "", true, IO(false));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(out->Text(),
            "We sent a 6-digit code to me@example.test. If the Quenlor desktop app is open on another computer, the "
            "code shows up there instead.\n"
            "Finish with: quenlor-agent login --email me@example.test --code <code>\n");
  EXPECT_EQ(svc.Count("/v1/auth/login-approval/poll"), 0u);
}

TEST_F(LoginFixture, DeviceNameDropsOneLowerCaseLocal) {
  struct Case {
    std::string host, want;
  } cases[] = {{" studio.local \n", "studio"}, {"studio.LOCAL", "studio.LOCAL"}, {"a.local.local", "a.local"},
               {"plain", "plain"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(deviceName(c.host), c.want);
    svc.api.ClearRequests();
    LoginIO io = IO(false);
    io.hostname = [h = c.host] { return h; };
    ASSERT_TRUE(runLogin(stop, "me@example.test", "", false, io));
    auto reqs = svc.api.RequestsTo("POST", "/v1/auth/login-approval/start");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(json::parse(reqs[0].body), json({{"device_name", c.want}, {"email", "me@example.test"}, {"os", "linux"}}));
  }
}

TEST_F(LoginFixture, WaitingForThePhoneWithoutATerminal) {
  svc.api.Script("POST", "/v1/auth/login-approval/poll",
                 {Reply::JSON(200, R"({"status":"pending"})"), Reply(502),
                  Reply::JSON(200, std::string(R"({"status":"approved","access_token":")") + kAcctToken + "\"}")});
  auto st = runLogin(stop, "me@example.test", "", true, IO(false));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(out->Has("Waiting up to 10 minutes for approval on your phone…\n"));
  EXPECT_EQ(svc.Count("/v1/auth/login-approval/poll"), 3u);
  EXPECT_EQ(json::parse(svc.api.RequestsTo("POST", "/v1/auth/login-approval/poll")[0].body),
            json({{"poll_secret", "POLL-SECRET"}, {"request_id", "req-1"}}));
  ExpectConnected();
  ExpectNoSecretsShown();

  svc.api.Script("POST", "/v1/auth/login-approval/poll", {Reply::JSON(200, R"({"status":"denied"})")});
  auto denied = runLogin(stop, "me@example.test", "", true, IO(false));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(),
            "phone approval: the sign-in was denied on the phone; finish with the emailed code instead");
}

TEST_F(LoginFixture, InteractiveEmailPromptAndTypedCode) {
  svc.api.Script("POST", "/v1/auth/login-approval/start", {Reply(405)});
  in.Write("me@example.test\n123456\n");
  auto st = runLogin(stop, "", "", true, IO(true));
  ASSERT_TRUE(st) << st.error().message();
  std::string text = out->Text();
  EXPECT_EQ(text.rfind("Email: We sent a 6-digit code to me@example.test.", 0), 0u) << text;
  EXPECT_TRUE(out->Has("Code: "));
  ExpectConnected();
}

TEST_F(LoginFixture, InteractivePhoneApprovesFirst) {
  svc.api.Script("POST", "/v1/auth/login-approval/poll",
                 {Reply::JSON(200, R"({"status":"pending"})"),
                  Reply::JSON(200, std::string(R"({"status":"approved","access_token":")") + kAcctToken + "\"}")});
  auto st = runLogin(stop, "me@example.test", "", true, IO(true));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(out->Has("Approve on your phone: open Quenlor and tap 37.\n"));
  EXPECT_TRUE(out->Has("\nApproved on your phone.\n"));
  EXPECT_EQ(svc.Count("/v1/auth/verify"), 0u);
  ExpectConnected();
  ExpectNoSecretsShown();
}

TEST_F(LoginFixture, InteractiveDenialLeavesTheCodePromptOpen) {
  svc.api.Script("POST", "/v1/auth/login-approval/poll", {Reply::JSON(200, R"({"status":"denied"})")});
  std::thread typist([&] {
    WaitUntil([&] { return out->Has("Denied on the phone."); });
    in.Write("123456\n");
  });
  auto st = runLogin(stop, "me@example.test", "", true, IO(true));
  typist.join();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(out->Has("\nDenied on the phone. Enter the emailed code to sign in anyway, or press Ctrl-C.\nCode: "));
  EXPECT_EQ(svc.Count("/v1/auth/verify"), 1u);
  ExpectConnected();
}

TEST_F(LoginFixture, InteractiveWrongCodeEndsAlsoWhileThePhoneIsPending) {
  in.Write("111111\n");
  auto st = runLogin(stop, "me@example.test", "", true, IO(true));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "verify code: that code is not right");
  EXPECT_FALSE(std::ifstream(cfgPath).good());
}

TEST_F(LoginFixture, InterruptWhileWaitingWritesNothing) {
  std::thread interrupter([&] {
    WaitUntil([&] { return svc.Count("/v1/auth/login-approval/poll") >= 2; });
    stop.Raise();
  });
  auto st = runLogin(stop, "me@example.test", "", true, IO(true));
  interrupter.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "canceled");
  EXPECT_FALSE(std::ifstream(cfgPath).good());
}

TEST_F(LoginFixture, RegisterReadsTheTokenLine) {
  struct Case {
    const char* name;
    std::string flag, input;
    bool ok;
  } cases[] = {
      {"flag", std::string("  ") + kAcctToken + " ", "", true},
      {"stdin without line end", "", std::string(" ") + kAcctToken, true},
      {"stdin first line only", "", std::string(kAcctToken) + "\r\nsecond line\n", true},
      {"empty stdin", "", "", false},
      {"blank line", "", "   \nrest\n", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Input input;
    input.Write(c.input);
    input.Close();
    LoginIO io = IO(false);
    io.inFd = input.rd;
    std::remove(cfgPath.c_str());
    auto st = runRegister(stop, c.flag, false, io);
    close(input.rd);
    if (c.ok) {
      ASSERT_TRUE(st) << st.error().message();
      ExpectConnected();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "account access token required (pass --token or pipe it on stdin)");
      EXPECT_FALSE(std::ifstream(cfgPath).good());
    }
  }
  ExpectNoSecretsShown();
}

TEST_F(LoginFixture, ManagedRegisterRefusedWithoutTryingSavedKeys) {
  svc.api.Route("POST", "/v1/devices/register",
                [](const auto&) { return Reply::JSON(409, R"({"error":"key registered to another account"})"); });
  auto st = runRegister(stop, kAcctToken, true, IO(false));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "key registered to another account");
  EXPECT_EQ(svc.Count("/v1/devices/register"), 1u);
  EXPECT_TRUE(json::parse(svc.api.Requests().back().body).at("managed").get<bool>());
  EXPECT_FALSE(std::ifstream(dir + "/identity-keys").good());
  EXPECT_FALSE(std::ifstream(cfgPath).good());
}

TEST_F(LoginFixture, DamagedIdentityIsRefusedAndKept) {
  tmp.Write("home/.config/quenlor/identity.key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  auto st = runRegister(stop, kAcctToken, false, IO(false));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "identity " + dir + "/identity.key: not a QUENLOR ED25519 PRIVATE KEY PEM block");
  EXPECT_EQ(Slurp(dir + "/identity.key"), "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  EXPECT_EQ(svc.Count("/v1/devices/register"), 0u);
}

TEST_F(LoginFixture, BadRegistrationAnswersChangeNoConfig) {
  struct Case {
    Reply reply;
    std::string want;
  } cases[] = {
      {Reply(200, "<html>oops</html>"), "decode register response: invalid JSON*"},
      {Reply::JSON(200, R"({"device":{"id":"dev-1"}})"), "register response missing device id or token"},
      {Reply::JSON(200, R"({"device":{"id":"d"},"device_token":")" + std::string(2 << 20, 't') + "\"}"),
       "POST /v1/devices/register: *"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.want);
    svc.api.Script("POST", "/v1/devices/register", {c.reply});
    auto st = runRegister(stop, kAcctToken, false, IO(false));
    ASSERT_FALSE(st);
    std::string prefix = c.want.back() == '*' ? c.want.substr(0, c.want.size() - 1) : c.want;
    EXPECT_EQ(st.error().message().substr(0, prefix.size()), prefix) << st.error().message();
    EXPECT_FALSE(std::ifstream(cfgPath).good());
  }
}

std::string In(std::chrono::seconds d) {
  return base::FormatRFC3339(std::chrono::system_clock::now() + d, base::TimeZone::kUTC);
}

TEST_F(LoginFixture, PairApprovedAfterAFewPolls) {
  svc.api.Script("POST", "/v1/pairings",
                 {Reply::JSON(201, R"({"pairing_id":"pair-7","code":"K7Q-2M","expires_at":")" + In(280s) + "\"}")});
  svc.api.Script("GET", "/v1/pairings/pair-7/wait",
                 {Reply(204), Reply(204), Reply::Close(),
                  Reply::JSON(200, std::string(R"({"device_id":"dev-1","device_token":")") + kDeviceToken + "\"}")});
  auto st = runPair(stop, IO(false));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(svc.api.RequestsTo("GET", "/v1/pairings/pair-7/wait").size(), 4u);
  std::string text = out->Text();
  EXPECT_EQ(text, "Enter code K7Q-2M in the Quenlor app (expires in 5 minutes)\n"
                  "Paired successfully. Device ID dev-1 saved to " + cfgPath + "\n");
  auto cfg = core::Load(cfgPath);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->DeviceToken, kDeviceToken);
  EXPECT_EQ(Mode(cfgPath), 0600u);
  EXPECT_EQ(Mode(dir + "/identity.key"), 0600u);
  auto id = identity::Load(dir + "/identity.key");
  ASSERT_TRUE(id);
  EXPECT_EQ(json::parse(svc.api.RequestsTo("POST", "/v1/pairings")[0].body).at("public_key"),
            base::Base64Encode(id->Public()));
  ExpectNoSecretsShown();
}

TEST_F(LoginFixture, PairExpiry) {
  // The service says expired.
  svc.api.Script("POST", "/v1/pairings",
                 {Reply::JSON(201, R"({"pairing_id":"p","code":"C","expires_at":")" + In(600s) + "\"}")});
  svc.api.Script("GET", "/v1/pairings/p/wait", {Reply(204), Reply(410)});
  auto st = runPair(stop, IO(false));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "pairing expired before it was claimed");

  // The deadline (expiry plus 30 seconds) passes during a poll.
  svc.api.Script("POST", "/v1/pairings",
                 {Reply::JSON(201, R"({"pairing_id":"q","code":"C","expires_at":")" + In(-29s) + "\"}")});
  svc.api.Route("GET", "/v1/pairings/q/wait", [](const auto&) { return Reply(204).After(30s); });
  st = runPair(stop, IO(false));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "pairing expired before it was claimed");
  EXPECT_FALSE(std::ifstream(cfgPath).good());
}

TEST_F(LoginFixture, PairServiceErrors) {
  svc.api.Script("POST", "/v1/pairings", {Reply(503, "maintenance\n")});
  auto st = runPair(stop, IO(false));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "POST /v1/pairings: 503 Service Unavailable: maintenance");
  EXPECT_FALSE(std::ifstream(cfgPath).good());
}

// The real program, as the desktop application runs it.
struct AgentRun {
  int status = -1;
  std::string out, err;
};

AgentRun RunAgent(const std::vector<std::string>& args, const std::string& input, const std::string& home) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (kv.rfind("QUENLOR_", 0) == 0 || kv.rfind("HOME=", 0) == 0 || kv.rfind("XDG_", 0) == 0) continue;
    env.push_back(kv);
  }
  env.push_back("HOME=" + home);
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  EXPECT_EQ(write(fds[1], input.data(), input.size()), ssize_t(input.size()));
  close(fds[1]);
  base::Command cmd;
  cmd.program = QUENLOR_AGENT_BIN;
  cmd.args = args;
  cmd.env = env;
  cmd.in = base::Stdio::Fd(fds[0]);
  auto res = base::RunCapture(cmd, 60s);
  close(fds[0]);
  EXPECT_TRUE(res) << res.error().message();
  if (!res) return {};
  return {res->status.code, res->out, res->err};
}

TEST_F(LoginFixture, RegisterAsTheDesktopAppRunsIt) {
  auto ok = RunAgent({"register", "--config", cfgPath, "--api", svc.api.URL()}, kAcctToken, tmp.Join("home"));
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "Connected. Device ID dev-1 saved to " + cfgPath + "\n");
  auto cfg = core::Load(cfgPath);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->DeviceID, "dev-1");
  EXPECT_EQ(cfg->DeviceToken, kDeviceToken);
  EXPECT_EQ(Mode(cfgPath), 0600u);
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(dir + "/identity.key"), 0600u);
  EXPECT_EQ(ok.err.find(kAcctToken), std::string::npos);
  EXPECT_EQ(ok.err.find(kDeviceToken), std::string::npos);

  auto empty = RunAgent({"register", "--config", cfgPath, "--api", svc.api.URL()}, "", tmp.Join("home"));
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "quenlor: account access token required (pass --token or pipe it on stdin)\n");

  testsupport::ClosedPort closed;
  auto down = RunAgent({"register", "--config", cfgPath, "--api", closed.URL()}, std::string(kAcctToken) + "\n",
                       tmp.Join("home"));
  EXPECT_EQ(down.status, 1);
  EXPECT_EQ(down.err.rfind("quenlor: POST /v1/devices/register: ", 0), 0u) << down.err;
  EXPECT_EQ(down.err.find(kAcctToken), std::string::npos);
}

TEST_F(LoginFixture, LoginByCodeWithTheRealProgram) {
  auto run = RunAgent({"--config", cfgPath, "login", "--api", svc.api.URL(), "--email", "me@example.test", "--code",
                       "123456"},
                      "", tmp.Join("home"));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Connected. Device ID dev-1 saved to " + cfgPath + "\n");
  EXPECT_EQ(core::Load(cfgPath)->DeviceID, "dev-1");

  // Standard input from a pipe is no terminal.
  auto noterm = RunAgent({"--config", cfgPath, "login", "--api", svc.api.URL()}, "me@example.test\n", tmp.Join("home"));
  EXPECT_EQ(noterm.status, 1);
  EXPECT_EQ(noterm.err.rfind("quenlor: no terminal to prompt on: run `quenlor-agent login --email ", 0), 0u)
      << noterm.err;

  auto extra = RunAgent({"--config", cfgPath, "login", "stray"}, "", tmp.Join("home"));
  EXPECT_EQ(extra.status, 1);
}

TEST_F(LoginFixture, PairRefusesAnExpiryOnADayThatDoesNotExist) {
  svc.api.Script("POST", "/v1/pairings",
                 {Reply::JSON(201, R"({"pairing_id":"p","code":"C","expires_at":"2030-02-31T03:04:05Z"})")});
  auto run = RunAgent({"--config", cfgPath, "pair", "--api", svc.api.URL()}, "", tmp.Join("home"));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "quenlor: decode pairing response: expires_at \"2030-02-31T03:04:05Z\" is not an RFC 3339 time\n");
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(svc.api.RequestsTo("GET", "/v1/pairings/p/wait").empty());
  EXPECT_FALSE(std::ifstream(cfgPath).good());
}

}  // namespace
}  // namespace quenlor::cmd
