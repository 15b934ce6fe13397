#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "agent/internal/integrations/manager.h"
#include "agent/internal/integrations/servers.h"
#include "agent/internal/integrations/vault.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "testsupport/tempdir.h"

namespace quenlor::integrations {
namespace {

nlohmann::json Parse(std::string_view text) {
  auto j = base::ParseJSON(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : nlohmann::json();
}

TEST(StableJSON, WritesTheCanonicalForm) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {R"({ "transport": "stdio",
            "command": ["npx", "-y"] })",
       R"({"command":["npx","-y"],"transport":"stdio"})"},
      {R"({"b":{"z":[],"a":{}},"a":[true,false,null]})", R"({"a":[true,false,null],"b":{"a":{},"z":[]}})"},
      {R"({"B":1,"a":2,"_":3})", R"({"B":1,"_":3,"a":2})"},
      {R"(["<a & b>"])", R"(["<a & b>"])"},
      {R"(["line\nnext\ttab\r\b\f"])", R"(["line\nnext\ttab\r\b\f"])"},
      {R"(["\u001b\u0000 \"q\" back\\slash /"])", R"(["\u001b\u0000 \"q\" back\\slash /"])"},
      {R"(["\u2028\u2029 é 日本 \ud83d\ude00 \ufffd"])", "[\"\\u2028\\u2029 é 日本 😀 \xEF\xBF\xBD\"]"},
      {"[1.0, 1e21, 0.0000001, 100, 1.5, 0.000001, -0.25, 123456789, 1e20]",
       "[1,1e+21,1e-7,100,1.5,0.000001,-0.25,123456789,100000000000000000000]"},
      {"[1.5e300, -2.5e-10, 12345678901234567890, 0]", "[1.5e+300,-2.5e-10,12345678901234567000,0]"},
      {"[0.1, 2.220446049250313e-16]", "[0.1,2.220446049250313e-16]"},
      {"[9.999999999999999e20, 5e-324, 123.456, -1e-7, 0.5, -0.0]",
       "[999999999999999900000,5e-324,123.456,-1e-7,0.5,-0]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(StableJSON(Parse(c.in)), c.want);
  }
}

TEST(StableJSON, WritesEachInvalidByteAsReplacement) {
  // Built in memory: the parser itself would already have repaired it.
  nlohmann::json v = nlohmann::json::object();
  v["k"] = std::string("a\xff\xfe" "b\xe2\x82");
  EXPECT_EQ(StableJSON(v), R"({"k":"a\ufffd\ufffdb\ufffd\ufffd"})");
}

TEST(SpecFingerprint, IsTheDigestOfTheCanonicalForm) {
  const std::string a = SpecFingerprint(Parse(R"({"transport":"stdio","command":["npx","-y","srv"]})"));
  // SHA-256 of {"command":["npx","-y","srv"],"transport":"stdio"}.
  EXPECT_EQ(a, "c307c481f42d5e55004287438bd251fc6fb6e738cbb628d1f702de0302122955");
  EXPECT_EQ(SpecFingerprint(Parse("{\n  \"command\": [\"npx\", \"-y\", \"srv\"],\n  \"transport\": \"stdio\"\n}\n")), a);
  // Every member counts, a switched-off server and unknown members included.
  EXPECT_NE(SpecFingerprint(Parse(R"({"transport":"stdio","command":["npx","-y","srv"],"enabled":false})")), a);
  EXPECT_NE(SpecFingerprint(Parse(R"({"transport":"stdio","command":["npx","srv","-y"]})")), a);
}

struct ManagerFixture : ::testing::Test {
  testsupport::TempDir dir;
  Manager m{dir.Join(std::string(kVaultFile))};

  std::string read(const std::string& path) {
    auto t = base::ReadFile(path);
    return t ? *t : "<missing>";
  }
};

using GlobalMcp = ManagerFixture;

TEST_F(GlobalMcp, StoresTrimmedTextAndGivesItBack) {
  EXPECT_EQ(m.GlobalMcpPath(), dir.Join("mcp.json"));
  auto empty = m.GetGlobalMcp();
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, "");

  const std::string text = "{\"servers\": {\"fs\": {\"transport\":\"stdio\",\"command\":[\"x\"]}},\n \"note\": 1}";
  ASSERT_TRUE(m.SetGlobalMcp(" \n\t" + text + "\n\n "));
  EXPECT_EQ(read(dir.Join("mcp.json")), text);
  auto got = m.GetGlobalMcp();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, text);
  struct stat st {};
  ASSERT_EQ(stat(dir.Join("mcp.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Whatever is in the file comes back unchecked.
  dir.Write("mcp.json", "not json");
  got = m.GetGlobalMcp();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "not json");
}

TEST_F(GlobalMcp, ChecksTheShapeBeforeWriting) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"origins":{}})", true},
      {R"({"servers":null})", true},
      {R"({"servers":{"a":1,"b":"x"}})", true},
      {R"({"servers":[]})", false},
      {R"([{"servers":{}}])", false},
      {R"({"servers":{})", false},
      {R"("servers")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    dir.Write("mcp.json", "before");
    auto st = m.SetGlobalMcp(c.text);
    EXPECT_EQ(st.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(read(dir.Join("mcp.json")), c.text);
    } else {
      EXPECT_EQ(st.error().message(), "mcp.json must be valid JSON with a servers object");
      EXPECT_TRUE(IsInvalidArg(st.error()));
      EXPECT_EQ(read(dir.Join("mcp.json")), "before");
    }
  }
}

TEST_F(GlobalMcp, BlankTextDeletesTheList) {
  ASSERT_TRUE(m.SetGlobalMcp(R"({"servers":{}})"));
  ASSERT_TRUE(m.SetGlobalMcp("  \n "));
  EXPECT_FALSE(base::FileExists(dir.Join("mcp.json")));
  EXPECT_TRUE(m.SetGlobalMcp(""));  // nothing to delete is no error
}

using Trust = ManagerFixture;

TEST_F(Trust, RecordsApprovalsPerProjectAndName) {
  ASSERT_TRUE(m.SetMcpTrust("/p/b", "zeta", "f1"));
  ASSERT_TRUE(m.SetMcpTrust("/p/b", "alpha", "f2"));
  ASSERT_TRUE(m.SetMcpTrust("/p/a", "srv", "old"));
  ASSERT_TRUE(m.SetMcpTrust("/p/a", "srv", "f3"));
  EXPECT_EQ(m.TrustPath(), dir.Join("mcp-trusted.json"));
  EXPECT_EQ(read(m.TrustPath()),
            "{\n  \"/p/a\": {\n    \"srv\": \"f3\"\n  },\n  \"/p/b\": {\n    \"alpha\": \"f2\",\n    \"zeta\": \"f1\"\n  }\n}");
  struct stat st {};
  ASSERT_EQ(stat(m.TrustPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(m.GetMcpTrust("/p/b"), (std::map<std::string, std::string>{{"alpha", "f2"}, {"zeta", "f1"}}));
  EXPECT_TRUE(m.GetMcpTrust("/p").empty());

  ASSERT_TRUE(m.RemoveMcpTrust("/p/b", "zeta"));
  EXPECT_EQ(m.GetMcpTrust("/p/b"), (std::map<std::string, std::string>{{"alpha", "f2"}}));
  ASSERT_TRUE(m.RemoveMcpTrust("/p/b", "alpha"));  // the last name takes the project with it
  ASSERT_TRUE(m.RemoveMcpTrust("/p/none", "x"));
  EXPECT_EQ(read(m.TrustPath()), "{\n  \"/p/a\": {\n    \"srv\": \"f3\"\n  }\n}");

  ASSERT_TRUE(m.SetMcpTrust("/p/a", "other", "f4"));
  ASSERT_TRUE(m.RemoveMcpTrust("/p/a", ""));  // an empty name: every approval of the project
  EXPECT_EQ(read(m.TrustPath()), "{}");
}

TEST_F(Trust, RefusesMissingParts) {
  struct Case {
    std::string project, name, fp;
  };
  for (const Case& c : {Case{"", "n", "f"}, Case{"/p", "", "f"}, Case{"/p", "n", ""}}) {
    auto st = m.SetMcpTrust(c.project, c.name, c.fp);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "project, name, and fingerprint are required");
    EXPECT_TRUE(IsInvalidArg(st.error()));
  }
  auto st = m.RemoveMcpTrust("", "n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "project is required");
  EXPECT_TRUE(IsInvalidArg(st.error()));
  EXPECT_FALSE(base::FileExists(m.TrustPath()));
}

TEST_F(Trust, DamagedFileCountsAsEmpty) {
  for (const std::string bad : {"{not json", R"({"/p":{"a":1}})", R"({"/p":["x"]})", "[]"}) {
    SCOPED_TRACE(bad);
    dir.Write("mcp-trusted.json", bad);
    EXPECT_TRUE(m.GetMcpTrust("/p").empty());
    EXPECT_TRUE(LoadTrust(m.TrustPath()).empty());
    ASSERT_TRUE(m.SetMcpTrust("/q", "n", "f"));
    EXPECT_EQ(read(m.TrustPath()), "{\n  \"/q\": {\n    \"n\": \"f\"\n  }\n}");
  }
}

TEST_F(Trust, ConcurrentChangesAreNotLost) {
  // Each change is a read-modify-write of the whole file: without the lock,
  // writers that read the same old file drop each other's approvals.
  constexpr int kThreads = 8, kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(m.SetMcpTrust("/p", "s" + std::to_string(t) + "-" + std::to_string(i), "f"));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(m.GetMcpTrust("/p").size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace quenlor::integrations
