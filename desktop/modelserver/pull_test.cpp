#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/modelserver/modelserver.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "testsupport/closed_port.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::modelserver {
namespace {

TEST(ParsePullProgress, Lines) {
  struct Case {
    std::string line;
    bool some;
    std::string status;
    std::optional<double> pct;
  };
  const std::vector<Case> cases = {
      {"", false, "", std::nullopt},
      {"  \t\r\n", false, "", std::nullopt},
      {"not json", false, "", std::nullopt},
      {"{\"status\":\"pulling", false, "", std::nullopt},
      {"  {\"status\":\"pulling manifest\"}\r\n", true, "pulling manifest", std::nullopt},
      {R"({"status":"pulling abc","total":200,"completed":50})", true, "pulling abc", 0.25},
      {R"({"status":"x","total":200,"completed":0})", true, "x", 0.0},
      {R"({"status":"x","total":100,"completed":250})", true, "x", 1.0},
      {R"({"status":"x","total":0,"completed":0})", true, "x", std::nullopt},
      {R"({"status":"x","total":100})", true, "x", std::nullopt},
      {R"({"status":"x","completed":5})", true, "x", std::nullopt},
      {R"({"status":"x","total":100,"completed":-5})", true, "x", std::nullopt},
      {R"({"status":"x","total":-100,"completed":5})", true, "x", std::nullopt},
      {R"({"status":"x","total":100.5,"completed":5})", true, "x", std::nullopt},
      {R"({"status":"x","total":"100","completed":5})", true, "x", std::nullopt},
      {R"({"status":7,"total":4,"completed":1})", true, "", 0.25},
      {"42", true, "", std::nullopt},
      {"[1,2]", true, "", std::nullopt},
      {R"("just text")", true, "", std::nullopt},
      {R"({"error":"pull model manifest: file does not exist"})", true, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = ParsePullProgress(c.line);
    ASSERT_EQ(got.has_value(), c.some);
    if (!got) continue;
    EXPECT_EQ(got->status, c.status);
    ASSERT_EQ(got->pct.has_value(), c.pct.has_value());
    if (c.pct) {
      EXPECT_DOUBLE_EQ(*got->pct, *c.pct);
    }
  }
}

std::vector<std::string> Split(const std::vector<std::string>& chunks) {
  std::vector<std::string> lines;
  LineSplitter s([&](std::string_view l) { lines.emplace_back(l); });
  for (const auto& c : chunks) s.Add(c);
  return lines;
}

TEST(LineSplitter, GivesWholeLinesOnlyWhenTheirLineFeedArrives) {
  std::vector<std::string> lines;
  LineSplitter s([&](std::string_view l) { lines.emplace_back(l); });
  s.Add("{\"status\":\"a\"}\n{\"sta");
  EXPECT_EQ(lines, (std::vector<std::string>{"{\"status\":\"a\"}"}));
  s.Add("tus\":\"b\"}");
  EXPECT_EQ(lines.size(), 1u);
  s.Add("\n\n{\"status\":\"c\"}\nleft over");
  EXPECT_EQ(lines, (std::vector<std::string>{"{\"status\":\"a\"}", "{\"status\":\"b\"}", "", "{\"status\":\"c\"}"}));
}

TEST(LineSplitter, DecodesACharacterSplitBetweenChunksWhole) {
  // "é" is C3 A9, "€" E2 82 AC: cut inside each.
  EXPECT_EQ(Split({"caf\xC3", "\xA9 \xE2\x82", "\xAC\n"}), (std::vector<std::string>{"caf\xC3\xA9 \xE2\x82\xAC"}));
  // Bytes that are bad in the whole line become U+FFFD.
  EXPECT_EQ(Split({"a\xFF", "b\xC3\n"}), (std::vector<std::string>{"a\xEF\xBF\xBD"
                                                                   "b\xEF\xBF\xBD"}));
}

TEST(LineSplitter, ALineLongerThanTheLimitEndsIt) {
  std::vector<size_t> sizes;
  LineSplitter s([&](std::string_view l) { sizes.push_back(l.size()); });
  // A line of exactly the limit passes, in pieces or whole.
  const std::string max(LineSplitter::kMaxLine, 'x');
  EXPECT_TRUE(s.Add(max.substr(0, 1000)));
  EXPECT_TRUE(s.Add(max.substr(1000) + "\n"));
  EXPECT_TRUE(s.Add(max + "\n"));
  EXPECT_EQ(sizes, (std::vector<size_t>{LineSplitter::kMaxLine, LineSplitter::kMaxLine}));
  // One byte more, still open: the splitting ends, whatever comes later.
  EXPECT_TRUE(s.Add("ok\n" + max));
  EXPECT_FALSE(s.Add("y"));
  EXPECT_FALSE(s.Add("\nshort\n"));
  EXPECT_EQ(sizes.size(), 3u);
  // A complete line over the limit within one chunk ends it too.
  sizes.clear();
  LineSplitter t([&](std::string_view l) { sizes.push_back(l.size()); });
  EXPECT_FALSE(t.Add("a\n" + max + "y\nb\n"));
  EXPECT_EQ(sizes, (std::vector<size_t>{1}));
}

// A one-shot model server on a loopback port of its own that answers the
// first request with a chunked stream of the test's pieces, each written
// (and so received) on its own: before the next, it waits for the test's
// condition.
class PiecewiseServer {
 public:
  struct Piece {
    std::string bytes;
    std::function<bool()> then;  // waited for before the next piece; none: go on
  };
  PiecewiseServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "listen: " << errno;
    }
    port_ = ntohs(a.sin_port);
  }
  ~PiecewiseServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  void Serve(std::vector<Piece> pieces) {
    thread_ = std::thread([this, pieces = std::move(pieces)] {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      // The request: its head, then its body.
      std::string in;
      char buf[4096];
      size_t head_end = std::string::npos;
      size_t want = 0;
      for (;;) {
        if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
          auto at = in.find("content-length: ");
          if (at == std::string::npos) at = in.find("Content-Length: ");
          want = head_end + 4 + (at == std::string::npos ? 0 : std::stoul(in.substr(at + 16)));
        }
        if (head_end != std::string::npos && in.size() >= want) break;
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      auto send = [c](const std::string& text) { (void)!::write(c, text.data(), text.size()); };
      send(
          "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nTransfer-Encoding: chunked\r\n"
          "Connection: close\r\n\r\n");
      for (const auto& p : pieces) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", p.bytes.size());
        send(size + p.bytes + "\r\n");
        if (p.then) {
          EXPECT_TRUE(testsupport::WaitUntil(p.then));
        }
      }
      send("0\r\n\r\n");
      ::close(c);
    });
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Opens when the test says so (or as it ends). It goes only once every
// server thread that waited at it has left it.
class Gate {
 public:
  ~Gate() {
    Open();
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return waiting_ == 0; });
  }
  void Open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu_);
    ++waiting_;
    cv_.wait(lk, [&] { return open_; });
    --waiting_;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

using testsupport::StandIn;
using Json = nlohmann::ordered_json;

// Pulls through Commands, from a loopback server in the model server's
// place that answers /api/pull with the test's stream.
class PullTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(server_.Port()); }
  void Make(uint16_t port) {
    commands_.reset();
    llm_ = std::make_unique<Llm>(Llm::Deps{port, [this] { return config_.path(); }, nullptr});
    Commands::Deps d;
    d.llm = llm_.get();
    d.emit = [this](const std::string& event, const Json& payload) {
      // As the shell does: the payload is written out when it is sent.
      std::string text = base::EncodeJSON(payload);
      std::lock_guard lk(mu_);
      events_.emplace_back(event, Json::parse(text));
    };
    d.start_job = [this]() -> std::shared_ptr<void> {
      jobs_.fetch_add(1);
      return std::shared_ptr<void>(nullptr, [this](void*) { jobs_.fetch_sub(1); });
    };
    commands_ = std::make_unique<Commands>(std::move(d));
  }
  std::vector<Json> PullAndWait(const std::string& name) {
    commands_->Pull(name);
    commands_->WaitIdle();
    EXPECT_EQ(jobs_.load(), 0);
    std::lock_guard lk(mu_);
    std::vector<Json> out;
    for (auto& [event, payload] : events_) {
      EXPECT_EQ(event, "llm://pull");
      out.push_back(payload);
    }
    events_.clear();
    return out;
  }
  static Json Progress(const std::string& name, const std::string& status, Json pct) {
    return Json{{"name", name}, {"status", status}, {"pct", pct}, {"done", false}};
  }
  static Json Finished(const std::string& name) {
    return Json{{"name", name}, {"status", "done"}, {"pct", 1.0}, {"done", true}};
  }
  static Json Failed(const std::string& name, const std::string& error) {
    return Json{{"name", name}, {"status", "error"}, {"pct", nullptr}, {"done", true}, {"error", error}};
  }

  testsupport::TempDir config_;
  StandIn server_;
  std::mutex mu_;
  std::vector<std::pair<std::string, Json>> events_;
  std::atomic<int> jobs_{0};
  std::unique_ptr<Llm> llm_;
  std::unique_ptr<Commands> commands_;
};

TEST_F(PullTest, OneEventPerLineThenFinished) {
  server_.Script("POST", "/api/pull",
                 {StandIn::Reply(200,
                                 "{\"status\":\"pulling manifest\"}\n"
                                 "\n"
                                 "garbage\n"
                                 "{\"status\":\"pulling abc\",\"total\":200,\"completed\":50}\n"
                                 "{\"status\":\"success\"}\n"
                                 "{\"status\":\"never seen: no line feed\"}",
                                 {{"Content-Type", "application/x-ndjson"}})});
  auto got = PullAndWait("qwen2.5:0.5b");
  EXPECT_EQ(got, (std::vector<Json>{Progress("qwen2.5:0.5b", "pulling manifest", nullptr),
                                    Progress("qwen2.5:0.5b", "pulling abc", 0.25),
                                    Progress("qwen2.5:0.5b", "success", nullptr), Finished("qwen2.5:0.5b")}));
  auto seen = server_.RequestsTo("POST", "/api/pull");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("content-type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"name":"qwen2.5:0.5b","stream":true})");
}

TEST_F(PullTest, AnErrorLineFailsThePullAndEndsTheReading) {
  server_.Script("POST", "/api/pull",
                 {StandIn::Reply(200,
                                 "{\"status\":\"pulling manifest\"}\n"
                                 "{\"error\":\"pull model manifest: file does not exist\"}\n"
                                 "{\"status\":\"success\"}\n")});
  EXPECT_EQ(PullAndWait("nope"), (std::vector<Json>{Progress("nope", "pulling manifest", nullptr),
                                                    Failed("nope", "pull model manifest: file does not exist")}));
}

TEST_F(PullTest, RefusedCutAndUnreachablePullsFail) {
  server_.Script("POST", "/api/pull",
                 {StandIn::Reply::JSON(500, R"({"error":"boom"})"),
                  StandIn::Reply::CutOff("{\"status\":\"pulling manifest\"}\n{\"status\":\"pull", 100)});
  EXPECT_EQ(PullAndWait("m"),
            (std::vector<Json>{Failed("m", "POST " + server_.URL() + "/api/pull: status 500 Internal Server Error")}));

  auto cut = PullAndWait("m");
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[0], Progress("m", "pulling manifest", nullptr));
  EXPECT_EQ(cut[1]["status"], "error");
  EXPECT_EQ(cut[1]["done"], true);
  EXPECT_TRUE(base::HasPrefix(cut[1]["error"].get<std::string>(), "POST " + server_.URL() + "/api/pull: ")) << cut[1];

  testsupport::ClosedPort closed;
  Make(closed.Port());
  auto down = PullAndWait("m");
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0]["status"], "error");
  EXPECT_TRUE(base::HasPrefix(down[0]["error"].get<std::string>(), "POST " + closed.URL() + "/api/pull: ")) << down[0];
}

TEST_F(PullTest, CountsAsARunningJobUntilItEnds) {
  Gate reply;
  server_.Route("POST", "/api/pull", [&](const StandIn::Request&) {
    reply.Wait();
    return StandIn::Reply(200, "{\"status\":\"success\"}\n");
  });
  commands_->Pull("slow");
  // The command has returned; the job is counted from its start, and while
  // the answer is held back.
  EXPECT_EQ(jobs_.load(), 1);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !server_.RequestsTo("POST", "/api/pull").empty(); }));
  EXPECT_EQ(jobs_.load(), 1);
  reply.Open();
  commands_->WaitIdle();
  EXPECT_EQ(jobs_.load(), 0);
}

TEST_F(PullTest, EndingTheCommandsEndsAStalledPull) {
  // The answer never comes while the test runs: a cancel that does not
  // work hangs the test.
  Gate reply;
  server_.Route("POST", "/api/pull", [&](const StandIn::Request&) {
    reply.Wait();
    return StandIn::Reply(200, "{\"status\":\"success\"}\n");
  });
  commands_->Pull("stalled");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !server_.RequestsTo("POST", "/api/pull").empty(); }));
  commands_.reset();
  EXPECT_EQ(jobs_.load(), 0);
  {
    std::lock_guard lk(mu_);
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].second["status"], "error");
  }
  reply.Open();
}

TEST_F(PullTest, LinesAndCharactersCutBetweenChunksArriveWhole) {
  PiecewiseServer piecewise;
  Make(piecewise.port());
  auto events = [&] {
    std::lock_guard lk(mu_);
    return events_.size();
  };
  // "é" is C3 A9: the first piece ends inside it, and inside its line.
  piecewise.Serve({
      {"{\"status\":\"pulling manifest\"}\n{\"status\":\"caf\xC3", [&] { return events() == 1; }},
      {"\xA9\"}\n{\"status\":\"succ", [&] { return events() == 2; }},
      {"ess\"}\n", nullptr},
  });
  EXPECT_EQ(PullAndWait("m"),
            (std::vector<Json>{Progress("m", "pulling manifest", nullptr), Progress("m", "caf\xC3\xA9", nullptr),
                               Progress("m", "success", nullptr), Finished("m")}));
}

TEST_F(PullTest, ALineOverTheLimitFailsThePull) {
  server_.Script(
      "POST", "/api/pull",
      {StandIn::Reply(200, "{\"status\":\"pulling manifest\"}\n" + std::string(LineSplitter::kMaxLine + 1, 'x'))});
  EXPECT_EQ(PullAndWait("m"), (std::vector<Json>{Progress("m", "pulling manifest", nullptr),
                                                 Failed("m", "the model server sent a line longer than 1 MiB")}));
}

}  // namespace
}  // namespace quenlor::desktop::modelserver
