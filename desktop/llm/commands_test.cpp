#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/llm/llm.h"
#include "desktop/records/records.h"
#include "pkg/base/json.h"

namespace quenlor::desktop::llm {
namespace {

TEST(IsContextVariant, Names) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"qwen2.5:7b-ql8k", true}, {"qwen2.5:7b-ql32k", true},
      {"m-ql8k-ql16k", true},    {"m-ql0k", true},
      {"qwen2.5:7b", false},     {"qwen2.5:7b-ql8k:latest", false},
      {"qwen2.5:7b-ql8", false}, {"qwen2.5:7b-qlk", false},
      {"qwen2.5:7b-ql", false},  {"m-ql8k-ql", false},
      {"m-ql8xk", false},        {"m-ql8K", false},
      {"m-ql-8k", false},        {"", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(IsContextVariant(name), want) << name;
}

TEST(RecommendedModels, TheOfflineList) {
  std::vector<std::string> names;
  for (const auto& m : RecommendedModels()) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"qwen2.5", "llama3.2", "mistral", "phi3.5", "deepseek-r1", "gemma2"}));
  auto all = RecommendedModels();
  EXPECT_EQ(all[1].description, "Meta\u2019s compact Llama; good all-rounder.");
  EXPECT_EQ(all[5].description, "Google\u2019s Gemma 2 (review Gemma terms).");
  EXPECT_EQ(all[0].sizes, (std::vector<std::string>{"3b", "7b", "14b"}));
  EXPECT_EQ(all[4].capabilities, (std::vector<std::string>{"thinking"}));
  EXPECT_EQ(all[4].sizes, (std::vector<std::string>{"1.5b", "7b", "8b"}));
  EXPECT_TRUE(all[3].capabilities.empty());
  for (const auto& m : all) EXPECT_FALSE(m.pulls.has_value()) << m.name;
}

}  // namespace
}  // namespace quenlor::desktop::llm
