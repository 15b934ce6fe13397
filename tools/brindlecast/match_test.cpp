#include "tools/brindlecast/match.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/base/format.h"
#include "tools/brindlecast/virtual_pacer_test.h"

namespace quenlor::brindlecast {
namespace {

TEST(NormLabel, MatchesThroughReferencesCaseAndWhiteSpace) {
  struct Case {
    std::string haystack, needle;
    bool match;
  } cases[] = {
      {"Sign&nbsp;in", "sign in", true},
      {"  Log   In  ", "log in", true},
      {"Login", "log in", false},
      {"Terms &amp; Conditions", "terms & conditions", true},
      {"Don&#39;t allow", "don't allow", true},
      {"Don&#x2019;t", "don\u2019t", true},
      {"Tab\tand\nnew line", "tab and new line", true},
      {"ÄPFEL kaufen", "äpfel", true},
      {"&unknownname; stays", "&unknownname;", true},
      {"&amp;amp;", "&amp;", true},  // one level deep
      {"anything", "", true},
      {"", "x", false},
      {"Price &#150; 5", "price \u2013 5", true},  // the references 128 to 159 mean Windows-1252
      {"Settings", "Settings ", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LabelMatch(c.haystack, c.needle), c.match) << c.haystack << " / " << c.needle;
  }
  EXPECT_EQ(NormLabel("  Sign&nbsp;\u3000In&#0;  "), "sign in\uFFFD");
  EXPECT_EQ(NormLabel("a &#x110000; b &#55296; c"), "a \uFFFD b \uFFFD c");
  EXPECT_EQ(NormLabel("bad\xff  byte"), "bad\xff byte");
  EXPECT_EQ(DecodeCharRefs("&lt;b&gt; &quot;x&quot; &#65&#66; &#x43; & &; &#;"), "<b> \"x\" AB C & &; &#;");
}

TEST(NormLabel, ReadsLegacyNamesWithoutTheirSemicolonAndTheWhiteSpaceNames) {
  // The decoder's own cases are pkg/base's; here, that the label search uses it.
  EXPECT_TRUE(LabelMatch("Line&NewLine;break&Tab;here", "line break here"));
  EXPECT_TRUE(LabelMatch("Fish &amp chips", "fish & chips"));
}

TEST(PollFind, PausesBetweenAttemptsOnly) {
  TestPacer pacer;
  int calls = 0;
  Hit miss = PollFind(
      pacer, "x", [&](const std::string&) { return ++calls, Hit{}; }, 5, Millis(450));
  EXPECT_FALSE(miss.found);
  EXPECT_EQ(calls, 5);
  EXPECT_EQ(pacer.sleeps, (std::vector<int64_t>{450, 450, 450, 450}));

  pacer.sleeps.clear();
  calls = 0;
  Hit hit = PollFind(
      pacer, "x",
      [&](const std::string&) {
        return ++calls == 3 ? Hit{7, 9, true} : Hit{};
      },
      5, Millis(450));
  EXPECT_TRUE(hit.found);
  EXPECT_EQ(hit.x, 7);
  EXPECT_EQ(hit.y, 9);
  EXPECT_EQ(pacer.sleeps, (std::vector<int64_t>{450, 450}));
}

// A screen on which the label is at a place per find call (a miss once the
// script runs out), with every gesture written down.
struct Screen {
  std::vector<Hit> finds;
  size_t next = 0;
  KnownSize size{1000, 2000, true};
  base::Status swipe_result = base::Ok();
  std::vector<std::string> gestures;

  FindFn Find() {
    return [this](const std::string&) { return next < finds.size() ? finds[next++] : Hit{}; };
  }
  TapFn Tap() {
    return [this](int x, int y) {
      gestures.push_back(base::Format("tap %d,%d", x, y));
      return base::Status(base::Ok());
    };
  }
  SwipeFn Swipe() {
    return [this](int x1, int y1, int x2, int y2) {
      gestures.push_back(base::Format("swipe %d,%d %d,%d", x1, y1, x2, y2));
      return swipe_result;
    };
  }
  SizeFn Size() {
    return [this] { return size; };
  }
  base::Status Seek(Pacer& pacer, int budget) { return SeekTap(pacer, "Next", budget, Find(), Tap(), Swipe(), Size()); }
};

TEST(SeekTap, TapsWhereTheLabelIs) {
  TestPacer pacer;
  Hit miss{};
  struct Case {
    std::string name;
    std::vector<Hit> finds;
    bool size_known;
    int budget;
    std::vector<std::string> gestures;
    std::string error;  // empty for success
    std::vector<int64_t> sleeps;
  } cases[] = {
      {"in sight", {{500, 1800, true}}, true, 8, {"tap 500,1800"}, "", {}},
      {"found on the third look", {miss, miss, {10, 20, true}}, true, 8, {"tap 10,20"}, "", {450, 450}},
      {"bottom tenth nudged and tapped where it landed",
       {{500, 1801, true}, {500, 1400, true}},
       true,
       8,
       {"swipe 500,1200 500,800", "tap 500,1400"},
       "",
       {600}},
      {"lost after the nudge is not tapped at its old place",
       {{500, 1950, true}},
       true,
       8,
       {"swipe 500,1200 500,800"},
       "no visible element matching \"Next\"",
       {600}},
      {"bottom tenth without a budget is tapped as it is", {{500, 1950, true}}, true, 0, {"tap 500,1950"}, "", {}},
      {"bottom tenth of an unknown size is tapped as it is", {{500, 1950, true}}, false, 8, {"tap 500,1950"}, "", {}},
      {"scrolled into sight",
       {miss, miss, miss, miss, miss, miss, miss, {3, 4, true}},
       true,
       8,
       {"swipe 500,1400 500,600", "swipe 500,1400 500,600", "swipe 500,1400 500,600", "tap 3,4"},
       "",
       {450, 450, 450, 450, 600, 600, 600}},
      {"unknown size gives up without scrolling",
       {},
       false,
       8,
       {},
       "no visible element matching \"Next\"",
       {450, 450, 450, 450}},
      {"no budget gives up without scrolling",
       {},
       true,
       0,
       {},
       "no visible element matching \"Next\"",
       {450, 450, 450, 450}},
  };
  for (const auto& c : cases) {
    Screen screen;
    screen.finds = c.finds;
    screen.size.known = c.size_known;
    pacer.sleeps.clear();
    auto st = screen.Seek(pacer, c.budget);
    EXPECT_EQ(st ? "" : st.error().message(), c.error) << c.name;
    EXPECT_EQ(screen.gestures, c.gestures) << c.name;
    EXPECT_EQ(pacer.sleeps, c.sleeps) << c.name;
  }
}

TEST(SeekTap, NeverFoundEndsAfterTheBudget) {
  TestPacer pacer;
  Screen screen;
  auto st = screen.Seek(pacer, 8);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no visible element matching \"Next\" (after 8 scroll attempts)");
  EXPECT_EQ(screen.gestures, std::vector<std::string>(8, "swipe 500,1400 500,600"));
  int64_t total = 0;
  for (auto s : pacer.sleeps) total += s;
  EXPECT_EQ(total, 4 * 450 + 8 * 600);
}

TEST(SeekTap, AFailingSwipeEndsTheSearchWithItsError) {
  TestPacer pacer;
  Screen screen;
  screen.swipe_result = base::Fail("input swipe: device offline");
  auto st = screen.Seek(pacer, 8);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "input swipe: device offline");
  EXPECT_EQ(screen.gestures.size(), 1u);
}

TEST(SeekTap, ScrollToOfAVisibleLabelMakesNoGesture) {
  TestPacer pacer;
  // ScrollTo is SeekTap with a tap that does nothing.
  std::vector<std::string> gestures;
  auto noop = [](int, int) { return base::Status(base::Ok()); };
  auto swipe = [&](int x1, int y1, int x2, int y2) {
    gestures.push_back(base::Format("swipe %d,%d %d,%d", x1, y1, x2, y2));
    return base::Status(base::Ok());
  };
  auto size = [] { return KnownSize{1080, 2400, true}; };
  EXPECT_TRUE(SeekTap(
      pacer, "About", 8,
      [](const std::string&) {
        return Hit{540, 1200, true};
      },
      noop, swipe, size));
  EXPECT_TRUE(gestures.empty());
  EXPECT_TRUE(SeekTap(
      pacer, "About", 8,
      [](const std::string&) {
        return Hit{540, 2200, true};
      },
      noop, swipe, size));
  EXPECT_EQ(gestures, (std::vector<std::string>{"swipe 540,1440 540,960"}));
}

}  // namespace
}  // namespace quenlor::brindlecast
