#include "agent/internal/automations/text.h"

#include <gtest/gtest.h>
#include <time.h>

#include <string>

#include "pkg/base/rfc3339.h"
#include "testsupport/scoped_env.h"

namespace quenlor::automations {
namespace {

const std::string kEllipsis = "\u2026";

TEST(OneLine, WhiteSpaceRunsBecomeOneBlank) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\n ", ""},
      {"  disk  full\n\non /var\r\n", "disk full on /var"},
      {"a\u00a0b\u2003c\u3000d\u0085e", "a b c d e"},
      {"no\x80space", "no\x80space"},
      {"caf\u00e9 ok", "caf\u00e9 ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(oneLine(c.in), c.want);
  }
}

TEST(OneLine, CutsLongTextBeforeACharacter) {
  const std::string exact(200, 'x');
  EXPECT_EQ(oneLine(exact), exact);
  EXPECT_EQ(oneLine(exact + "y"), std::string(199, 'x') + kEllipsis);
  // The runs are joined before the length is measured.
  EXPECT_EQ(oneLine(std::string(100, 'a') + "\n\n\n\n" + std::string(99, 'b')),
            std::string(100, 'a') + " " + std::string(99, 'b'));
  // "é" takes bytes 198 and 199: the cut moves back to its start.
  const std::string split = std::string(198, 'x') + "\u00e9" + "zz";
  EXPECT_EQ(oneLine(split), std::string(198, 'x') + kEllipsis);
  // A three-byte character over bytes 197 to 199.
  EXPECT_EQ(oneLine(std::string(197, 'x') + "\u20ac" + "zz"), std::string(197, 'x') + kEllipsis);
  // One that ends at byte 198 stays whole.
  EXPECT_EQ(oneLine(std::string(196, 'x') + "\u20ac" + "zzz"), std::string(196, 'x') + "\u20ac" + kEllipsis);
}

TEST(Clip, TitleAndBodyLimits) {
  const struct {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {std::string(200, 't'), 200, std::string(200, 't')},
      {std::string(201, 't'), 200, std::string(199, 't') + kEllipsis},
      {std::string(198, 't') + "\u00e9t", 200, std::string(198, 't') + kEllipsis},
      {std::string(1000, 'b'), 1000, std::string(1000, 'b')},
      {std::string(1001, 'b'), 1000, std::string(999, 'b') + kEllipsis},
      {std::string(997, 'b') + "\U0001F600" + "b", 1000, std::string(997, 'b') + kEllipsis},
      {"a  b", 3, "a " + kEllipsis},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.size());
    EXPECT_EQ(clip(c.in, c.max), c.want);
  }
}

TEST(PointInTime, LocalOffsetOrZ) {
  const auto t = base::ParseRFC3339("2025-03-04T08:00:00.750Z").value();
  {
    testsupport::ScopedEnv tz("TZ", "Europe/Berlin");
    tzset();
    EXPECT_EQ(formatPointInTime(t), "2025-03-04T09:00:00+01:00");
  }
  {
    testsupport::ScopedEnv tz("TZ", "UTC");
    tzset();
    EXPECT_EQ(formatPointInTime(t), "2025-03-04T08:00:00Z");
  }
  tzset();
}

}  // namespace
}  // namespace quenlor::automations
