// The storage collector's workspaces calls through the router of a bound
// control object: status and its low test, the warning threshold, the
// suggestions, apply and a sweep at once, and the refusals, each answered
// inside `workspaces_result` with the request's id.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "agent/internal/ctl/ctl.h"
#include "agent/internal/peer/fake_channel_test.h"
#include "agent/internal/storagegc/storagegc.h"
#include "agent/internal/workspaces/workspaces.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "quenlor/v1/control.pb.h"
#include "testsupport/tempdir.h"

namespace quenlor::ctl {
namespace {

using namespace std::chrono_literals;
using peer::testing::FakeChannel;
using peer::testing::FakeOpener;
using peer::testing::RecordingHandler;
using testsupport::WaitUntil;
using R = v1::CtlRequest;
using A = v1::CtlResponse;

constexpr uint64_t kGB = 1'000'000'000;
constexpr const char* kNoCollector = "automatic cleanup isn't available on this computer \u2014 update the desktop app";

struct Outcome {
  std::string json;
  std::string error;
};

class CtlStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    gcDeps_.StatePath = tmp_.Join("cfg/storage-gc.json");
    gcDeps_.Disk = [this]() -> base::Result<sysinfo::Disk> {
      if (!diskOk_) return base::Fail("no disk");
      return sysinfo::Disk{total_.load(), free_.load()};
    };
    gcDeps_.Track = [](std::string_view, telemetry::Props) {};
    RemakeGC();
  }
  /// gc_ made again from gcDeps_ after a test changed them, and bound.
  void RemakeGC() {
    gc_ = std::make_shared<storagegc::GC>(gcDeps_);
    Bind(gc_);
  }
  void TearDown() override {
    if (ch_) (void)ch_->Close();
  }
  void Bind(std::shared_ptr<storagegc::GC> gc) {
    if (ch_) (void)ch_->Close();
    Deps deps;
    deps.Storage = std::move(gc);
    ch_ = std::make_shared<FakeChannel>("ctl");
    ctl_ = NewCtl(deps, std::make_shared<FakeOpener>(), base::Logger(std::make_shared<RecordingHandler>()), nullptr);
    ctl_->Bind(ch_);
  }
  Outcome Call(const std::string& op, const std::string& body = "") {
    R r;
    r.set_req_id(++lastId_);
    r.mutable_workspaces_call()->set_op(op);
    r.mutable_workspaces_call()->set_json(body);
    ch_->Deliver(r.SerializeAsString());
    A found;
    bool got = WaitUntil(
        [&] {
          for (const auto& m : ch_->Sent()) {
            A a;
            if (a.ParseFromString(m) && a.req_id() == lastId_) {
              found = a;
              return true;
            }
          }
          return false;
        },
        30s);
    EXPECT_TRUE(got) << "no answer to " << op;
    EXPECT_EQ(found.body_case(), A::kWorkspacesResult) << found.ShortDebugString();
    return {found.workspaces_result().json(), found.workspaces_result().error()};
  }

  testsupport::TempDir tmp_;
  storagegc::Deps gcDeps_;
  std::shared_ptr<storagegc::GC> gc_;
  std::atomic<uint64_t> total_{100 * kGB};
  std::atomic<uint64_t> free_{10 * kGB};
  std::atomic<bool> diskOk_{true};
  std::shared_ptr<FakeChannel> ch_;
  std::shared_ptr<Ctl> ctl_;
  uint64_t lastId_ = 0;
};

TEST_F(CtlStorage, OperationsAndTheirAnswers) {
  const std::string disk = ",\"diskTotalBytes\":100000000000,\"diskFreeBytes\":10000000000}";
  struct Case {
    std::string op, body, json, error;
  };
  const std::vector<Case> cases = {
      // 90 GB used of 100 GB is over 85 %.
      {"gc_status", "", "{\"auto\":true,\"lastSweep\":null,\"low\":true,\"warnPercent\":85" + disk, ""},
      {"gc_set_warn", "{\"percent\":99}", "{\"auto\":true,\"lastSweep\":null,\"low\":false,\"warnPercent\":95" + disk,
       ""},
      {"gc_set_warn", "{\"percent\":10}", "{\"auto\":true,\"lastSweep\":null,\"low\":true,\"warnPercent\":50" + disk,
       ""},
      {"gc_set_warn", "{}", "", "percent is required"},
      {"gc_set_warn", "{\"percent\":-3}", "", "percent is required"},
      {"gc_suggest", "{\"fresh\":true}", "{\"items\":[],\"unusedDays\":7" + disk, ""},
      {"gc_apply", "", "{\"results\":[]" + disk, ""},
      {"gc_apply", "{\"ids\":[\"output:/app\",\"npm-cache\"]}",
       "{\"results\":[{\"id\":\"output:/app\",\"freed\":0,\"error\":\"projects aren't available on this "
       "computer\"},{\"id\":\"npm-cache\",\"freed\":0,\"error\":\"clean-up of tool caches isn't available on this "
       "computer\"}]" +
           disk,
       ""},
      {"gc_nonsense", "", "", "unknown storage op gc_nonsense"},
      {"gc_status", "{\"ids\":\"npm-cache\"}", "", "invalid JSON: \"ids\" must be a list of text, not string"},
      {"gc_status", "[1]", "", "invalid JSON: cannot read array as an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " " + c.body);
    Outcome o = Call(c.op, c.body);
    EXPECT_EQ(o.json, c.json);
    EXPECT_EQ(o.error, c.error);
  }
  EXPECT_EQ(Call("gc_status", "{\"percent\":").error.rfind("invalid JSON", 0), 0u);

  // The threshold was stored in the collector's state file.
  auto stored = base::ReadFile(gcDeps_.StatePath);
  ASSERT_TRUE(stored);
  EXPECT_EQ(storagegc::DecodeState(*stored).warnPercent, 50);

  // A sweep at once answers its report, which the status then shows.
  Outcome swept = Call("gc_sweep");
  ASSERT_EQ(swept.error, "");
  auto j = base::ParseOrderedJSON(swept.json);
  ASSERT_TRUE(j) << swept.json;
  EXPECT_EQ((*j)["report"]["manual"], true);
  EXPECT_EQ((*j)["report"]["actions"], nlohmann::ordered_json::array());
  auto status = base::ParseOrderedJSON(Call("gc_status").json);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["lastSweep"], (*j)["report"]);

  // A disk that cannot be read gives zero figures and never low.
  diskOk_ = false;
  EXPECT_EQ(Call("gc_status").json,
            "{\"auto\":true,\"lastSweep\":" + (*j)["report"].dump() +
                ",\"low\":false,\"warnPercent\":50,\"diskTotalBytes\":0,\"diskFreeBytes\":0}");
}

TEST_F(CtlStorage, AutoFollowsTheWorkspacesServiceAndNoCollectorRefuses) {
  ASSERT_TRUE(base::MkdirAll(tmp_.Join("root")));
  auto ws = std::make_shared<workspaces::Service>(
      workspaces::Deps{.Root = tmp_.Join("root"), .StatePath = tmp_.Join("cfg/workspaces.json")});
  ws->SetAuto(false);
  gcDeps_.Workspaces = ws;
  RemakeGC();
  free_ = 15 * kGB;  // exactly 85 GB used: not low
  EXPECT_EQ(Call("gc_status").json,
            "{\"auto\":false,\"lastSweep\":null,\"low\":false,\"warnPercent\":85,\"diskTotalBytes\":100000000000,"
            "\"diskFreeBytes\":15000000000}");
  // A manual sweep runs with automatic clean-up off.
  auto j = base::ParseOrderedJSON(Call("gc_sweep").json);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["report"]["manual"], true);

  Bind(nullptr);
  for (const char* op : {"gc_status", "gc_sweep", "gc_", "gc_nonsense"}) {
    SCOPED_TRACE(op);
    EXPECT_EQ(Call(op, "{not json").error, kNoCollector);
  }
}

}  // namespace
}  // namespace quenlor::ctl
