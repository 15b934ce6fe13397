#include "agent/internal/integrations/mcp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "testsupport/tempdir.h"

namespace quenlor::integrations {
namespace {

using Fields = std::map<std::string, std::string>;

std::string Vault(const std::map<std::string, Fields>& providers) {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [name, fields] : providers) {
    doc["providers"][name] = {{"fields", fields}, {"label", "L " + name}, {"updated_at_unix", 1700000000}};
  }
  return doc.dump();
}

TEST(ResolveMCP, FindsOnlyUsableBearerServers) {
  struct Case {
    std::string name;
    Fields fields;
    bool found;
    std::string url;
    std::map<std::string, std::string> headers;
  };
  const std::string bearer = R"({"transport":"http","url":"https://mcp.example/mcp/","auth":{"type":"bearer"}})";
  const Case cases[] = {
      {"default header and field", {{"__mcp", bearer}, {"access_token", "tok"}}, true, "https://mcp.example/mcp/",
       {{"Authorization", "Bearer tok"}}},
      {"sse transport", {{"__mcp", R"({"transport":"sse","url":"http://h/s","auth":{"type":"bearer"}})"},
                         {"access_token", "t"}}, true, "http://h/s", {{"Authorization", "Bearer t"}}},
      {"token twice in the template",
       {{"__mcp", R"({"transport":"http","url":"http://h/","auth":{"type":"bearer","field":"token",
                   "valueTemplate":"{token}:{token}"}})"}, {"token", "k"}},
       true, "http://h/", {{"Authorization", "k:k"}}},
      {"other header, default template",
       {{"__mcp", R"({"transport":"http","url":"http://h/","auth":{"type":"bearer","header":"X-Api-Key"},
                   "staticHeaders":{"Authorization":"keep","X-V":"1"}})"}, {"access_token", "a"}},
       true, "http://h/", {{"Authorization", "keep"}, {"X-Api-Key", "Bearer a"}, {"X-V", "1"}}},
      {"static Authorization replaced",
       {{"__mcp", R"({"transport":"http","url":"http://h/","auth":{"type":"bearer"},
                   "staticHeaders":{"Authorization":"old"}})"}, {"access_token", "a"}},
       true, "http://h/", {{"Authorization", "Bearer a"}}},
      {"no token field", {{"__mcp", bearer}}, false, "", {}},
      {"empty token", {{"__mcp", bearer}, {"access_token", ""}}, false, "", {}},
      {"oauth spec", {{"__mcp", R"({"transport":"http","url":"http://h/","auth":{"type":"mcp_oauth"}})"},
                      {"access_token", "a"}}, false, "", {}},
      {"stdio transport", {{"__mcp", R"({"transport":"stdio","url":"http://h/","auth":{"type":"bearer"}})"},
                           {"access_token", "a"}}, false, "", {}},
      {"no url", {{"__mcp", R"({"transport":"http","auth":{"type":"bearer"}})"}, {"access_token", "a"}}, false, "", {}},
      {"member of the wrong type", {{"__mcp", R"({"transport":"http","url":5,"auth":{"type":"bearer"}})"},
                                    {"access_token", "a"}}, false, "", {}},
      {"spec not JSON", {{"__mcp", "{nope"}, {"access_token", "a"}}, false, "", {}},
      {"plain API key", {{"api_key", "a"}}, false, "", {}},
  };
  testsupport::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto vault = dir.Write("v.json", Vault({{"p", c.fields}}));
    auto up = ResolveMCP(vault, "p");
    ASSERT_EQ(up.has_value(), c.found);
    if (!c.found) continue;
    EXPECT_EQ(up->URL, c.url);
    EXPECT_EQ(up->Headers, c.headers);
    EXPECT_FALSE(ResolveMCP(vault, "other").has_value());
  }
  EXPECT_FALSE(ResolveMCP(dir.Join("missing.json"), "p").has_value());
  EXPECT_FALSE(ResolveMCP(dir.Write("bad.json", "not json"), "p").has_value());
}

TEST(WritePublicManifest, ListsProvidersWithoutValues) {
  testsupport::TempDir dir;
  const std::string spec = R"({"transport":"http","url":"https://mcp.example/","auth":{"type":"bearer"}})";
  const auto vault = dir.Write("integrations-credentials.json",
                               Vault({{"linear", {{"__mcp", spec}, {"access_token", "SECRET-A"}, {"refresh_token", "SECRET-R"},
                                                  {"__mcp_oauth", R"({"client_secret":"SECRET-C"})"}}},
                                      {"openai", {{"api_key", "SECRET-K"}}},
                                      {"broken", {{"__mcp", "{not json SECRET-J"}, {"token", "SECRET-T"}}}}));
  const auto out = dir.Join("mcp-public-manifest.json");
  ASSERT_TRUE(WritePublicManifest(vault, out));

  auto text = base::ReadFile(out);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("SECRET"), std::string::npos) << *text;
  EXPECT_NE(text->find("\n  \"providers\": {"), std::string::npos) << "two-space indentation: " << *text;
  auto doc = nlohmann::json::parse(*text);
  EXPECT_EQ(doc["providers"]["linear"]["spec"], nlohmann::json::parse(spec));
  EXPECT_EQ(doc["providers"]["linear"]["fieldNames"], nlohmann::json({"access_token", "refresh_token"}));
  EXPECT_EQ(doc["providers"]["linear"]["label"], "L linear");
  EXPECT_EQ(doc["providers"]["linear"]["updatedAtUnix"], 1700000000);
  EXPECT_EQ(doc["providers"]["openai"], nlohmann::json({{"label", "L openai"}, {"fieldNames", {"api_key"}},
                                                        {"updatedAtUnix", 1700000000}}));
  EXPECT_FALSE(doc["providers"]["broken"].contains("spec"));

  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(base::FileExists(out + ".tmp"));
}

TEST(WritePublicManifest, EmptyOrMissingVaultGivesNoProviders) {
  testsupport::TempDir dir;
  for (const auto& vault : {dir.Join("missing.json"), dir.Write("empty.json", "{}"), dir.Write("bad.json", "][")}) {
    SCOPED_TRACE(vault);
    const auto out = dir.Join("m.json");
    ASSERT_TRUE(WritePublicManifest(vault, out));
    auto text = base::ReadFile(out);
    ASSERT_TRUE(text);
    EXPECT_EQ(nlohmann::json::parse(*text), nlohmann::json({{"providers", nlohmann::json::object()}}));
  }
}

TEST(WritePublicManifest, ConcurrentWritersAllSucceed) {
  testsupport::TempDir dir;
  const auto vault = dir.Write("v.json", Vault({{"p", {{"api_key", "k"}}}}));
  const auto out = dir.Join("m.json");
  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; i++) {
    writers.emplace_back([&] {
      for (int j = 0; j < 20; j++) failed += WritePublicManifest(vault, out) ? 0 : 1;
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_FALSE(base::FileExists(out + ".tmp"));
}

TEST(WritePublicManifest, FailureIsReturned) {
  testsupport::TempDir dir;
  // A folder where the manifest should be: the rename over it fails, for root too.
  const auto out = dir.Join("m.json");
  ASSERT_TRUE(base::MkdirAll(out));
  EXPECT_FALSE(WritePublicManifest(dir.Join("missing.json"), out));
  EXPECT_FALSE(base::FileExists(out + ".tmp"));
}

}  // namespace
}  // namespace quenlor::integrations
