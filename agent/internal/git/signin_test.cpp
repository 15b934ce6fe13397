// The sign-in store against a loopback stand-in of the source host: the
// device flow (approval, refusals, slow and missing answers, a sign-out
// while polling), pasted tokens, the credentials file, the askpass script,
// and real git fetching and pushing over HTTP with the stored token.
#include "agent/internal/git/signin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "agent/internal/git/git_test_support.h"
#include "agent/internal/git/spawn.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "testsupport/closed_port.h"
#include "testsupport/scoped_env.h"
#include "testsupport/standin.h"

extern char** environ;

namespace quenlor::git::testing {
namespace {
namespace fs = std::filesystem;
using testsupport::StandIn;
using testsupport::WaitUntil;
using Clock = std::chrono::steady_clock;

constexpr auto kLong = std::chrono::seconds(30);

std::map<std::string, std::string> FormOf(const std::string& body) {
  std::map<std::string, std::string> out;
  for (const std::string& kv : base::Split(body, '&')) {
    const size_t eq = kv.find('=');
    out[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
  }
  return out;
}

mode_t ModeOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

ino_t InodeOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

/// The stand-in host: device codes, the token endpoint driven by the test,
/// and the user endpoint that knows one token.
class SignIn : public GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();
    config_ = tmp_.Join("config");
    fs::create_directories(config_);
    host_.Route("POST", "/login/oauth/access_token", [this](const StandIn::Request& req) { return Token(req); });
    host_.Route("GET", "/user", [this](const StandIn::Request& req) {
      if (req.Header("Authorization") == "Bearer " + goodToken_ &&
          req.Header("Accept") == "application/vnd.github+json")
        return StandIn::Reply::JSON(200, userBody_);
      return StandIn::Reply::JSON(401, R"({"message":"Bad credentials"})");
    });
  }
  void TearDown() override {
    {
      std::lock_guard l(mu_);
      gateOpen_ = true;
    }
    cv_.notify_all();
    // Its handlers use the members below.
    host_.Stop();
  }

  /// Queues the host's answer to the next device-code request.
  void Codes(std::string body = "device_code=dev-1&user_code=WDJB-MJHT&verification_uri=https%3A%2F%2Fgithub.com%2F"
                                "login%2Fdevice&expires_in=900&interval=1") {
    host_.Script("POST", "/login/device/code", {StandIn::Reply(200, std::move(body))});
  }

  HostOptions Options() {
    HostOptions o;
    o.webURL = host_.URL();
    o.apiURL = host_.URL();
    o.ghHost = "127.0.0.1";
    o.clientID = "Iv1.0123456789abcdef";
    o.requestTimeout = std::chrono::seconds(20);
    o.second = std::chrono::milliseconds(20);
    return o;
  }
  std::shared_ptr<AuthStore> Store(HostOptions o) {
    auto s = NewAuth(config_, std::move(o));
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : nullptr;
  }
  std::shared_ptr<AuthStore> Store() { return Store(Options()); }

  /// The token endpoint: what the test queued, else the standing answer.
  StandIn::Reply Token(const StandIn::Request& req) {
    std::unique_lock l(mu_);
    tokenTimes_.push_back(Clock::now());
    ++inFlight_;
    cv_.notify_all();
    cv_.wait(l, [&] { return gateOpen_; });
    --inFlight_;
    std::string body = standing_;
    if (!queued_.empty()) {
      body = queued_.front();
      queued_.erase(queued_.begin());
    }
    (void)req;
    return StandIn::Reply(200, body);
  }
  void Answer(std::string body) {
    std::lock_guard l(mu_);
    standing_ = std::move(body);
  }
  void Queue(std::vector<std::string> bodies) {
    std::lock_guard l(mu_);
    queued_ = std::move(bodies);
  }
  size_t TokenRequests() {
    std::lock_guard l(mu_);
    return tokenTimes_.size();
  }
  /// Polls until the flow has ended; its answer.
  v1::GitAuthDeviceFinishResult Finished(AuthStore& s) {
    v1::GitAuthDeviceFinishResult r;
    EXPECT_TRUE(WaitUntil(
        [&] {
          r = s.PollDeviceFlow();
          return r.complete() || !r.error().empty();
        },
        kLong))
        << "the device flow never ended";
    return r;
  }

  std::string config_;
  StandIn host_;
  std::string goodToken_ = "gho_good";
  std::string userBody_ = R"({"login":"octocat","id":1})";

  std::mutex mu_;
  std::condition_variable cv_;
  bool gateOpen_ = true;
  int inFlight_ = 0;
  std::string standing_ = "error=authorization_pending&error_description=pending";
  std::vector<std::string> queued_;
  std::vector<Clock::time_point> tokenTimes_;
};

TEST_F(SignIn, ApprovalSignsInAndKeepsTheTokenForTheNextStart) {
  Codes();
  auto store = Store();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->PollDeviceFlow().error(), "no device flow in progress");

  auto first = store->StartDeviceFlow();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->user_code(), "WDJB-MJHT");
  EXPECT_EQ(first->verification_uri(), "https://github.com/login/device");
  EXPECT_EQ(first->expires_in(), 900);
  // A start while the first is pending repeats it without asking the host.
  auto second = store->StartDeviceFlow();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->user_code(), first->user_code());
  EXPECT_LE(second->expires_in(), first->expires_in());
  EXPECT_EQ(host_.RequestsTo("POST", "/login/device/code").size(), 1u);
  const auto code = FormOf(host_.RequestsTo("POST", "/login/device/code")[0].body);
  EXPECT_EQ(code.at("client_id"), "Iv1.0123456789abcdef");
  EXPECT_EQ(code.at("scope"), "repo%20workflow");

  // Pending: neither complete nor an error.
  ASSERT_TRUE(WaitUntil([&] { return TokenRequests() >= 1; }, kLong));
  auto pending = store->PollDeviceFlow();
  EXPECT_FALSE(pending.complete());
  EXPECT_EQ(pending.error(), "");
  EXPECT_FALSE(store->IsAuthenticated());

  Answer("access_token=" + goodToken_ + "&token_type=bearer&scope=repo%2Cworkflow");
  auto done = Finished(*store);
  EXPECT_TRUE(done.complete()) << done.error();
  EXPECT_EQ(done.username(), "octocat");
  // The ended flow stays the answer.
  EXPECT_EQ(store->PollDeviceFlow().SerializeAsString(), done.SerializeAsString());
  EXPECT_EQ(store->Token(), goodToken_);
  EXPECT_EQ(store->Username(), "octocat");
  auto status = store->AuthStatus();
  EXPECT_TRUE(status.installed());
  EXPECT_TRUE(status.authenticated());
  EXPECT_EQ(status.username(), "octocat");

  const auto poll = FormOf(host_.RequestsTo("POST", "/login/oauth/access_token").back().body);
  EXPECT_EQ(poll.at("client_id"), "Iv1.0123456789abcdef");
  EXPECT_EQ(poll.at("device_code"), "dev-1");
  EXPECT_EQ(poll.at("grant_type"), "urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");

  const std::string cred = config_ + "/git-credentials.json";
  EXPECT_EQ(ReadFile(cred), R"({"token":"gho_good","username":"octocat"})");
  EXPECT_EQ(ModeOf(cred), 0600u);
  const auto env = store->EnvForGit();
  const std::vector<std::string> want = {"GIT_TERMINAL_PROMPT=0",
                                         "GIT_ASKPASS=" + config_ + "/git-askpass.sh",
                                         "QUENLOR_GIT_TOKEN=gho_good",
                                         "GIT_CONFIG_COUNT=1",
                                         "GIT_CONFIG_KEY_0=credential.helper",
                                         "GIT_CONFIG_VALUE_0="};
  EXPECT_EQ(env, want);

  store.reset();
  auto again = Store();
  EXPECT_EQ(again->Token(), goodToken_);
  EXPECT_EQ(again->Username(), "octocat");
}

TEST_F(SignIn, EndingAnswersOfTheHost) {
  struct Case {
    std::string name;
    std::string reply;       // of the token endpoint
    std::string user;        // of the user endpoint
    std::string error;       // of the poll; empty: complete
    std::string username;
  } cases[] = {
      {"denied", "error=access_denied", "", "user denied authorization", ""},
      {"expired", "error=expired_token", "", "device flow expired", ""},
      {"other", "error=incorrect_device_code&error_description=The+code+is+not+valid", "",
       "github: The code is not valid", ""},
      {"other without text", "error=unsupported_grant_type", "", "github: ", ""},
      {"user lookup fails", "access_token=gho_good", "not json", "", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(config_ + "/git-credentials.json");
    Codes("device_code=dev-2&user_code=AAAA-BBBB&verification_uri=v&interval=1");
    userBody_ = c.user.empty() ? R"({"login":"octocat"})" : c.user;
    Answer(c.reply);
    auto store = Store();
    ASSERT_TRUE(store->StartDeviceFlow());
    auto r = Finished(*store);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(r.complete(), c.error.empty());
    EXPECT_EQ(r.username(), c.username);
    EXPECT_EQ(store->IsAuthenticated(), c.error.empty());
    EXPECT_EQ(store->Username(), c.username);
  }
}

TEST_F(SignIn, RefusedStartsSayWhy) {
  struct Case {
    std::string name;
    StandIn::Reply reply;
    std::string error;
  } cases[] = {
      {"error with text", StandIn::Reply(400, "error=unauthorized_client&error_description=Bad+client"),
       "github: unauthorized_client — Bad client"},
      {"error alone", StandIn::Reply(200, "error=device_flow_disabled"), "github: device_flow_disabled"},
      {"no codes", StandIn::Reply(200, "verification_uri=v&expires_in=900"),
       "github device flow: missing device_code or user_code in response"},
      {"not a form", StandIn::Reply::JSON(200, R"({"device_code":"x"})"),
       "github device flow: missing device_code or user_code in response"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_.Script("POST", "/login/device/code", {c.reply});
    auto store = Store();
    auto r = store->StartDeviceFlow();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(store->PollDeviceFlow().error(), "no device flow in progress");
  }

  auto o = Options();
  o.clientID.clear();
  auto store = Store(o);
  auto r = store->StartDeviceFlow();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "this build of Quenlor can't connect GitHub (built without GITHUB_CLIENT_ID); update Quenlor on this "
            "computer");

  testsupport::ClosedPort closed;
  o = Options();
  o.webURL = closed.URL();
  store = Store(o);
  r = store->StartDeviceFlow();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::HasPrefix(r.error().message(), "github device code request: ")) << r.error().message();
}

TEST_F(SignIn, AnAnswerThatNeverComesEndsWithinTheTimeLimit) {
  // The device-code answer never comes: the start fails at its limit.
  host_.Script("POST", "/login/device/code", {StandIn::Reply(200, "device_code=d&user_code=u").After(std::chrono::minutes(5))});
  auto o = Options();
  o.requestTimeout = std::chrono::milliseconds(500);
  auto store = Store(o);
  const auto t0 = Clock::now();
  auto r = store->StartDeviceFlow();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::HasPrefix(r.error().message(), "github device code request: ")) << r.error().message();
  EXPECT_NE(r.error().message().find("timed out"), std::string::npos) << r.error().message();
  EXPECT_LT(Clock::now() - t0, kLong);

  // The token endpoint never answers: the poller's requests end at their
  // limit, and the flow ends as expired once the code's time is up.
  {
    std::lock_guard l(mu_);
    gateOpen_ = false;
  }
  Codes("device_code=d&user_code=u&verification_uri=v&expires_in=15&interval=1");
  ASSERT_TRUE(store->StartDeviceFlow());
  auto end = Finished(*store);
  EXPECT_EQ(end.error(), "device flow expired");
  EXPECT_FALSE(store->IsAuthenticated());
  EXPECT_GE(TokenRequests(), 1u);
}

TEST_F(SignIn, SlowDownLengthensThePollingPeriod) {
  auto o = Options();
  o.second = std::chrono::milliseconds(40);
  Codes();
  auto store = Store(o);
  Queue({"error=slow_down", "error=slow_down", "error=authorization_pending"});
  Answer("access_token=" + goodToken_);
  ASSERT_TRUE(store->StartDeviceFlow());
  EXPECT_TRUE(Finished(*store).complete());
  std::lock_guard l(mu_);
  ASSERT_EQ(tokenTimes_.size(), 4u);
  // The period of one unit becomes 1+5 after the first slow-down and 1+10
  // after the second, counted from each answer.
  EXPECT_GE(tokenTimes_[1] - tokenTimes_[0], 6 * o.second);
  EXPECT_GE(tokenTimes_[2] - tokenTimes_[1], 11 * o.second);
}

TEST_F(SignIn, SignOutWhilePollingStopsThePollerAndALateApprovalSignsNobodyIn) {
  Codes();
  auto store = Store();
  ASSERT_TRUE(store->StartDeviceFlow());
  // Hold the poller inside a request, then sign out.
  {
    std::unique_lock l(mu_);
    gateOpen_ = false;
    ASSERT_TRUE(cv_.wait_for(l, kLong, [&] { return inFlight_ > 0; }));
  }
  ASSERT_TRUE(store->Logout());
  EXPECT_EQ(store->PollDeviceFlow().error(), "no device flow in progress");
  // The user approves now: the held request and any later one would get the token.
  Answer("access_token=" + goodToken_);
  {
    std::lock_guard l(mu_);
    gateOpen_ = true;
  }
  cv_.notify_all();
  const size_t seen = TokenRequests();
  // A live poller asks every 20 ms; a stopped one never again.
  EXPECT_FALSE(WaitUntil([&] { return TokenRequests() > seen; }, std::chrono::milliseconds(1500)));
  EXPECT_FALSE(store->IsAuthenticated());
  EXPECT_TRUE(store->EnvForGit().empty());
  EXPECT_FALSE(fs::exists(config_ + "/git-credentials.json"));

  // A fresh start after the sign-out works as usual.
  Codes("device_code=dev-3&user_code=CCCC-DDDD&verification_uri=v&interval=1");
  auto again = store->StartDeviceFlow();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->user_code(), "CCCC-DDDD");
  EXPECT_TRUE(Finished(*store).complete());
  EXPECT_TRUE(store->IsAuthenticated());
}

TEST_F(SignIn, ASignOutDuringAStartKeepsThatStartFromPolling) {
  host_.Script("POST", "/login/device/code",
               {StandIn::Reply(200, "device_code=d&user_code=u&verification_uri=v&interval=1")
                    .After(std::chrono::seconds(3))});
  Answer("access_token=" + goodToken_);
  auto store = Store();
  base::Result<v1::GitAuthDeviceStartResult> r;
  std::thread start([&] { r = store->StartDeviceFlow(); });
  ASSERT_TRUE(WaitUntil([&] { return !host_.RequestsTo("POST", "/login/device/code").empty(); }, kLong));
  // Polls and the sign-out are not held up by the start's request.
  const auto t0 = Clock::now();
  EXPECT_EQ(store->PollDeviceFlow().error(), "no device flow in progress");
  ASSERT_TRUE(store->Logout());
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(2500));
  start.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(store->PollDeviceFlow().error(), "no device flow in progress");
  EXPECT_EQ(TokenRequests(), 0u);
  EXPECT_FALSE(store->IsAuthenticated());
}

TEST_F(SignIn, StartsAtTheSameTimeShareOneRequestAndOneCode) {
  host_.Script("POST", "/login/device/code",
               {StandIn::Reply(200, "device_code=d&user_code=SAME-CODE&verification_uri=v&interval=1")
                    .After(std::chrono::milliseconds(300)),
                StandIn::Reply(200, "device_code=d2&user_code=OTHER-CODE&verification_uri=v&interval=1")});
  auto store = Store();
  std::vector<base::Result<v1::GitAuthDeviceStartResult>> got(4);
  std::vector<std::thread> starts;
  for (auto& r : got) starts.emplace_back([&store, &r] { r = store->StartDeviceFlow(); });
  for (auto& t : starts) t.join();
  for (const auto& r : got) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->user_code(), "SAME-CODE");
  }
  EXPECT_EQ(host_.RequestsTo("POST", "/login/device/code").size(), 1u);
}

TEST_F(SignIn, PastedTokens) {
  testsupport::ClosedPort closed;
  auto store = Store();
  struct Case {
    std::string name, token, user, error;
  } cases[] = {
      {"refused", "gho_wrong", R"({"login":"octocat"})", "invalid token: github API returned 401"},
      {"no login", goodToken_, R"({"login":""})", "invalid token: empty username in response"},
      {"not json", goodToken_, "<html>", "invalid token: invalid JSON"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    userBody_ = c.user;
    auto st = store->SetToken(c.token);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::HasPrefix(st.error().message(), c.error)) << st.error().message();
    EXPECT_FALSE(store->IsAuthenticated());
    EXPECT_FALSE(fs::exists(config_ + "/git-credentials.json"));
  }
  auto o = Options();
  o.apiURL = closed.URL();
  auto offline = Store(o);
  auto st = offline->SetToken(goodToken_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::HasPrefix(st.error().message(), "invalid token: GET ")) << st.error().message();

  userBody_ = R"({"login":"octocat"})";
  ASSERT_TRUE(store->SetToken(goodToken_));
  EXPECT_EQ(store->Username(), "octocat");
  // The token is never part of an error text.
  goodToken_ = "gho_next";
  st = store->SetToken("gho_secret_value");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().find("gho_secret_value"), std::string::npos);
  // A refused token leaves the stored one.
  EXPECT_EQ(store->Token(), "gho_good");
  ASSERT_TRUE(store->Logout());
  ASSERT_TRUE(store->Logout());  // also without a file
  EXPECT_FALSE(store->IsAuthenticated());
}

TEST_F(SignIn, TheCredentialsFileIsReplacedWholeAndOwnerOnly) {
  const std::string cred = config_ + "/git-credentials.json";
  WriteFile(cred, R"({"token":"gho_old","username":"old"})");
  ::chmod(cred.c_str(), 0644);
  const ino_t before = InodeOf(cred);
  // A reader that keeps the old file open sees the old file whole.
  const int reader = ::open(cred.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);

  auto store = Store();
  EXPECT_EQ(store->Token(), "gho_old");
  EXPECT_EQ(store->Username(), "old");
  ASSERT_TRUE(store->SetToken(goodToken_));
  EXPECT_EQ(ReadFile(cred), R"({"token":"gho_good","username":"octocat"})");
  EXPECT_EQ(ModeOf(cred), 0600u);
  EXPECT_NE(InodeOf(cred), before);
  EXPECT_FALSE(fs::exists(cred + ".tmp"));
  char buf[128] = {};
  ASSERT_GT(::pread(reader, buf, sizeof buf - 1, 0), 0);
  EXPECT_STREQ(buf, R"({"token":"gho_old","username":"old"})");
  ::close(reader);

  // A file that is not ours to read as credentials starts signed out.
  for (const std::string bad : {"", "{", R"({"token":""})", R"(["x"])", R"({"token":5})"}) {
    SCOPED_TRACE(bad);
    WriteFile(cred, bad);
    auto s = Store();
    EXPECT_FALSE(s->IsAuthenticated());
    EXPECT_TRUE(s->EnvForGit().empty());
  }
}

/// Runs the askpass script with the prompt as git does; its standard output.
std::string Ask(const std::string& script, const std::string& prompt, const std::string& token) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  SetEnv(env, "QUENLOR_GIT_TOKEN=" + token);
  RunOutcome r = SpawnCapture(script, {prompt}, "/", env, {}, std::chrono::seconds(30));
  EXPECT_TRUE(r.ok()) << r.FailureText() << r.err;
  return r.out;
}

TEST_F(SignIn, TheAskpassScriptAnswersOnlyTheHostsOwnPrompts) {
  auto store = Store();
  const std::string script = store->AskpassPath();
  EXPECT_EQ(ModeOf(script), 0700u);
  const std::string origin = host_.URL();  // http://127.0.0.1:<port>
  const std::string hostPort = origin.substr(7);
  struct Case {
    std::string prompt, want;
  } cases[] = {
      {"Username for '" + origin + "': ", "x-access-token\n"},
      {"Password for 'http://x-access-token@" + hostPort + "': ", "tok'en\"$x\n"},
      // Another remote, or the host under another name, scheme or user.
      {"Username for 'https://gitlab.com': ", ""},
      {"Password for 'https://x-access-token@gitlab.com': ", ""},
      {"Password for 'https://x-access-token@" + hostPort + "': ", ""},
      {"Password for 'http://someone@" + hostPort + "': ", ""},
      {"Password for 'http://x-access-token@" + hostPort + ".evil.com': ", ""},
      {"Password for 'http://x-access-token@" + hostPort + "'@evil.com': ", ""},
      {"Username for '" + origin + "/owner/repo.git'@evil.com': ", ""},
      {"Password for 'http://x-access-token@evil.com/" + hostPort + "': ", ""},
      {"Are you sure you want to continue connecting (yes/no)? ", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    EXPECT_EQ(Ask(script, c.prompt, "tok'en\"$x"), c.want);
  }

  // GitHub's own script, for the default host.
  EXPECT_EQ(AskpassScript("https://github.com"),
            "#!/bin/sh\n"
            "case \"$1\" in\n"
            "  \"Username for 'https://github.com': \") echo \"x-access-token\" ;;\n"
            "  \"Password for 'https://x-access-token@github.com': \") printf '%s\\n' \"$QUENLOR_GIT_TOKEN\" ;;\n"
            "esac\n");

  // A script that differs by one byte, or is open to others, is rewritten at start.
  const std::string good = ReadFile(script);
  std::string changed = good;
  changed[changed.size() - 2] = 'x';
  WriteFile(script, changed);
  store = Store();
  EXPECT_EQ(ReadFile(script), good);
  ::chmod(script.c_str(), 0777);
  store = Store();
  EXPECT_EQ(ModeOf(script), 0700u);
  EXPECT_EQ(ReadFile(script), good);

  // An address the script could not name safely is refused.
  for (const std::string bad : {"ftp://host", "https://host/path", "https://a\"b", "https://h$(id)", "https://u@h", ""}) {
    SCOPED_TRACE(bad);
    auto o = Options();
    o.webURL = bad;
    auto s = NewAuth(config_, o);
    ASSERT_FALSE(s);
    EXPECT_TRUE(base::HasPrefix(s.error().message(), "write askpass: ")) << s.error().message();
  }
  // A configuration folder where the script cannot be written.
  const std::string notAFolder = tmp_.Write("plain-file", "x");
  auto s = NewAuth(notAFolder, Options());
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::HasPrefix(s.error().message(), "write askpass: ")) << s.error().message();
}

struct NoProxy {
  testsupport::ScopedEnv a{"http_proxy", nullptr}, b{"HTTP_PROXY", nullptr}, c{"all_proxy", nullptr},
      d{"ALL_PROXY", nullptr};
};

/// git http-backend (CGI) behind a stand-in, serving repositories under
/// root to requests whose Basic credentials are want (base64).
StandIn::Reply Backend(const StandIn::Request& req, const std::string& root, const std::string& want) {
  if (req.Header("Authorization") != "Basic " + want)
    return StandIn::Reply(401, "", {{"WWW-Authenticate", "Basic realm=\"git\""}});
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (std::string entry : {"GIT_PROJECT_ROOT=" + root, std::string("GIT_HTTP_EXPORT_ALL=1"),
                            "REQUEST_METHOD=" + req.method, "PATH_INFO=" + req.path, "QUERY_STRING=" + req.query,
                            "CONTENT_TYPE=" + req.Header("Content-Type"),
                            "CONTENT_LENGTH=" + std::to_string(req.body.size()), std::string("REMOTE_USER=user"),
                            std::string("REMOTE_ADDR=127.0.0.1")})
    SetEnv(env, entry);
  if (!req.Header("Content-Encoding").empty()) SetEnv(env, "HTTP_CONTENT_ENCODING=" + req.Header("Content-Encoding"));
  if (!req.Header("Git-Protocol").empty()) SetEnv(env, "GIT_PROTOCOL=" + req.Header("Git-Protocol"));
  RunOutcome r = SpawnCapture("git", {"http-backend"}, root, env, req.body, std::chrono::seconds(60));
  if (!r.ok()) return StandIn::Reply(500, r.err);
  size_t end = r.out.find("\r\n\r\n"), skip = 4;
  if (end == std::string::npos) end = r.out.find("\n\n"), skip = 2;
  if (end == std::string::npos) return StandIn::Reply(500, "bad CGI answer");
  StandIn::Reply reply(200, r.out.substr(end + skip));
  for (std::string line : base::Split(r.out.substr(0, end), '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = line.substr(0, colon), value = Trim(line.substr(colon + 1));
    if (name == "Status") {
      reply.status = std::stoi(value);
    } else if (name != "Content-Length") {
      reply.headers.emplace_back(name, value);
    }
  }
  return reply;
}

TEST_F(SignIn, GitUsesTheTokenWithTheHostAndNeverWithAnotherRemote) {
  NoProxy no_proxy;
  const std::string served = tmp_.Join("served");
  fs::create_directories(served);
  Git(served, {"init", "-q", "--bare", served + "/repo.git"});
  const std::string seed = Folder("seed", true);
  Git(seed, {"push", "-q", served + "/repo.git", "main"});
  // base64("x-access-token:gho_good")
  const std::string basic = "eC1hY2Nlc3MtdG9rZW46Z2hvX2dvb2Q=";
  host_.Route("*", "/repo.git/*", [&](const StandIn::Request& req) { return Backend(req, served, basic); });
  // Another HTTPS remote that asks for credentials too.
  StandIn other;
  other.Route("*", "/repo.git/*", [&](const StandIn::Request& req) { return Backend(req, served, basic); });

  auto store = Store();
  ASSERT_TRUE(store->SetToken(goodToken_));
  Service svc(resolver_, store);
  const std::string repo = Folder("p");
  Git(repo, {"init", "-q"});
  Git(repo, {"remote", "add", "origin", host_.URL() + "/repo.git"});
  Git(repo, {"remote", "add", "other", other.URL() + "/repo.git"});

  ASSERT_TRUE(svc.Fetch("p", "origin"));
  EXPECT_EQ(Trim(Git(repo, {"rev-parse", "origin/main"})), Head(seed));
  Git(repo, {"checkout", "-q", "-b", "main", "origin/main"});
  Commit(repo, "new.txt", "new\n", "from p");
  auto pushed = svc.Push("p", "origin", "main", false, false);
  ASSERT_TRUE(pushed) << pushed.error().message();
  EXPECT_EQ(Trim(Git(served + "/repo.git", {"rev-parse", "main"})), Head(repo));

  auto refused = svc.Fetch("p", "other");
  ASSERT_FALSE(refused);
  for (const auto& req : other.Requests()) {
    EXPECT_NE(req.Header("Authorization"), "Basic " + basic);
  }
  EXPECT_FALSE(other.Requests().empty());
  EXPECT_EQ(refused.error().message().find("gho_good"), std::string::npos);

  // Signed out, the host asks in vain too.
  ASSERT_TRUE(store->Logout());
  auto anonymous = svc.Fetch("p", "origin");
  ASSERT_FALSE(anonymous);
  EXPECT_TRUE(Is(anonymous.error(), ErrAuthRequired)) << anonymous.error().message();
}

}  // namespace
}  // namespace quenlor::git::testing
