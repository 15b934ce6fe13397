// The herdr-core stand-in over its socket: a raw client writes request
// lines and reads answer and notification lines, and the framed history
// stream, as herdr-core's clients do.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "pkg/base/fd.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "pkg/base/unix_socket.h"
#include "testsupport/herdr_standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::testsupport {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// One client connection with a read buffer and a deadline per read.
class Client {
 public:
  explicit Client(const std::string& socket) {
    auto addr = base::UnixSocketAddress(socket);
    if (!addr) return;
    fd_ = base::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) fd_.reset();
  }
  bool ok() const { return fd_.valid(); }
  bool Write(std::string_view data) { return base::WriteFull(fd_.get(), data); }
  bool Request(const std::string& method, const json& params = json::object(), json id = 1) {
    return Write(json{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}}.dump() + "\n");
  }
  // The next line; nullopt at the end of the stream or after the limit.
  std::optional<std::string> Line(std::chrono::milliseconds limit = 10s) {
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      if (!More(limit)) return std::nullopt;
    }
  }
  std::optional<json> Json(std::chrono::milliseconds limit = 10s) {
    auto l = Line(limit);
    if (!l) return std::nullopt;
    return json::parse(*l, nullptr, false);
  }
  // A request and its answer on a fresh connection.
  static json Call(const std::string& socket, const std::string& method, const json& params = json::object()) {
    Client c(socket);
    if (!c.ok() || !c.Request(method, params)) return nullptr;
    auto j = c.Json();
    return j ? *j : json(nullptr);
  }
  struct Frame {
    uint32_t channel = 0;
    int kind = 0;
    std::string payload;
  };
  std::optional<Frame> ReadFrame(std::chrono::milliseconds limit = 10s) {
    while (buf_.size() < 9)
      if (!More(limit)) return std::nullopt;
    auto u32 = [&](size_t at) {
      uint32_t v = 0;
      for (int i = 3; i >= 0; i--) v = (v << 8) | static_cast<unsigned char>(buf_[at + i]);
      return v;
    };
    Frame f{u32(0), static_cast<unsigned char>(buf_[4]), ""};
    uint32_t n = u32(5);
    while (buf_.size() < 9 + n)
      if (!More(limit)) return std::nullopt;
    f.payload = buf_.substr(9, n);
    buf_.erase(0, 9 + n);
    return f;
  }
  bool WriteFrame(uint32_t channel, uint8_t kind, const std::string& payload) {
    std::string f(9, '\0');
    for (int i = 0; i < 4; i++) f[i] = static_cast<char>(channel >> (8 * i));
    f[4] = static_cast<char>(kind);
    for (int i = 0; i < 4; i++) f[5 + i] = static_cast<char>(payload.size() >> (8 * i));
    return Write(f + payload);
  }

 private:
  bool More(std::chrono::milliseconds limit) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  base::Fd fd_;
  std::string buf_;
};

class CoreStandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmux_ = std::shared_ptr<Tmux>(Tmux::Start());
    if (!tmux_) GTEST_SKIP() << "tmux is missing";
    socket_ = tmp_.Join("rt/herdr-core-test.sock");
    core_ = CoreStandin::Start({.socket = socket_, .tmux = tmux_});
    ASSERT_TRUE(core_);
  }
  TempDir tmp_;
  std::shared_ptr<Tmux> tmux_;
  std::string socket_;
  std::unique_ptr<CoreStandin> core_;
};

TEST_F(CoreStandinTest, TerminalsRunListTakeTextReadLabelAndKill) {
  std::filesystem::create_directories(tmp_.Join("proj"));
  json run = Client::Call(socket_, "terminal.run", {{"argv", {"sleep", "30"}}, {"cwd", tmp_.Join("proj")}});
  ASSERT_TRUE(run.contains("result")) << run;
  EXPECT_EQ(run["id"], 1);
  EXPECT_EQ(run["jsonrpc"], "2.0");
  const std::string a = run["result"]["terminal"]["address"];
  EXPECT_EQ(a, "t1");

  // The record, with the foreground process read from the pane.
  json term;
  ASSERT_TRUE(WaitUntil([&] {
    json list = Client::Call(socket_, "terminal.list");
    if (!list.contains("result") || list["result"]["terminals"].size() != 1) return false;
    term = list["result"]["terminals"][0];
    return term["foreground"].is_object() && term["foreground"]["name"] == "sleep";
  })) << term;
  EXPECT_EQ(term["argv"], json({"sleep", "30"}));
  EXPECT_EQ(term["cwd"], tmp_.Join("proj"));
  EXPECT_EQ(term["state"], "live");
  EXPECT_EQ(term["cols"], 80);
  EXPECT_EQ(term["rows"], 24);
  EXPECT_GT(term["created_ms"].get<int64_t>(), 0);
  EXPECT_TRUE(term["status"].is_null());
  EXPECT_EQ(term["reported"], false);
  EXPECT_EQ(term["labels"], json::object());
  EXPECT_EQ(term["foreground"]["argv"], json({"sleep", "30"}));
  EXPECT_EQ(term["foreground"]["cwd"], tmp_.Join("proj"));

  // A shell terminal takes text and shows it.
  const std::string sh = core_->AddTerminal(tmp_.path(), {});
  ASSERT_EQ(sh, "t2");
  EXPECT_TRUE(
      Client::Call(socket_, "terminal.send", {{"terminal", sh}, {"text", "echo hi-$((6*7))\r"}}).contains("result"));
  ASSERT_TRUE(WaitUntil([&] {
    json r = Client::Call(socket_, "terminal.read", {{"terminal", sh}, {"lines", 0}});
    return r["result"]["text"].get<std::string>().find("hi-42") != std::string::npos;
  }));

  // Labels merge; status, reported and overrides show in the list.
  Client::Call(socket_, "terminal.label", {{"terminal", a}, {"labels", {{"quenlor.title", "One"}}}});
  Client::Call(socket_, "terminal.label", {{"terminal", a}, {"labels", {{"x", "y"}}}});
  core_->SetStatus(a, {{"app", "claude-code"}, {"state", "working"}});
  core_->SetReported(a, true);
  core_->SetField(a, "name", "named");
  json list = Client::Call(socket_, "terminal.list");
  json rec = list["result"]["terminals"][0];
  EXPECT_EQ(rec["labels"], json({{"quenlor.title", "One"}, {"x", "y"}}));
  EXPECT_EQ(rec["status"], json({{"app", "claude-code"}, {"state", "working"}}));
  EXPECT_EQ(rec["reported"], true);
  EXPECT_EQ(rec["name"], "named");

  // A killed terminal leaves the list; unknown terminals and methods are refused.
  EXPECT_TRUE(Client::Call(socket_, "terminal.kill", {{"terminal", a}}).contains("result"));
  list = Client::Call(socket_, "terminal.list");
  ASSERT_EQ(list["result"]["terminals"].size(), 1u);
  EXPECT_EQ(list["result"]["terminals"][0]["address"], sh);
  json err = Client::Call(socket_, "terminal.read", {{"terminal", a}});
  EXPECT_EQ(err["error"]["data"]["kind"], "not_found") << err;
  EXPECT_TRUE(Client::Call(socket_, "terminal.frobnicate")["error"]["message"].is_string());

  // The requests in order, with their params.
  auto sends = core_->Requests("terminal.send");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0]["params"]["terminal"], sh);
  auto p = core_->WaitRequest("terminal.run");
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)["cwd"], tmp_.Join("proj"));
  EXPECT_FALSE(core_->WaitRequest("terminal.run", 50ms)) << "each request is handed out once";
}

TEST_F(CoreStandinTest, ATerminalWhoseProgramEndsIsNoLongerLive) {
  const std::string a = core_->AddTerminal(tmp_.path(), {"sh", "-c", "read x"});
  Client sub(socket_);
  ASSERT_TRUE(sub.Request("events.subscribe"));
  ASSERT_TRUE(sub.Json());
  ASSERT_TRUE(Client::Call(socket_, "terminal.send", {{"terminal", a}, {"text", "\r"}}).contains("result"));
  bool exited = false;
  while (auto n = sub.Json()) {
    if ((*n)["method"] == "terminal.exited") {
      exited = true;
      break;
    }
  }
  ASSERT_TRUE(exited);
  EXPECT_EQ(Client::Call(socket_, "terminal.list")["result"]["terminals"][0]["state"], "exited");
}

TEST_F(CoreStandinTest, SubscribersGetTheAnswerThenNotifications) {
  Client sub(socket_);
  ASSERT_TRUE(sub.Request("events.subscribe", json::object(), 1));
  auto answer = sub.Json();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["id"], 1);
  EXPECT_TRUE(answer->contains("result"));
  ASSERT_TRUE(core_->WaitSubscriptions(1));
  EXPECT_EQ(core_->Subscriptions(), 1);

  const std::string a = core_->AddTerminal(tmp_.path(), {});
  core_->Notify("custom.event");
  core_->SetStatus(a, {{"app", "codex-cli"}, {"state", "idle"}});
  std::vector<std::string> seen;
  bool heartbeat = false;
  while (seen.size() < 3 || !heartbeat) {
    auto n = sub.Json(5s);
    ASSERT_TRUE(n) << "seen " << seen.size();
    EXPECT_FALSE(n->contains("id")) << *n;
    if ((*n)["method"] == "heartbeat") {
      heartbeat = true;
    } else {
      seen.push_back((*n)["method"]);
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"terminal.created", "custom.event", "terminal.status"}));

  // A closed subscription is no longer counted.
  sub = Client(socket_);
  EXPECT_TRUE(WaitUntil([&] { return core_->Subscriptions() == 0; }));
}

TEST_F(CoreStandinTest, ASubscriberThatDoesNotReadIsDroppedNotWaitedFor) {
  Client stuck(socket_);
  ASSERT_TRUE(stuck.Request("events.subscribe"));
  ASSERT_TRUE(core_->WaitSubscriptions(1));
  // Notifications until the socket's buffers are full: each returns soon.
  const std::string big(1 << 16, 'x');
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 200 && core_->Subscriptions() > 0; i++) core_->Notify("event." + big);
  EXPECT_EQ(core_->Subscriptions(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The server still answers.
  EXPECT_TRUE(Client::Call(socket_, "server.status").contains("result"));
}

TEST_F(CoreStandinTest, TheHistoryStreamSendsHistoryThenLiveOutputThenGoesQuiet) {
  const std::string a = core_->AddTerminal(tmp_.path(), {"sh", "-c", "printf 'first\\033[1mbold\\033[0m\\n'; read x"});
  ASSERT_TRUE(
      WaitUntil([&] { return tmux_->Capture(core_->TmuxPane(a), false).find("firstbold") != std::string::npos; }));
  int chunks = 0;
  core_->SetLiveOutput([&]() -> std::optional<std::string> {
    if (chunks == 2) return std::nullopt;
    return "live" + std::to_string(++chunks);
  });

  Client c(socket_);
  // The hello's answer and the first frame may come in one read.
  ASSERT_TRUE(c.Request("hello", {{"framed", true}, {"generation", 1}}));
  auto hello = c.Json();
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["id"], 1);
  json attach{{"id", 2},
              {"jsonrpc", "2.0"},
              {"method", "terminal.attach"},
              {"params", {{"terminal", a}, {"cols", 80}, {"rows", 24}, {"observe", true}, {"history", 100}}}};
  ASSERT_TRUE(c.WriteFrame(0, 0, attach.dump()));
  auto ans = c.ReadFrame();
  ASSERT_TRUE(ans);
  EXPECT_EQ(ans->channel, 0u);
  json aj = json::parse(ans->payload);
  EXPECT_EQ(aj["id"], 2);
  const uint32_t ch = aj["result"]["channel"];
  EXPECT_NE(ch, 0u);
  std::string out;
  while (auto f = c.ReadFrame(1s)) {
    EXPECT_EQ(f->channel, ch);
    EXPECT_EQ(f->kind, 0);
    out += f->payload;
  }
  EXPECT_NE(out.find("first\x1b[1mbold"), std::string::npos) << out;
  EXPECT_NE(out.find("live1live2"), std::string::npos) << out;
  EXPECT_LT(out.find("bold"), out.find("live1"));
  auto params = core_->WaitRequest("terminal.attach");
  ASSERT_TRUE(params);
  EXPECT_EQ((*params)["history"], 100);
  // The client ends the channel; the server closes.
  ASSERT_TRUE(c.WriteFrame(ch, 2, ""));
  EXPECT_FALSE(c.ReadFrame(5s));
}

TEST_F(CoreStandinTest, FailuresHangupsAndScriptedAnswers) {
  core_->Fail("terminal.send", "agent is waiting", "blocked", 1);
  json err = Client::Call(socket_, "terminal.send", {{"terminal", "t9"}, {"text", "x"}});
  EXPECT_EQ(err["error"]["message"], "agent is waiting");
  EXPECT_EQ(err["error"]["data"]["kind"], "blocked");
  EXPECT_TRUE(err["error"]["code"].is_number_integer());
  // Once only: the next call gets the real answer (no such terminal).
  EXPECT_EQ(Client::Call(socket_, "terminal.send", {{"terminal", "t9"}})["error"]["data"]["kind"], "not_found");

  core_->Hangup("server.status");
  {
    Client c(socket_);
    ASSERT_TRUE(c.Request("server.status"));
    EXPECT_FALSE(c.Line());
  }
  core_->Hangup("server.status", false);
  EXPECT_TRUE(Client::Call(socket_, "server.status").contains("result"));

  core_->Script("terminal.list", {R"({"id":"1","jsonrpc":"2.0","result":{}})"});
  {
    Client c(socket_);
    ASSERT_TRUE(c.Request("terminal.list"));
    EXPECT_EQ(c.Line(), R"({"id":"1","jsonrpc":"2.0","result":{}})");
    EXPECT_FALSE(c.Line()) << "the connection closes after a scripted line";
  }
  EXPECT_TRUE(Client::Call(socket_, "terminal.list").contains("result"));

  core_->Fail("hello", "no frames here");
  Client c(socket_);
  ASSERT_TRUE(c.Request("hello", {{"framed", true}}));
  EXPECT_EQ((*c.Json())["error"]["message"], "no frames here");
}

TEST_F(CoreStandinTest, ServerStopAnswersAndRemovesTheSocket) {
  Client sub(socket_);
  ASSERT_TRUE(sub.Request("events.subscribe"));
  ASSERT_TRUE(sub.Json());
  EXPECT_TRUE(Client::Call(socket_, "server.stop").contains("result"));
  EXPECT_TRUE(core_->Stopped());
  EXPECT_FALSE(std::filesystem::exists(socket_)) << "gone before the answer";
  // Subscriptions end with the server.
  while (auto n = sub.Json(5s)) {
  }
  EXPECT_FALSE(Client(socket_).ok());
}

TEST(CoreStandinProgram, StartsASessionInTheBackgroundUntilStopped) {
  const std::string hc = StandinBin() + "/hc";
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  ASSERT_TRUE(runtime && *runtime);
  auto env = base::EnvironWith({{"HC_SESSION", "work-2"}, {"USER", "B.o-b"}});
  auto run = [&](std::vector<std::string> args, std::string input = "") {
    base::Command c;
    c.program = hc;
    c.args = std::move(args);
    c.env = env;
    return base::RunCapture(std::move(c), {.timeout = 10s, .input = input, .until_exit = true, .merge_stderr = true});
  };

  auto v = run({"--version"});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->out, "herdr-core 0.3.1\n");
  auto a = run({"attach", "t4"}, "typed\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->out, "attached t4 in work-2\ntyped\n");

  // The start returns once the server listens; the server lives on.
  auto st = run({"server", "start"});
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->status.ok()) << st->out;
  const std::string sock = std::string(runtime) + "/herdr-core/herdr-core-bob-work-2.sock";
  json status = Client::Call(sock, "server.status");
  EXPECT_TRUE(status.contains("result")) << status;
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && *data) {
    EXPECT_TRUE(std::filesystem::is_directory(std::string(data) + "/herdr-core/work-2"));
  }
  json t = Client::Call(sock, "terminal.run", {{"argv", json::array()}});
  EXPECT_EQ(t["result"]["terminal"]["address"], "t1") << t;

  EXPECT_TRUE(Client::Call(sock, "server.stop").contains("result"));
  EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(sock); }));
}

}  // namespace
}  // namespace quenlor::testsupport
