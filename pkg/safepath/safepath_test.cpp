#include "pkg/safepath/safepath.h"

#include <gtest/gtest.h>

namespace quenlor::safepath {
namespace {

TEST(Clean, LexicalForms) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},          {".", "."},           {"/", "/"},         {"//a//b/", "/a/b"},
      {"a/./b", "a/b"},   {"a/../b", "b"},      {"a/../../b", "../b"}, {"/../..", "/"},
      {"/a/../../b", "/b"}, {"../..", "../.."}, {"a/b/..", "a"},    {"a/..", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

TEST(Rel, RelativePaths) {
  struct Case {
    const char* base;
    const char* targ;
    std::optional<std::string> want;
  } cases[] = {
      {"/a/b", "/a/b", "."},
      {"/a/b", "/a/b/c/d", "c/d"},
      {"/a/b", "/a/c", "../c"},
      {"/a/b", "/", "../.."},
      {"/a/b", "/a/bc", "../bc"},
      {"a", "a/b", "b"},
      {".", "a/b", "a/b"},
      {"/a", "b", std::nullopt},
      {"a", "/b", std::nullopt},
      {"../a", "b", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Rel(c.base, c.targ), c.want) << c.base << " -> " << c.targ;
}

TEST(RelInside, OnlyPathsAtOrBelowTheFolder) {
  struct Case {
    const char* folder;
    const char* path;
    std::optional<std::string> want;
  } cases[] = {
      {"/p", "/p", "."},
      {"/p", "/p/a/b", "a/b"},
      {"/p/", "/p/a/../b", "b"},
      {"/p", "/pa", std::nullopt},       // a sibling whose name starts the same
      {"/p", "/p/../q", std::nullopt},
      {"/p", "/", std::nullopt},
      {"/p", "p/a", std::nullopt},       // one absolute, one not
      {"/", "/etc/passwd", "etc/passwd"},
      {"/p", "/p/..a", "..a"},           // a name that starts with two dots stays inside
  };
  for (const auto& c : cases) EXPECT_EQ(RelInside(c.folder, c.path), c.want) << c.folder << " / " << c.path;
}

}  // namespace
}  // namespace quenlor::safepath
