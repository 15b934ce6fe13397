// The storage tool's answers over a recording collector: the size and age
// texts, the disk object, and "remove" refusing ids that are not offered.
#include "agent/internal/storagetool/storagetool.h"

#include <gtest/gtest.h>

#include "pkg/base/json.h"

namespace quenlor::storagetool {
namespace {

using Clock = std::chrono::system_clock;

class FakeGC : public GC {
 public:
  std::vector<storagegc::Result> Apply(const base::Stop&, const std::vector<std::string>& ids) override {
    applied.insert(applied.end(), ids.begin(), ids.end());
    std::vector<storagegc::Result> out;
    for (const auto& id : ids) out.push_back({id, 2500000, id == "b" ? "busy" : ""});
    return out;
  }
  bool AutoEnabled() override { return true; }
  std::optional<storagegc::SweepReport> LastSweep() override { return last; }
  bool Low(uint64_t total, uint64_t free) override { return free * 10 < total; }
  std::vector<storagegc::Suggestion> Suggestions(const base::Stop&, bool fresh) override {
    freshAsked.push_back(fresh);
    return suggestions;
  }
  std::optional<storagegc::SweepReport> Sweep(const base::Stop&, bool manual) override {
    sweptManual = manual;
    return sweep;
  }

  std::vector<std::string> applied;
  std::vector<bool> freshAsked;
  std::optional<bool> sweptManual;
  std::optional<storagegc::SweepReport> last, sweep;
  std::vector<storagegc::Suggestion> suggestions;
};

TEST(StorageTool, SizesAndAges) {
  struct {
    uint64_t bytes;
    const char* want;
  } sizes[] = {{0, "0 KB"},        {999999, "999 KB"}, {1000000, "1 MB"}, {999999999, "999 MB"},
               {1000000000, "1.0 GB"}, {1260000000, "1.3 GB"}};
  for (const auto& c : sizes) EXPECT_EQ(Size(c.bytes), c.want) << c.bytes;
  const auto now = Clock::time_point(std::chrono::hours(1000));
  struct {
    std::chrono::minutes back;
    const char* want;
  } ages[] = {{std::chrono::minutes(59), "within the last hour"},
              {std::chrono::minutes(60), "1 hours ago"},
              {std::chrono::minutes(47 * 60 + 59), "47 hours ago"},
              {std::chrono::minutes(48 * 60), "2 days ago"},
              {std::chrono::minutes(71 * 60), "2 days ago"}};
  for (const auto& c : ages) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>((now - c.back).time_since_epoch()).count();
    EXPECT_EQ(Ago(s, now), c.want) << c.back.count();
  }
}

class ToolTest : public ::testing::Test {
 protected:
  nlohmann::json Run(const std::string& args) {
    auto a = ParseArgs(args);
    EXPECT_TRUE(a) << args;
    auto out = tool_.Run(ctx_, *a);
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    return out ? nlohmann::json::parse(*out) : nlohmann::json();
  }
  std::shared_ptr<FakeGC> gc_ = std::make_shared<FakeGC>();
  sysinfo::Disk disk_{100000000000ull, 14900000000ull};
  Clock::time_point now_ = Clock::time_point(std::chrono::hours(500000));
  Tool tool_{Tool::Deps{gc_, [this] { return base::Result<sysinfo::Disk>(disk_); }, [this] { return now_; }}};
  base::Stop ctx_;
};

TEST_F(ToolTest, StatusCleanAndSuggest) {
  gc_->last = storagegc::SweepReport{};
  gc_->last->at = std::chrono::duration_cast<std::chrono::milliseconds>((now_ - std::chrono::hours(3)).time_since_epoch()).count();
  gc_->last->freed = 3000000;
  nlohmann::json s = Run("{}");
  EXPECT_EQ(s.dump(), R"({"automatic_cleanup":true,"disk":{"free":"14.9 GB","low":false,"total":"100.0 GB",)"
                      R"("used_percent":86},"last_cleanup":{"freed":"3 MB","when":"3 hours ago"}})");

  gc_->sweep = storagegc::SweepReport{};
  nlohmann::json c = Run(R"({"action":"clean"})");
  EXPECT_EQ(gc_->sweptManual, true);
  EXPECT_EQ(c["cleared"], nlohmann::json::array());
  EXPECT_EQ(c["freed"], "0 KB");
  gc_->sweep->actions = {{"Cleared npm", 2000000, ""}, {"Failed", 5, "no"}, {"Nothing", 0, ""}};
  gc_->sweep->freed = 2000005;
  c = Run(R"({"action":"clean"})");
  EXPECT_EQ(c["cleared"], nlohmann::json::array({"Cleared npm (2 MB)"}));

  gc_->suggestions = {{"a", "models", "llama", "", 2000000000, 0, "", false, false},
                      {"b", "emulators", "Pixel", "Wipes it.", 500000000,
                       std::chrono::duration_cast<std::chrono::milliseconds>((now_ - std::chrono::hours(24 * 9)).time_since_epoch()).count(),
                       "An emulator is running", true, true}};
  nlohmann::json g = Run(R"({"action":"suggest","fresh":true})");
  EXPECT_EQ(gc_->freshAsked, std::vector<bool>{true});
  EXPECT_EQ(g["total"], "2.5 GB");
  EXPECT_EQ(g["items"].dump(),
            R"([{"id":"a","kind":"models","name":"llama","size":"2.0 GB"},)"
            R"({"detail":"Wipes it.","id":"b","in_use":"An emulator is running","kind":"emulators",)"
            R"("last_used":"9 days ago","name":"Pixel","size":"500 MB"}])");

  // Without a disk reader the disk object is null.
  Tool bare{Tool::Deps{gc_, nullptr, nullptr}};
  auto out = bare.Run(ctx_, Args{"status", {}, false});
  ASSERT_TRUE(out);
  EXPECT_TRUE(nlohmann::json::parse(*out)["disk"].is_null());
}

TEST_F(ToolTest, RemoveTakesOnlyOfferedIdsAndRefusesTheRest) {
  gc_->suggestions = {{"a", "models", "x", "", 1, 0, "", false, false}, {"b", "models", "y", "", 1, 0, "", false, false}};
  struct {
    std::string args, err;
  } bad[] = {
      {R"({"action":"remove"})", "ids is required: ids from suggest"},
      {R"({"action":"remove","ids":["a","zz\""]})", "\"zz\\\"\" isn't one of the suggestions: call suggest and use its ids"},
      {R"({"action":"wipe"})", "unknown action \"wipe\" (status, clean, suggest or remove)"},
  };
  for (const auto& c : bad) {
    auto out = tool_.Run(ctx_, *ParseArgs(c.args));
    ASSERT_FALSE(out) << c.args;
    EXPECT_EQ(out.error().message(), c.err);
  }
  EXPECT_TRUE(gc_->applied.empty());
  nlohmann::json r = Run(R"({"action":"remove","ids":["b","a"]})");
  EXPECT_EQ(gc_->applied, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(gc_->freshAsked.back(), false);
  EXPECT_EQ(r["freed"], "5 MB");
  EXPECT_EQ(r["results"].dump(), R"([{"error":"busy","freed":"2 MB","id":"b"},{"freed":"2 MB","id":"a"}])");

  Tool none{Tool::Deps{nullptr, nullptr, nullptr}};
  auto out = none.Run(ctx_, Args{});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "freeing up space isn't available on this computer's Quenlor");
}

}  // namespace
}  // namespace quenlor::storagetool
