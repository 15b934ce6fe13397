#include "tools/brindlecast/inspect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/base/format.h"
#include "testsupport/tempdir.h"
#include "tools/brindlecast/match.h"
#include "tools/brindlecast/run_context_test.h"
#include "tools/brindlecast/runner.h"
#include "tools/brindlecast/scripted_driver_test.h"

namespace quenlor::brindlecast {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using testsupport::TempDir;

// A screen with nothing but a screenshot (the web and desktop screens).
using ScreenDriver = Scripted<>;

// A phone's screen: its tree and its labels.
struct TreeDriver : Scripted<ScriptedInspector> {
  TreeDriver() {
    tree = Tree{"<hierarchy><node text=\"Sign in\"/></hierarchy>", "xml"};
    labels = {std::vector<std::string>{"Sign in", "Say \"hi\""}};
  }
};

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

class InspectTest : public ::testing::Test {
 protected:
  std::string Out(const std::string& name) const { return dir_.Join(name); }

  TestPacer pacer_;
  Lines lines_;
  RunContext ctx_{TestRun(&lines_, &pacer_)};
  TempDir dir_;
};

TEST_F(InspectTest, DumpsTheScreenTheTreeAndTheLabels) {
  struct Case {
    std::string name, app_id;
    std::string tree;
    Lines first_calls;
  } cases[] = {
      {"launched", "com.x", "<hierarchy/>", {"Launch com.x -v"}},
      {"no app id", "", "<hierarchy/>", {}},
      {"empty tree", "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    TreeDriver d;
    d.tree.bytes = c.tree;
    ASSERT_TRUE(RunInspect(ctx_, d, c.app_id, {"-v"}, dir_.path()));
    // Never terminated; the launch waits for the labels to settle.
    const size_t launched = c.first_calls.size();
    EXPECT_EQ(Lines(d.calls.begin(), d.calls.begin() + launched), c.first_calls);
    if (launched) {
      EXPECT_EQ(d.calls[1], "VisibleLabels");
    }
    EXPECT_EQ(Lines(d.calls.end() - 3, d.calls.end()),
              (Lines{"Screenshot " + Out("inspect.png"), "DumpTree", "VisibleLabels"}));
    EXPECT_EQ(Read(Out("inspect-tree.xml")), c.tree);
    EXPECT_EQ(Mode(Out("inspect-tree.xml")), 0644);
    EXPECT_EQ(lines_, (Lines{"inspect screenshot → " + Out("inspect.png"), "inspect tree → " + Out("inspect-tree.xml"),
                             "2 visible label(s):", "  · \"Sign in\"", "  · \"Say \\\"hi\\\"\""}));
  }
}

TEST_F(InspectTest, OnlyALaunchOrAMissingInspectorFails) {
  {
    TreeDriver d;
    d.fail["Launch"] = "no such app";
    auto st = RunInspect(ctx_, d, "com.x", {}, dir_.path());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "no such app");
    EXPECT_EQ(d.calls, Lines{"Launch com.x"});
  }
  {
    ScreenDriver d;  // the web and desktop screens have no tree
    auto st = RunInspect(ctx_, d, "", {}, dir_.path());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "inspect is not supported for this platform");
    EXPECT_TRUE(fs::exists(Out("inspect.png")));
  }
  {
    lines_.clear();
    TreeDriver d;
    d.fail["Screenshot"] = "screen off";
    d.tree.extension = "json";
    ASSERT_TRUE(RunInspect(ctx_, d, "", {}, dir_.path()));
    EXPECT_EQ(lines_.front(), "  warning: screenshot: screen off");
    EXPECT_EQ(lines_[1], "inspect tree → " + Out("inspect-tree.json"));
  }
}

Finding Make(const std::string& kind, const std::string& level, const std::string& message,
             const std::string& url = "") {
  Finding f;
  f.kind = kind;
  f.level = level;
  f.message = message;
  f.url = url;
  return f;
}

Finding Console(const std::string& message, const std::string& url = "") {
  return Make("console", "error", message, url);
}

TEST_F(InspectTest, FindingsFileKeepsTheOrderAndLeavesEmptyKeysOut) {
  EXPECT_EQ(EncodeFindings({}), "[]");
  std::vector<Finding> findings = {Make("network", "error", "GET /a & <b>", "http://x/a"),
                                   Make("a11y", "warning", "image without alt")};
  findings[0].flow = "login";
  findings[0].status = 404;
  findings[0].count = 3;
  EXPECT_EQ(EncodeFindings(findings), R"([
  {
    "flow": "login",
    "kind": "network",
    "level": "error",
    "message": "GET /a \u0026 \u003cb\u003e",
    "url": "http://x/a",
    "status": 404,
    "count": 3
  },
  {
    "kind": "a11y",
    "level": "warning",
    "message": "image without alt"
  }
])");
}

TEST_F(InspectTest, ReviewSummaryCountsEveryFindingAndListsEachOnce) {
  WriteFindings(ctx_, dir_.path(), {});
  EXPECT_EQ(Read(Out("findings.json")), "[]");
  EXPECT_EQ(Mode(Out("findings.json")), 0644);
  EXPECT_EQ(lines_, Lines{"review: no console/network/accessibility problems observed ✓"});

  lines_.clear();
  std::vector<Finding> same(30, Console("Uncaught boom", "http://x/app.js"));
  same.push_back(Make("exception", "error", "Uncaught boom"));  // another kind: listed
  same.push_back(Make("other", "warning", "odd"));
  same.push_back(Make("network", "error", "GET /gone"));
  same.back().count = 5;  // one entry seen five times
  WriteFindings(ctx_, dir_.path(), same);
  EXPECT_EQ(lines_, (Lines{"review: 37 finding(s) — console:30 exception:1 network:5 a11y:0 → " + Out("findings.json"),
                           "  · [console/error] Uncaught boom (http://x/app.js)", "  · [exception/error] Uncaught boom",
                           "  · [other/warning] odd", "  · [network/error] GET /gone"}));
}

TEST_F(InspectTest, ReviewListStopsAtTwentyLines) {
  for (const size_t distinct : {19u, 20u, 25u}) {
    SCOPED_TRACE(distinct);
    lines_.clear();
    std::vector<Finding> findings;
    for (size_t i = 0; i < distinct; i++) findings.push_back(Console(base::Format("error %d", i)));
    findings.push_back(Console("error 0"));  // a repeat is never listed
    WriteFindings(ctx_, dir_.path(), findings);
    const size_t listed = std::min<size_t>(distinct, 20);
    ASSERT_EQ(lines_.size(), 1 + listed + (distinct >= 20 ? 1 : 0));
    EXPECT_EQ(lines_[listed], base::Format("  · [console/error] error %d", listed - 1));
    if (distinct >= 20) {
      EXPECT_EQ(lines_.back(), "  · … and more; see " + Out("findings.json"));
    }
  }
}

}  // namespace
}  // namespace quenlor::brindlecast
