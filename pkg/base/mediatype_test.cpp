#include "pkg/base/mediatype.h"

#include <gtest/gtest.h>

namespace quenlor::base {
namespace {

TEST(MediaTypeTest, ByExtension) {
  struct Case {
    const char* ext;
    std::optional<std::string> type;
  };
  const Case cases[] = {
      {".png", "image/png"},
      {"png", "image/png"},
      {".PNG", "image/png"},
      {".ico", "image/vnd.microsoft.icon"},
      {".css", "text/css; charset=utf-8"},
      {".jsonld", "application/ld+json"},
      {".tar", "application/x-tar"},
      {".unknown", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    EXPECT_EQ(MediaTypeByExtension(c.ext), c.type);
  }
}

}  // namespace
}  // namespace quenlor::base
