#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/llm/llm.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::llm {
namespace {

TEST(ReadLlmSettings, ParallelCount) {
  struct Case {
    std::optional<std::string> file;  // none: no file
    uint32_t want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 1},
      {"", 1},
      {"not json", 1},
      {"[3]", 1},
      {"{}", 1},
      {R"({"ollama_parallel":0})", 1},
      {R"({"ollama_parallel":1})", 1},
      {R"({"ollama_parallel":3})", 3},
      {R"({"ollama_parallel":8})", 8},
      {R"({"ollama_parallel":12})", 8},
      {R"({"ollama_parallel":18446744073709551615})", 8},
      {R"({"ollama_parallel":-2})", 1},
      {R"({"ollama_parallel":2.5})", 1},
      {R"({"ollama_parallel":4.0})", 1},
      {R"({"ollama_parallel":"4"})", 1},
      {R"({"ollama_parallel":null})", 1},
      {R"({"other":5,"ollama_parallel":5})", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("(no file)"));
    testsupport::TempDir dir;
    if (c.file) dir.Write("local-llm.json", *c.file);
    EXPECT_EQ(ReadLlmSettings(dir.path()), c.want);
  }
}

TEST(WriteLlmStatus, MembersInOrder) {
  LlmStatus s{true, false, "http://127.0.0.1:11434", 11434};
  EXPECT_EQ(WriteLlmStatus(s),
            R"({"installed":true,"serving":false,"endpoint":"http://127.0.0.1:11434","port":11434})");
  EXPECT_EQ(BaseUrl(4321), "http://127.0.0.1:4321");
}

}  // namespace
}  // namespace quenlor::desktop::llm
