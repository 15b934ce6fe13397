#include "agent/internal/term/status_scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenlor::term {
namespace {

struct Recorder {
  std::vector<std::string> payloads;
  BellScanner scanner{[this](std::string_view p) { payloads.emplace_back(p); }};
};

TEST(BellScanner, TellsBellsFromStringTerminators) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool want_bell;
    std::vector<std::string> want_payloads;
  };
  const Case cases[] = {
      {"lone BEL", {"make: done\a"}, true, {}},
      {"window title ending with BEL", {"\x1b]0;title\a"}, false, {"0;title"}},
      {"OSC ending with ESC backslash", {"\x1b]7501;state=busy\x1b\\"}, false, {"7501;state=busy"}},
      {"DCS ending with BEL", {"\x1bPq#0;2;0\a"}, false, {}},
      {"SOS ending with BEL", {"\x1bXsos\a"}, false, {}},
      {"PM ending with BEL", {"\x1b^pm\a"}, false, {}},
      {"APC ending with BEL", {"\x1b_apc\a"}, false, {}},
      {"BEL right after ESC rings", {"\x1b\a"}, true, {}},
      {"ESC ESC stays after ESC", {"\x1b\x1b]2;t\a"}, false, {"2;t"}},
      {"other escape returns to ground", {"\x1b[31m\a"}, true, {}},
      {"BEL after a string rings", {"\x1b]0;t\a\a"}, true, {"0;t"}},
      {"ESC inside a string drops the next byte", {"\x1b]0;a\x1bxb\a"}, false, {"0;ab"}},
      {"string split across pieces", {"\x1b", "]13", "3;C", "\x1b", "\\"}, false, {"133;C"}},
      {"two strings in one piece", {"\x1b]133;A\a$ \x1b]133;C\a"}, false, {"133;A", "133;C"}},
      {"unfinished string delivers nothing", {"\x1b]0;never ends"}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    bool bell = false;
    for (const auto& p : c.pieces) bell |= r.scanner.Scan(p);
    EXPECT_EQ(bell, c.want_bell);
    EXPECT_EQ(r.payloads, c.want_payloads);
  }
}

TEST(BellScanner, BoundsPayloadsAndStrings) {
  Recorder r;
  // A long OSC is delivered cut to its first 512 bytes.
  const std::string long_payload = "7501;" + std::string(1000, 'x');
  EXPECT_FALSE(r.scanner.Scan("\x1b]" + long_payload + "\a"));
  ASSERT_EQ(r.payloads.size(), 1u);
  EXPECT_EQ(r.payloads[0], long_payload.substr(0, BellScanner::kMaxPayload));

  // Over 8,192 bytes the string is abandoned: nothing is delivered and the
  // BEL that follows is an ordinary bell.
  r.payloads.clear();
  std::string huge = "\x1b]0;" + std::string(BellScanner::kMaxString, 'y');
  EXPECT_FALSE(r.scanner.Scan(huge));
  EXPECT_TRUE(r.scanner.Scan("\a"));
  EXPECT_TRUE(r.payloads.empty());

  // Exactly 8,192 bytes is still a string.
  std::string edge = "\x1b]" + std::string(BellScanner::kMaxString, 'z');
  EXPECT_FALSE(r.scanner.Scan(edge));
  EXPECT_FALSE(r.scanner.Scan("\a"));
  EXPECT_EQ(r.payloads.size(), 1u);
}

TEST(BellScanner, EndlessOutputOfAnyBytes) {
  Recorder r;
  std::string chunk;
  for (int i = 0; i < 32768; ++i) chunk += static_cast<char>((i * 131 + 7) % 256);
  for (int i = 0; i < 64; ++i) r.scanner.Scan(chunk);
  for (const auto& p : r.payloads) EXPECT_LE(p.size(), BellScanner::kMaxPayload);
}

}  // namespace
}  // namespace quenlor::term
