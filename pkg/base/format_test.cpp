#include "pkg/base/format.h"

#include <gtest/gtest.h>

namespace quenlor::base {
namespace {

using namespace std::chrono_literals;

TEST(Format, Verbs) {
  struct Case {
    std::string got, want;
  };
  Error inner("permission denied");
  Case cases[] = {
      {Format("load config %s: %w", "/x/config.toml", inner), "load config /x/config.toml: permission denied"},
      {Format("port %d is not in allowed_ports", 8080), "port 8080 is not in allowed_ports"},
      {Format("unsupported api url scheme %q", "ftp"), "unsupported api url scheme \"ftp\""},
      {Format("%q", "a\"b\\c\n\x01\xff\u00e9"), "\"a\\\"b\\\\c\\n\\x01\\xff\u00e9\""},
      {Format("%v %v %v", true, -3, 1.5), "true -3 1.5"},
      {Format("100%% %s"), "100% %!s(MISSING)"},
      {Format("in %v", std::chrono::milliseconds(1500)), "in 1.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, ErrorfWrapsTheCause) {
  Error inner = Error("no such file").WithKind("not_found");
  Error outer = Errorf("load config %s: %w", "/p", inner);
  EXPECT_EQ(outer.message(), "load config /p: no such file");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_TRUE(outer.Is("not_found"));
  EXPECT_FALSE(Errorf("plain %v", inner).Is("not_found"));
}

TEST(Format, Durations) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  };
  Case cases[] = {{0ns, "0s"},       {1500ms, "1.5s"},   {10min, "10m0s"},      {250ms, "250ms"},
                  {2h + 3min + 4s, "2h3m4s"}, {-3min, "-3m0s"}, {1500ns, "1.5\xc2\xb5s"}, {7ns, "7ns"}};
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.text);
    auto parsed = ParseDuration(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, c.d) << c.text;
  }
  for (const char* bad : {"", "5", "abc", "1x", "ms", "--1s"}) EXPECT_FALSE(ParseDuration(bad)) << bad;
}

}  // namespace
}  // namespace quenlor::base
