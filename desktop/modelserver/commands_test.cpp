#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "desktop/modelserver/modelserver.h"
#include "desktop/records/records.h"
#include "desktop/store/store.h"
#include "desktop/toolchain/ollama.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "testsupport/closed_port.h"
#include "testsupport/ollama_standin.h"
#include "testsupport/scoped_env.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::modelserver {
namespace {

using testsupport::StandIn;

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
  auto all = RecommendedModels();
  std::vector<std::string> names;
  for (const auto& m : all) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"qwen2.5", "llama3.2", "mistral", "phi3.5", "deepseek-r1", "gemma2"}));
  EXPECT_EQ(all[1].description, "Meta\u2019s compact Llama; good all-rounder.");
  EXPECT_EQ(all[5].description, "Google\u2019s Gemma 2 (review Gemma terms).");
  EXPECT_EQ(all[0].sizes, (std::vector<std::string>{"3b", "7b", "14b"}));
  EXPECT_EQ(all[4].capabilities, (std::vector<std::string>{"thinking"}));
  EXPECT_EQ(all[4].sizes, (std::vector<std::string>{"1.5b", "7b", "8b"}));
  EXPECT_TRUE(all[3].capabilities.empty());
  for (const auto& m : all) EXPECT_FALSE(m.pulls.has_value()) << m.name;
}

// The commands against loopback servers of the test's own: one answering on
// the Llm's port in the model server's place, and the model library site.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(server_.Port(), site_.URL()); }
  void TearDown() override {
    commands_.reset();
    std::error_code ec;
    std::filesystem::remove_all(store::OllamaDir(), ec);
  }
  void Make(uint16_t port, const std::string& library) {
    commands_.reset();
    llm_ = std::make_unique<Llm>(Llm::Deps{port, [this] { return config_.path(); }, nullptr});
    Commands::Deps d;
    d.llm = llm_.get();
    d.emit = [](const std::string&, const nlohmann::ordered_json&) {};
    d.install.hosts.library = library;
    d.library_timeout = std::chrono::seconds(5);
    commands_ = std::make_unique<Commands>(std::move(d));
  }
  // Something at the server's program path: the server counts as installed.
  void FakeInstall() {
    ASSERT_TRUE(base::MkdirAll(base::JoinPath(store::OllamaDir(), "bin")));
    ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath(store::OllamaDir(), "bin/ollama"), "#!/bin/sh\nexit 1\n", 0700));
  }
  std::string Status() { return commands_->Status(); }
  std::string Want(bool installed, bool serving, uint16_t port) {
    LlmStatus s{installed, serving, "http://127.0.0.1:" + std::to_string(port), port};
    return WriteLlmStatus(s);
  }

  testsupport::TempDir config_;
  StandIn server_;
  StandIn site_;
  std::unique_ptr<Llm> llm_;
  std::unique_ptr<Commands> commands_;
};

TEST_F(CommandsTest, StatusWithoutInstallSendsNoRequest) {
  server_.Route("GET", "/api/version", [](const StandIn::Request&) { return StandIn::Reply::JSON(200, "{}"); });
  EXPECT_EQ(Status(), Want(false, false, server_.Port()));
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(CommandsTest, StatusInstalledProbesThePort) {
  FakeInstall();
  server_.Script("GET", "/api/version",
                 {StandIn::Reply::JSON(200, R"({"version":"0.40.11"})"), StandIn::Reply::JSON(500, "{}")});
  EXPECT_EQ(Status(), Want(true, true, server_.Port()));
  EXPECT_EQ(Status(), Want(true, false, server_.Port()));  // 500
  EXPECT_EQ(server_.RequestsTo("GET", "/api/version").size(), 2u);

  testsupport::ClosedPort closed;
  Make(closed.Port(), site_.URL());
  EXPECT_EQ(Status(), Want(true, false, closed.Port()));
}

TEST_F(CommandsTest, ModelsLeaveOutContextVariantsAndUnusableSizes) {
  server_.Script("GET", "/api/tags", {StandIn::Reply::JSON(200, R"({"models":[
      {"name":"qwen2.5:7b","size":4683087332},
      {"name":"qwen2.5:7b-ql8k","size":4683087332},
      {"name":"qwen2.5:7b-ql8k:latest","size":1},
      {"name":"qwen2.5:7b-qlk","size":2},
      {"name":"qwen2.5:7b-ql8","size":3},
      {"name":"nosize"},
      {"name":"negative","size":-5},
      {"name":"fraction","size":2.5},
      {"name":"text","size":"12"},
      {"size":7},
      {"name":17,"size":8}
  ]})")});
  auto got = commands_->Models();
  ASSERT_TRUE(got) << got.error().message();
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& m : *got) j.push_back(records::ToJSON(m));
  EXPECT_EQ(j, nlohmann::ordered_json::parse(R"([
      {"name":"qwen2.5:7b","size":4683087332},
      {"name":"qwen2.5:7b-ql8k:latest","size":1},
      {"name":"qwen2.5:7b-qlk","size":2},
      {"name":"qwen2.5:7b-ql8","size":3},
      {"name":"nosize","size":0},
      {"name":"negative","size":0},
      {"name":"fraction","size":0},
      {"name":"text","size":0},
      {"name":"","size":7},
      {"name":"","size":8}
  ])"));
}

TEST_F(CommandsTest, ModelsOfOddAnswersAndFailures) {
  server_.Script("GET", "/api/tags",
                 {StandIn::Reply(200, "not json"), StandIn::Reply::JSON(200, R"({"models":{}})"),
                  StandIn::Reply::JSON(200, "[]"), StandIn::Reply::JSON(500, R"({"error":"boom"})")});
  for (int i = 0; i < 3; i++) {
    auto got = commands_->Models();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->empty());
  }
  auto failed = commands_->Models();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "GET " + server_.URL() + "/api/tags: status 500 Internal Server Error");

  testsupport::ClosedPort closed;
  Make(closed.Port(), site_.URL());
  auto down = commands_->Models();
  ASSERT_FALSE(down);
  EXPECT_TRUE(base::HasPrefix(down.error().message(), "GET " + closed.URL() + "/api/tags: ")) << down.error().message();
}

TEST_F(CommandsTest, DeleteSendsTheNameAndPassesTheClientsMessage) {
  server_.Script("DELETE", "/api/delete",
                 {StandIn::Reply(200), StandIn::Reply::JSON(404, R"({"error":"model 'gone:1b' not found"})")});
  ASSERT_TRUE(commands_->Delete("qwen2.5:7b \"x\""));
  auto missing = commands_->Delete("gone:1b");
  ASSERT_FALSE(missing);
  // The client's message for the status; the server's body is not passed on.
  EXPECT_EQ(missing.error().message(), "DELETE " + server_.URL() + "/api/delete: status 404 Not Found");

  auto seen = server_.RequestsTo("DELETE", "/api/delete");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Header("content-type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(seen[0].body), nlohmann::json({{"name", "qwen2.5:7b \"x\""}}));
  EXPECT_EQ(seen[1].body, R"({"name":"gone:1b"})");
}

const char* kLibraryPage = R"(<html><a href="/library/ignored">before the list</a><ul>
<li class="flex"><a href="/library/qwen3"><p class="d">Fresh   model &amp; fast</p>
<span class="x inline-flex y">tools</span><span class="inline-flex">8b</span><span class="inline-flex">8b</span>
<p><span>1.2 M  Pulls</span></p></a></li>
<li><a href="/library/gemma3"><p>Small one</p><span class="inline-flex">1b</span></a></li>
</ul></html>)";

TEST_F(CommandsTest, LibraryReadsThePopularListOrASearch) {
  site_.Route("GET", "/library", [](const StandIn::Request& r) {
    if (r.query != "sort=popular") return StandIn::Reply(404);
    return StandIn::Reply(200, kLibraryPage, {{"Content-Type", "text/html"}});
  });
  site_.Route("GET", "/search", [](const StandIn::Request& r) {
    if (r.query != "q=llama%203.2%2B") return StandIn::Reply(404);
    return StandIn::Reply(200, kLibraryPage, {{"Content-Type", "text/html"}});
  });
  auto want = nlohmann::ordered_json::parse(R"({"models":[
      {"name":"qwen3","description":"Fresh model & fast","capabilities":["tools"],"sizes":["8b"],"pulls":"1.2M"},
      {"name":"gemma3","description":"Small one","capabilities":[],"sizes":["1b"],"pulls":null}
  ],"offline":false})");
  for (const char* q : {"", "  \t ", "  llama 3.2+ "}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(commands_->Library(q), want);
  }
  auto seen = site_.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/library?sort=popular");
  EXPECT_EQ(seen[1].target, "/library?sort=popular");
  EXPECT_EQ(seen[2].target, "/search?q=llama%203.2%2B");
  EXPECT_EQ(seen[2].Header("accept"), "text/html");
}

TEST_F(CommandsTest, LibraryFallsBackToTheOfflineList) {
  nlohmann::ordered_json offline = nlohmann::ordered_json::array();
  for (const auto& m : RecommendedModels()) offline.push_back(records::ToJSON(m));
  nlohmann::ordered_json want = {{"models", offline}, {"offline", true}};

  site_.Script("GET", "/library", {StandIn::Reply(503, "down")});
  EXPECT_EQ(commands_->Library(""), want);

  // A site that does not answer within the limit.
  site_.Script("GET", "/search", {StandIn::Reply(200, kLibraryPage).After(std::chrono::seconds(3))});
  Make(server_.Port(), site_.URL());
  {
    Commands::Deps d;
    d.llm = llm_.get();
    d.emit = [](const std::string&, const nlohmann::ordered_json&) {};
    d.install.hosts.library = site_.URL();
    d.library_timeout = std::chrono::milliseconds(300);
    commands_ = std::make_unique<Commands>(std::move(d));
  }
  EXPECT_EQ(commands_->Library("slow"), want);

  testsupport::ClosedPort closed;
  Make(server_.Port(), closed.URL());
  EXPECT_EQ(commands_->Library("qwen"), want);
}

// llm_install from the loopback release host: progress events, then one
// last "done" event; a failure's last event carries the outer message.
TEST(InstallCommand, InstallsFromTheReleaseHostAndEndsWithDone) {
  testsupport::OllamaReleaseHost host;
  testsupport::TempDir config;
  // The staging folder in a temporary folder of this test's own, as it is
  // named by the version alone.
  testsupport::TempDir tmp;
  testsupport::ScopedEnv tmpdir("TMPDIR", tmp.path());
  Llm llm(Llm::Deps{testsupport::ClosedPort().Port(), [&] { return config.path(); }, nullptr});
  std::mutex mu;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
  std::atomic<int> jobs{0};
  Commands::Deps d;
  d.llm = &llm;
  d.emit = [&](const std::string& e, const nlohmann::ordered_json& p) {
    std::lock_guard lk(mu);
    events.emplace_back(e, nlohmann::ordered_json::parse(base::EncodeJSON(p)));
  };
  d.start_job = [&]() -> std::shared_ptr<void> {
    jobs++;
    return std::shared_ptr<void>(nullptr, [&](void*) { jobs--; });
  };
  d.install.hosts = {host.base_url(), host.base_url(), host.base_url(), host.base_url(), ""};
  Commands commands(std::move(d));

  // No release published yet: the run fails with the outer message only.
  commands.Install();
  commands.WaitIdle();
  EXPECT_EQ(jobs.load(), 0);
  {
    std::lock_guard lk(mu);
    ASSERT_FALSE(events.empty());
    const auto& last = events.back();
    EXPECT_EQ(last.first, "llm://progress");
    EXPECT_EQ(last.second["phase"], "done");
    EXPECT_EQ(last.second["pct"], 1.0);
    EXPECT_EQ(last.second["done"], true);
    ASSERT_TRUE(last.second["error"].is_string()) << last.second;
    EXPECT_EQ(last.second["error"], "download ollama") << last.second;
    events.clear();
  }
  EXPECT_FALSE(store::ToolchainOllamaExe());

  host.AddRelease(std::string(toolchain::kPinnedOllamaVersion), testsupport::OllamaStandinSpec{});
  commands.Install();
  commands.WaitIdle();
  EXPECT_EQ(jobs.load(), 0);
  std::unique_lock lk(mu);
  ASSERT_GE(events.size(), 2u);
  for (const auto& [e, p] : events) EXPECT_EQ(e, "llm://progress");
  EXPECT_EQ(events.front().second["phase"], "download");
  EXPECT_EQ(events.back().second,
            nlohmann::ordered_json::parse(R"({"phase":"done","pct":1.0,"message":"","done":true,"error":null})"));
  EXPECT_TRUE(store::ToolchainOllamaExe());
  events.clear();

  // Two at once: the second waits for the first (they share the staging
  // folder), and each ends with its own "done".
  lk.unlock();
  commands.Install();
  commands.Install();
  commands.WaitIdle();
  lk.lock();
  EXPECT_EQ(jobs.load(), 0);
  const auto done =
      nlohmann::ordered_json::parse(R"({"phase":"done","pct":1.0,"message":"","done":true,"error":null})");
  std::vector<size_t> ends;
  for (size_t i = 0; i < events.size(); i++) {
    if (events[i].second["done"] == true) ends.push_back(i);
  }
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(events[ends[0]].second, done);
  EXPECT_EQ(ends[1], events.size() - 1);
  EXPECT_EQ(events[ends[1]].second, done);
  // The runs don't overlap: each begins with its download and goes on to
  // unpacking only once.
  for (auto [from, to] : {std::pair<size_t, size_t>{0, ends[0]}, {ends[0] + 1, ends[1]}}) {
    ASSERT_LT(from, to);
    EXPECT_EQ(events[from].second["phase"], "download");
    size_t extracts = 0;
    bool past_download = false;
    for (size_t i = from; i < to; i++) {
      const auto& phase = events[i].second["phase"];
      if (phase != "download") past_download = true;
      if (phase == "extract") extracts++;
      EXPECT_FALSE(past_download && phase == "download") << i;
    }
    EXPECT_EQ(extracts, 1u);
  }
  EXPECT_TRUE(store::ToolchainOllamaExe());
  std::error_code ec;
  std::filesystem::remove_all(store::OllamaDir(), ec);
}

}  // namespace
}  // namespace quenlor::desktop::modelserver
