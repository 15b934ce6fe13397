#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/llm/llm.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "testsupport/closed_port.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::llm {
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
  server_.Script("POST", "/api/pull",
                 {StandIn::Reply(200, "{\"status\":\"success\"}\n").After(std::chrono::milliseconds(300))});
  commands_->Pull("slow");
  // The command has returned; the job is counted from its start.
  EXPECT_EQ(jobs_.load(), 1);
  commands_->WaitIdle();
  EXPECT_EQ(jobs_.load(), 0);
}

TEST_F(PullTest, EndingTheCommandsEndsAStalledPull) {
  server_.Script("POST", "/api/pull",
                 {StandIn::Reply(200, "{\"status\":\"success\"}\n").After(std::chrono::seconds(8))});
  commands_->Pull("stalled");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !server_.RequestsTo("POST", "/api/pull").empty(); }));
  auto t0 = std::chrono::steady_clock::now();
  commands_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(jobs_.load(), 0);
  std::lock_guard lk(mu_);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].second["status"], "error");
}

}  // namespace
}  // namespace quenlor::desktop::llm
