#include <gtest/gtest.h>

#include "desktop/toolchain/toolchain.h"

namespace quenlor::desktop::toolchain {
namespace {

TEST(VersionNumbers, ReadsPiecesAndCountsOddOnesAsZero) {
  struct Case {
    std::string_view text;
    std::vector<uint64_t> want;
  };
  const Case cases[] = {
      {"v1.2.3-rc1", {1, 2, 3}},
      {"vv0.40.11", {0, 40, 11}},
      {"1.2.3+build.7", {1, 2, 3}},
      {"", {0}},
      {"1..x.04", {1, 0, 0, 4}},
      {"1.2+4.5", {1, 2}},
      {"18446744073709551615.18446744073709551616", {18446744073709551615ull, 0}},
      {"-1.2", {0}},
      {" 1.2", {0, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(VersionNumbers(c.text), c.want) << c.text;
}

TEST(CompareVersions, NewerPositionByPosition) {
  struct Case {
    std::string_view a, b;
    bool newer;
  };
  const Case cases[] = {
      {"0.41.0", "0.40.11", true}, {"0.40.11", "0.41.0", false},  {"1.10", "1.9", true},   {"v1.2.3", "1.2.3", false},
      {"1.2.3", "v1.2.3", false},  {"1.2", "1.2.0", false},       {"1.2.0", "1.2", false}, {"1.2.0.1", "1.2", true},
      {"2.0.0-rc1", "1.99", true}, {"1.0.0-rc1", "1.0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CompareVersions(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(ReleaseDateOf, DaysOfTheFirstTenCharacters) {
  struct Case {
    std::string_view text;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"2025-06-02T18:03:11Z", 20241},
      {"1970-01-01", 0},
      {"1969-12-31T00:00:00Z", -1},
      {"2000-03-01", 11017},
      {"2024-02-29xyz", 19782},
      {"1970-01-0", std::nullopt},
      {"", std::nullopt},
      {"2025/06/02T", std::nullopt},
      {"2025-06-0xT", std::nullopt},
      {"+2025-06-02", 20239},  // a sign is allowed; the ten bytes end at "+2025-06-0"
      {"2025-13-40", 20493},   // not range-checked: 2026-02-09
      // The cut after the tenth byte would split "é".
      {"2025-06-0\xc3\xa9", std::nullopt},
      {"2025-06-02\xc3\xa9", 20241},
  };
  for (const auto& c : cases) EXPECT_EQ(ReleaseDateOf(c.text), c.want) << c.text;
}

TEST(OllamaDownloadUrl, NamesTheArchiveOfTheSystem) {
  EXPECT_EQ(OllamaDownloadUrl("https://github.com", "0.40.11", HostOs::kLinux, false),
            "https://github.com/ollama/ollama/releases/download/v0.40.11/ollama-linux-amd64.tar.zst");
  EXPECT_EQ(OllamaDownloadUrl("http://127.0.0.1:9", "1.0", HostOs::kLinux, true),
            "http://127.0.0.1:9/ollama/ollama/releases/download/v1.0/ollama-linux-arm64.tar.zst");
  EXPECT_EQ(OllamaDownloadUrl("h", "1", HostOs::kWindows, false),
            "h/ollama/ollama/releases/download/v1/ollama-windows-amd64.zip");
  EXPECT_EQ(OllamaDownloadUrl("h", "1", HostOs::kWindows, true),
            "h/ollama/ollama/releases/download/v1/ollama-windows-arm64.zip");
  EXPECT_EQ(OllamaDownloadUrl("h", "1", HostOs::kMacOS, true),
            "h/ollama/ollama/releases/download/v1/ollama-darwin.tgz");
  EXPECT_EQ(ThisHostOs(), HostOs::kLinux);
}

}  // namespace
}  // namespace quenlor::desktop::toolchain
