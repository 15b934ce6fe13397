#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <condition_variable>
#include <fstream>
#include <string>
#include <thread>

#include "agent/internal/notify/notify.h"
#include "agent/internal/notify/testing_test.h"
#include "agent/internal/notify/wire.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"

namespace quenlor::notify {
namespace {

using namespace std::chrono_literals;
using testing::Inbox;
using testing::LineClient;
using testing::RecordingSender;
using testing::RunningListener;

nlohmann::json Parse(const std::optional<std::string>& line) {
  EXPECT_TRUE(line.has_value());
  if (!line) return nlohmann::json();
  auto j = base::ParseJSON(*line);
  EXPECT_TRUE(j.has_value()) << *line;
  return j ? *j : nlohmann::json();
}

class ServerTest : public ::testing::Test {
 protected:
  /// Handlers with only the recording sender.
  Handlers Sending() { return testing::WithSender(RecordingSender(inbox)); }

  testsupport::TempDir dir;
  std::string path = dir.Join("cfg/agent.sock");
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
};

TEST_F(ServerTest, NotificationsReachTheSender) {
  RunningListener l(path, Sending());
  ASSERT_TRUE(l.WaitServing());
  LineClient c(path);
  ASSERT_TRUE(c.ok());

  EXPECT_EQ(*c.Ask(R"({"title":"Build done"})"), R"({"ok":true})");
  EXPECT_EQ(*c.Ask(R"({"type":"alert","body":"disk full","level":"warning","dedupeKey":"d"})"), R"({"ok":true})");
  EXPECT_EQ(*c.Ask(R"({"type":"notify","title":"x","level":"critical","session":"s1","seq":3})"), R"({"ok":true})");
  EXPECT_EQ(Parse(c.Ask(R"({"type":"alert"})"))["error"], "empty notification");
  EXPECT_EQ(Parse(c.Ask(R"({"type":"something-new"})"))["error"], "empty notification");

  auto got = inbox->Got();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Title, "Build done");
  EXPECT_EQ(got[0].Kind, "");
  EXPECT_EQ(got[1].Body, "disk full");
  EXPECT_EQ(got[1].Kind, "alert");
  EXPECT_EQ(got[1].Level, "info");
  EXPECT_EQ(got[1].DedupeKey, "d");
  EXPECT_EQ(got[2].Level, "critical");
  EXPECT_EQ(got[2].ChatSession, "s1");
  EXPECT_EQ(got[2].Seq, 3u);

  // The sender's error is the answer; the connection stays usable.
  inbox->refuse = "no phone paired";
  auto refused = Parse(c.Ask(R"({"title":"a"})"));
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"], "no phone paired");
  inbox->refuse.reset();
  EXPECT_EQ(*c.Ask(R"({"title":"b"})"), R"({"ok":true})");
}

TEST_F(ServerTest, BadLinesAreAnsweredAndTheConnectionGoesOn) {
  RunningListener l(path, Sending());
  ASSERT_TRUE(l.WaitServing());
  LineClient c(path);
  ASSERT_TRUE(c.ok());
  // Several requests in one write are answered in order.
  ASSERT_TRUE(c.Write("\n{nope\n[1,2]\n{\"title\":5}\n{\"title\":\"ok\"}\r\n"));
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    auto a = Parse(c.ReadLine());
    EXPECT_EQ(a["ok"], false);
    EXPECT_TRUE(base::HasPrefix(a.value("error", ""), "bad request: ")) << a.dump();
  }
  EXPECT_EQ(*c.ReadLine(), R"({"ok":true})");
  EXPECT_EQ(inbox->Got().size(), 1u);
}

TEST_F(ServerTest, AHalfClosedClientGetsEveryAnswer) {
  // The tool waits until the client has shut its writing side.
  auto shut = std::make_shared<base::Stop>();
  Handlers h = Sending();
  h.tools["block"] = [shut](base::Stop, const std::string&, const std::string&) -> base::Result<std::string> {
    if (!shut->WaitFor(20s)) return base::Fail("never shut");
    return std::string("\"after shutdown\"");
  };
  RunningListener l(path, std::move(h));
  ASSERT_TRUE(l.WaitServing());
  struct Case {
    std::string name, sent;
    std::vector<std::string> answers;
  } cases[] = {
      // First, so that its handler still waits when the client shuts its side.
      {"handler still running", "{\"type\":\"tool\",\"op\":\"block\"}\n",
       {R"({"ok":true,"result":"after shutdown"})"}},
      {"line end", "{\"title\":\"a\"}\n", {R"({"ok":true})"}},
      {"no line end", "{\"title\":\"b\"}", {R"({"ok":true})"}},
      {"carriage return, no line feed", "{\"title\":\"c\"}\r", {R"({"ok":true})"}},
      {"two requests", "{\"title\":\"d\"}\n{\"title\":\"e\"}", {R"({"ok":true})", R"({"ok":true})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineClient conn(path);
    ASSERT_TRUE(conn.Write(c.sent));
    ASSERT_TRUE(conn.CloseWrite());
    shut->Raise();
    for (const auto& want : c.answers) EXPECT_EQ(conn.ReadLine().value_or("(closed)"), want);
    EXPECT_TRUE(conn.ClosedByServer()) << "the pipe closes after the last answer";
  }
  auto got = inbox->Got();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[1].Title, "b");
  EXPECT_EQ(got[2].Title, "c");
}

TEST_F(ServerTest, AnOversizedLineClosesOnlyThatConnectionWithoutAnAnswer) {
  RunningListener l(path, Sending());
  ASSERT_TRUE(l.WaitServing());

  // A line that fits exactly: 1 MiB with its line end.
  const std::string head = R"({"title":")", tail = R"("})";
  std::string fits = head + std::string((1 << 20) - 1 - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(fits.size() + 1, size_t(1) << 20);
  {
    LineClient c(path);
    EXPECT_EQ(*c.Ask(fits), R"({"ok":true})");
  }

  // One byte more, then a request that would be answered: the connection
  // closes with no answer at all, and the request after it is never read.
  LineClient big(path);
  ASSERT_TRUE(big.ok());
  std::thread writer([&] { big.Write(fits + "a\n" + R"({"title":"after"})" + "\n"); });
  EXPECT_TRUE(big.ClosedByServer()) << "an answer came, or the server kept the connection";
  writer.join();
  EXPECT_EQ(inbox->Got().size(), 1u);

  // The listener itself goes on.
  LineClient next(path);
  EXPECT_EQ(*next.Ask(R"({"title":"still here"})"), R"({"ok":true})");
  EXPECT_EQ(inbox->Got().size(), 2u);
}

TEST_F(ServerTest, MissingHandlersGiveTheirFixedAnswers) {
  // An empty function in the record is the same as none.
  Handlers h = Sending();
  h.tools["install"] = nullptr;
  RunningListener l(path, std::move(h));
  ASSERT_TRUE(l.WaitServing());
  LineClient c(path);
  struct Case {
    std::string request, error;
  } cases[] = {
      {R"({"type":"merge","cwd":"/x"})", "auto-merge is not available here"},
      {R"({"type":"hosting","op":"deploy"})", "hosting tools are not available on this agent"},
      {R"({"type":"publish"})", "publishing isn't turned on for this computer's Quenlor"},
      {R"({"type":"tool","op":"install"})",
       "this computer's Quenlor doesn't have the install tool; update the desktop app"},
      {R"({"type":"tool","op":"storage"})",
       "this computer's Quenlor doesn't have the storage tool; update the desktop app"},
      {R"({"type":"integrations"})", "integrations aren't turned on for this computer's Quenlor"},
      {R"({"type":"hosting_ticket","slug":"s"})", "no Quenlor desktop app is running on this computer"},
      {R"({"type":"storage","need":5})", "storage cleanup is not available on this agent"},
      {R"({"type":"automations","op":"list"})", "automations are not available on this agent"},
      {R"({"type":"wake","prompt":"go"})", "autonomous turns are not available here"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.request);
    auto a = Parse(c.Ask(k.request));
    EXPECT_EQ(a, (nlohmann::json{{"ok", false}, {"error", k.error}}));
  }
  EXPECT_TRUE(inbox->Got().empty());
}

TEST_F(ServerTest, HandlersGetTheirArgumentsAndShapeTheAnswer) {
  struct Seen {
    std::mutex mu;
    std::vector<std::string> calls;
    void Add(std::string s) {
      std::lock_guard lock(mu);
      calls.push_back(std::move(s));
    }
  };
  auto seen = std::make_shared<Seen>();
  Handlers h = Sending();
  h.tools["echo"] = [seen](base::Stop stop, const std::string& cwd, const std::string& args)
      -> base::Result<std::string> {
    seen->Add("echo " + cwd + " " + args + (stop.Raised() ? " stopped" : ""));
    return R"({"echoed":)" + args + "}";
  };
  h.tools["fail"] = [](base::Stop, const std::string&, const std::string&) -> base::Result<std::string> {
    return base::Fail("bad args: not an object");
  };
  h.hosting = [seen](base::Stop, const std::string& op, const std::string& cwd, const std::string& args,
                     const std::string& ticket) -> base::Result<std::string> {
    seen->Add("hosting " + op + " " + cwd + " [" + args + "] " + ticket);
    return std::string(R"(["deployed"])");
  };
  h.storage = [seen](base::Stop, uint64_t need) {
    seen->Add("storage " + std::to_string(need));
    return std::string("Enough space: 12.3 GB free.");
  };
  h.ticket = [](base::Stop, const std::string& slug, const std::string& title, bool auto_only) {
    if (slug == "none") return TicketResult{"", "", "declined", true};
    return TicketResult{"tk-" + slug + "-" + title + (auto_only ? "-auto" : ""), "2030-01-01T00:00:00Z", "", false};
  };
  h.automations = [seen](const std::string& op, const std::string& body,
                         const std::string& id) -> base::Result<std::string> {
    seen->Add("automations " + op + " " + body + " " + id);
    if (op == "empty") return std::string();
    if (op == "fail") return base::Fail("no such automation");
    return std::string(R"({"id":"a1"})");
  };
  h.merge = [](const std::string& action, const std::string& cwd) {
    return MergeResult{"conflicts", {"a.txt", "b.txt"}, "main", action + " in " + cwd, ""};
  };
  h.wake = [seen](const WakeRequest& w) {
    seen->Add("wake " + w.Prompt + " " + w.SeenPath + " " + std::to_string(w.Depth) + " " + w.Pi);
    return WakeResult{false, "sess-1", "busy"};
  };
  RunningListener l(path, std::move(h));
  ASSERT_TRUE(l.WaitServing());
  LineClient c(path);

  struct Case {
    std::string request;
    nlohmann::json want;
  } cases[] = {
      {R"({"type":"tool","op":"echo","cwd":"/w","args":{"a":1}})", {{"ok", true}, {"result", {{"echoed", {{"a", 1}}}}}}},
      {R"({"type":"tool","op":"fail"})", {{"ok", false}, {"error", "bad args: not an object"}}},
      {R"({"type":"hosting","op":"deploy","cwd":"/p","ticket":"t9"})", {{"ok", true}, {"result", nlohmann::json::array({"deployed"})}}},
      {R"({"type":"storage","need":2147483648})", {{"ok", true}, {"detail", "Enough space: 12.3 GB free."}}},
      {R"({"type":"storage"})", {{"ok", true}, {"detail", "Enough space: 12.3 GB free."}}},
      {R"({"type":"hosting_ticket","slug":"site","chatTitle":"c","autoOnly":true})",
       {{"ok", true}, {"ticket", "tk-site-c-auto"}, {"expires_at", "2030-01-01T00:00:00Z"}}},
      {R"({"type":"hosting_ticket","slug":"none"})", {{"ok", false}, {"error", "declined"}, {"final", true}}},
      {R"({"type":"automations","op":"upsert","json":"{\"name\":\"n\"}","automationId":"au1"})",
       {{"ok", true}, {"json", R"({"id":"a1"})"}}},
      {R"({"type":"automations","op":"empty","json":{"k":[1]}})", {{"ok", true}}},
      {R"({"type":"automations","op":"fail"})", {{"ok", false}, {"error", "no such automation"}}},
      {R"({"type":"merge","action":"continue","cwd":"/wt"})",
       {{"ok", true}, {"status", "conflicts"}, {"conflicts", {"a.txt", "b.txt"}}, {"base_branch", "main"},
        {"detail", "continue in /wt"}}},
      {R"({"type":"wake","prompt":"go on","seen":"/s","depth":2,"pi":{"x":true}})",
       {{"ok", true}, {"session", "sess-1"}, {"detail", "busy"}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.request);
    EXPECT_EQ(Parse(c.Ask(k.request)), k.want);
  }
  // The automations result is one JSON string holding the text, not an object.
  EXPECT_NE(c.Ask(R"({"type":"automations","op":"get"})")->find(R"("json":"{\"id\":\"a1\"}")"), std::string::npos);

  std::lock_guard lock(seen->mu);
  EXPECT_EQ(seen->calls, (std::vector<std::string>{
                             R"(echo /w {"a":1})",
                             "hosting deploy /p [] t9",
                             "storage 2147483648",
                             "storage 0",
                             R"(automations upsert {"name":"n"} au1)",
                             R"(automations empty {"k":[1]} )",
                             "automations fail  ",
                             R"(wake go on /s 2 {"x":true})",
                             "automations get  ",
                         }));
}

TEST_F(ServerTest, RawMembersReachHandlersAndAnswersAsSent) {
  struct Seen {
    std::mutex mu;
    std::vector<std::string> raw;
    void Add(std::string s) {
      std::lock_guard lock(mu);
      raw.push_back(std::move(s));
    }
  };
  auto seen = std::make_shared<Seen>();
  Handlers h = Sending();
  h.tools["echo"] = [seen](base::Stop, const std::string&, const std::string& args) -> base::Result<std::string> {
    seen->Add(args);
    return args;
  };
  h.automations = [seen](const std::string&, const std::string& body, const std::string&)
      -> base::Result<std::string> {
    seen->Add(body);
    return std::string();
  };
  h.wake = [seen](const WakeRequest& w) {
    seen->Add(w.Pi);
    return WakeResult{true, "s", ""};
  };
  RunningListener l(path, std::move(h));
  ASSERT_TRUE(l.WaitServing());
  LineClient c(path);

  const std::string args = R"({"z":1, "a":[1e3,1.50,123456789012345678901234567890,-0.0],"m":{"y":"\u00e9","b":true}})";
  EXPECT_EQ(c.Ask(R"({"type":"tool","op":"echo","args":)" + args + "}").value_or(""),
            R"({"ok":true,"result":)" + args + "}");
  EXPECT_EQ(c.Ask(R"({"type":"automations","op":"upsert","json": {"y":2.50, "x":1E+2} })").value_or(""),
            R"({"ok":true})");
  EXPECT_EQ(c.Ask(R"({"type":"wake","prompt":"p","pi":[ 10000000000000000000000 , {"b":0,"a":0} ]})").value_or(""),
            R"({"ok":true,"session":"s"})");
  std::lock_guard lock(seen->mu);
  EXPECT_EQ(seen->raw, (std::vector<std::string>{args, R"({"y":2.50, "x":1E+2})",
                                                 R"([ 10000000000000000000000 , {"b":0,"a":0} ])"}));
}

TEST_F(ServerTest, AtTheCapANewClientTakesTheLongestWaitingConnectionsPlace) {
  RunningListener l(path, Sending(), ListenOptions{.max_connections = 4});
  ASSERT_TRUE(l.WaitServing());
  // Four connections that drip: each sent the start of a line and no more.
  std::vector<std::unique_ptr<LineClient>> drips;
  for (int i = 0; i < 4; i++) {
    drips.push_back(std::make_unique<LineClient>(path));
    ASSERT_TRUE(drips.back()->Write(R"({"title":)"));
  }
  LineClient normal(path);
  EXPECT_EQ(normal.Ask(R"({"title":"normal"})").value_or("(closed)"), R"({"ok":true})");
  EXPECT_TRUE(drips[0]->ClosedByServer()) << "the oldest waiting connection was closed";
  // The others were left alone and finish their requests.
  for (int i = 1; i < 4; i++) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(drips[i]->Write("\"drip " + std::to_string(i) + "\"}\n"));
    EXPECT_EQ(drips[i]->ReadLine().value_or("(closed)"), R"({"ok":true})");
  }
  EXPECT_EQ(inbox->Got().size(), 4u);
}

TEST_F(ServerTest, AtTheCapAConnectionBeingHandledIsNeverCut) {
  auto released = std::make_shared<base::Stop>();
  auto started = std::make_shared<std::atomic<int>>(0);
  Handlers h = Sending();
  h.tools["block"] = [released, started](base::Stop, const std::string&, const std::string&)
      -> base::Result<std::string> {
    (*started)++;
    if (!released->WaitFor(20s)) return base::Fail("never released");
    return std::string("\"released\"");
  };
  RunningListener l(path, std::move(h), ListenOptions{.max_connections = 2});
  ASSERT_TRUE(l.WaitServing());
  LineClient first(path), second(path);
  ASSERT_TRUE(first.Write(R"({"type":"tool","op":"block"})" "\n"));
  ASSERT_TRUE(second.Write(R"({"type":"tool","op":"block"})" "\n"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return started->load() == 2; }));
  // Both are being handled: the next client waits to be accepted.
  LineClient third(path);
  ASSERT_TRUE(third.ok());
  ASSERT_TRUE(third.Write(R"({"title":"third"})" "\n"));
  released->Raise();
  EXPECT_EQ(first.ReadLine().value_or("(closed)"), R"({"ok":true,"result":"released"})");
  EXPECT_EQ(second.ReadLine().value_or("(closed)"), R"({"ok":true,"result":"released"})");
  EXPECT_EQ(third.ReadLine().value_or("(closed)"), R"({"ok":true})");
}

TEST_F(ServerTest, WithoutACapGivenTheDescriptorLimitSetsIt) {
  // A daemon allowed 64 descriptors serves 8 connections at once.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) ::_exit(10);
    rl.rlim_cur = 64;
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ::_exit(11);
    auto st = Listen(base::Stop(), path, Sending(), base::Logger(std::make_shared<testing::RecordingHandler>()));
    ::_exit(st ? 0 : 12);
  }
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{pid};
  ASSERT_TRUE(testsupport::WaitUntil([&] { return testing::Connectable(path); }));

  std::vector<std::unique_ptr<LineClient>> drips;
  for (int i = 0; i < 9; i++) {
    drips.push_back(std::make_unique<LineClient>(path));
    ASSERT_TRUE(drips.back()->Write(R"({"title":)"));
  }
  EXPECT_TRUE(drips[0]->ClosedByServer()) << "the ninth connection took the first one's place";
  ASSERT_TRUE(drips[1]->Write("\"second\"}\n"));
  EXPECT_EQ(drips[1]->ReadLine().value_or("(closed)"), R"({"ok":true})");
}

TEST_F(ServerTest, ResultThatIsNotJSONClosesTheConnectionWithoutAnswer) {
  Handlers h = Sending();
  h.tools["broken"] = [](base::Stop, const std::string&, const std::string&) -> base::Result<std::string> {
    return std::string("{not json");
  };
  RunningListener l(path, std::move(h));
  ASSERT_TRUE(l.WaitServing());
  LineClient c(path);
  EXPECT_FALSE(c.Ask(R"({"type":"tool","op":"broken"})").has_value());
  LineClient next(path);
  EXPECT_EQ(*next.Ask(R"({"title":"t"})"), R"({"ok":true})");
}

TEST_F(ServerTest, ConnectionsAreServedInParallel) {
  // The tool on the first connection only returns once a request on a
  // second connection has been answered.
  auto released = std::make_shared<base::Stop>();
  Handlers h = Sending();
  h.tools["block"] = [released](base::Stop stop, const std::string&, const std::string&)
      -> base::Result<std::string> {
    if (!released->WaitFor(20s)) return base::Fail("never released");
    return std::string(stop.Raised() ? "\"stopped\"" : "\"released\"");
  };
  RunningListener l(path, std::move(h));
  ASSERT_TRUE(l.WaitServing());
  LineClient first(path);
  ASSERT_TRUE(first.Write(R"({"type":"tool","op":"block"})" "\n"));
  LineClient second(path);
  EXPECT_EQ(*second.Ask(R"({"title":"meanwhile"})"), R"({"ok":true})");
  released->Raise();
  EXPECT_EQ(*first.ReadLine(), R"({"ok":true,"result":"released"})");
}

TEST_F(ServerTest, SecondListenerGetsInUseAndTakesOverWhenTheFirstStops) {
  RunningListener first(path, Sending());
  ASSERT_TRUE(first.WaitServing());

  auto second = Listen(base::Stop(), path, Sending());
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(kInUse));
  EXPECT_EQ(second.error().message(),
            "notify pipe " + path + ": notify socket is already in use; is another quenlor running?");
  // The refused listener did not disturb the first one.
  EXPECT_EQ(*LineClient(path).Ask(R"({"title":"one"})"), R"({"ok":true})");

  ASSERT_TRUE(first.Stop().has_value());
  EXPECT_EQ(first.log().Count("notify pipe listening"), 1);
  EXPECT_FALSE(base::FileExists(path)) << "a listener removes its socket when it stops";

  auto inbox2 = std::make_shared<Inbox>();
  RunningListener next(path, testing::WithSender(RecordingSender(inbox2)));
  ASSERT_TRUE(next.WaitServing());
  EXPECT_EQ(*LineClient(path).Ask(R"({"title":"two"})"), R"({"ok":true})");
  EXPECT_EQ(inbox->Got().size(), 1u);
  EXPECT_EQ(inbox2->Got().size(), 1u);
}

TEST_F(ServerTest, StaleSocketIsReplacedAndOtherFilesAreLeftAlone) {
  ASSERT_TRUE(base::MkdirAll(base::DirName(path), 0700).has_value());
  {
    // A socket file that nobody listens on, as an agent that crashed leaves it.
    auto addr = sock::Address(path);
    sock::Fd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr), 0);
  }
  ASSERT_TRUE(base::FileExists(path));
  {
    RunningListener l(path, Sending());
    ASSERT_TRUE(l.WaitServing());
    EXPECT_EQ(*LineClient(path).Ask(R"({"title":"t"})"), R"({"ok":true})");

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(base::DirName(path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }

  std::string plain = dir.Write("cfg/agent.sock", "not a socket");
  auto r = Listen(base::Stop(), plain, Sending());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("is not a socket"), std::string::npos) << r.error().message();
  std::ifstream in(plain);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "not a socket");
}

TEST_F(ServerTest, PathsThatCannotBeSocketsAreRefusedClearly) {
  std::string longPath = dir.path() + "/" + std::string(120, 'x') + "/agent.sock";
  auto r = Listen(base::Stop(), longPath, Sending());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("at most 107"), std::string::npos) << r.error().message();

  auto empty = Listen(base::Stop(), "", Sending());
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "notify pipe: no socket path");
}

TEST_F(ServerTest, StopEndsListenWithoutError) {
  RunningListener l(path, Sending());
  ASSERT_TRUE(l.WaitServing());
  LineClient idle(path);  // an open connection does not hold the listener up
  ASSERT_TRUE(idle.ok());
  auto r = l.Stop();
  EXPECT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(testing::Connectable(path));
}

TEST_F(ServerTest, TheListenersStopEndsAHandlerCallStillRunning) {
  base::Stop entered, returned;
  auto sawStop = std::make_shared<std::atomic<bool>>(false);
  Handlers h = Sending();
  h.hosting = [=](base::Stop stop, const std::string&, const std::string&, const std::string&,
                  const std::string&) -> base::Result<std::string> {
    entered.Raise();
    sawStop->store(stop.WaitFor(60s));
    returned.Raise();
    return std::string("{}");
  };
  RunningListener l(path, std::move(h));
  ASSERT_TRUE(l.WaitServing());
  LineClient c(path);
  ASSERT_TRUE(c.Write(R"({"type":"hosting","op":"deploy"})" "\n"));
  ASSERT_TRUE(entered.WaitFor(20s));
  EXPECT_FALSE(returned.Raised());
  ASSERT_TRUE(l.Stop().has_value());
  ASSERT_TRUE(returned.WaitFor(20s)) << "the call went on after the listener stopped";
  EXPECT_TRUE(sawStop->load());
}

TEST_F(ServerTest, ConnectionsFromAnotherUserAreClosedUnanswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  RunningListener l(path, Sending());
  ASSERT_TRUE(l.WaitServing());
  // Open the way to the socket so that only the peer check stands between.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(base::DirName(path).c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0777), 0);

  auto addr = sock::Address(path);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) ::_exit(11);
    const char req[] = "{\"title\":\"intruder\"}\n";
    // MSG_NOSIGNAL: a connection closed already must not end the child by SIGPIPE.
    if (::send(fd, req, sizeof req - 1, MSG_NOSIGNAL) < 0) ::_exit(0);  // closed already: refused
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::_exit(n <= 0 ? 0 : 12);  // 0: closed without an answer
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(inbox->Got().empty());
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return l.log().Count("notify pipe refused a connection from another user") == 1; }));
  // The owner is still served.
  EXPECT_EQ(*LineClient(path).Ask(R"({"title":"owner"})"), R"({"ok":true})");
}

}  // namespace
}  // namespace quenlor::notify
