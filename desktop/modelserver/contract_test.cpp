#include "desktop/modelserver/contract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/closed_port.h"
#include "testsupport/ollama_standin.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::modelserver {
namespace {

using nlohmann::json;
using testsupport::StandIn;
using namespace std::chrono_literals;

const std::vector<std::string> kAllNine = {
    "version",           "tags",         "ps", "show", "create_context_tag", "chat_route", "generate_route",
    "openai_chat_route", "openai_models"};

Timing Short() {
  Timing t;
  t.request = 2s;
  t.ready_attempts = 3;
  t.ready_pause = 10ms;
  return t;
}

std::vector<std::string> Names(const std::vector<CheckResult>& results) {
  std::vector<std::string> out;
  for (const CheckResult& r : results) out.push_back(r.name);
  return out;
}

std::vector<std::string> Failed(const std::vector<CheckResult>& results) {
  std::vector<std::string> out;
  for (const CheckResult& r : results) {
    if (!r.passed) out.push_back(r.name);
  }
  return out;
}

std::string TagsWith(int n) {
  json models = json::array();
  for (int i = 0; i < n; ++i) {
    models.push_back({{"name", "m" + std::to_string(i) + ":latest"}, {"size", 1000 + i}, {"details", json::object()}});
  }
  return json{{"models", models}}.dump();
}

// A model server made of scripted answers, all of them passing by default;
// a case changes the answers it is about.
struct Fake {
  std::string version = R"({"version":"0.40.11"})";
  std::string tags = TagsWith(2);
  std::string ps = R"({"models":[]})";
  std::string model_info = R"({"general.architecture":"llama","llama.context_length":8192})";
  std::string capabilities = R"(["completion"])";
  int show_status = 200;
  std::string failing_show_model;  // this model's show answers 500
  int create_status = 200;
  std::string temp_parameters = R"("num_ctx                        4096")";
  int delete_status = 200;
  StandIn::Reply route = StandIn::Reply::JSON(404, R"({"error":"model not found"})");
  std::string v1_models = R"({"object":"list","data":[]})";

  void Serve(StandIn& s) const {
    Fake f = *this;
    s.Route("GET", "/api/version", [f](const StandIn::Request&) { return StandIn::Reply::JSON(200, f.version); });
    s.Route("GET", "/api/tags", [f](const StandIn::Request&) { return StandIn::Reply::JSON(200, f.tags); });
    s.Route("GET", "/api/ps", [f](const StandIn::Request&) { return StandIn::Reply::JSON(200, f.ps); });
    s.Route("POST", "/api/show", [f](const StandIn::Request& r) {
      json body = json::parse(r.body, nullptr, false);
      std::string model = body.value("model", "");
      if (model == TemporaryModelName()) {
        return StandIn::Reply::JSON(200, R"({"parameters":)" + f.temp_parameters + "}");
      }
      if (model == f.failing_show_model) return StandIn::Reply::JSON(500, R"({"error":"boom"})");
      return StandIn::Reply::JSON(f.show_status,
                                  R"({"model_info":)" + f.model_info + R"(,"capabilities":)" + f.capabilities + "}");
    });
    s.Route("POST", "/api/create",
            [f](const StandIn::Request&) { return StandIn::Reply::JSON(f.create_status, R"({"status":"success"})"); });
    s.Route("DELETE", "/api/delete", [f](const StandIn::Request&) { return StandIn::Reply(f.delete_status); });
    for (const char* path : {"/api/chat", "/api/generate", "/v1/chat/completions"}) {
      s.Route("POST", path, [f](const StandIn::Request&) { return f.route; });
    }
    s.Route("GET", "/v1/models", [f](const StandIn::Request&) { return StandIn::Reply::JSON(200, f.v1_models); });
  }
};

TEST(ContractChecksTest, WhatEachCheckAccepts) {
  struct Case {
    const char* what;
    std::function<void(Fake&)> change;
    std::vector<std::string> failed;
    uint64_t min_models = 2;
    bool lists_models = true;
  } cases[] = {
      {"a healthy server", [](Fake&) {}, {}},
      {"a leading v", [](Fake& f) { f.version = R"({"version":"v0.40.11"})"; }, {"version"}},
      {"a trailing space", [](Fake& f) { f.version = R"({"version":"0.40.11 "})"; }, {"version"}},
      {"a version that is a number", [](Fake& f) { f.version = R"({"version":0.4})"; }, {"version"}},
      {"a version that is not JSON", [](Fake& f) { f.version = "0.40.11"; }, {"version"}},
      {"a fractional size",
       [](Fake& f) { f.tags = R"({"models":[{"name":"a","size":1.5,"details":{}}]})"; },
       {"tags"},
       1},
      {"a negative size", [](Fake& f) { f.tags = R"({"models":[{"name":"a","size":-3,"details":{}}]})"; }, {"tags"}, 1},
      {"a size as text", [](Fake& f) { f.tags = R"({"models":[{"name":"a","size":"3","details":{}}]})"; }, {"tags"}, 1},
      {"a size with an exponent",
       [](Fake& f) { f.tags = R"({"models":[{"name":"a","size":1e3,"details":{}}]})"; },
       {"tags"},
       1},
      {"a size of 1.0", [](Fake& f) { f.tags = R"({"models":[{"name":"a","size":1.0,"details":{}}]})"; }, {"tags"}, 1},
      {"details that are not an object",
       [](Fake& f) { f.tags = R"({"models":[{"name":"a","size":3,"details":[]}]})"; },
       {"tags"},
       1},
      {"an entry without a name, which is still shown from the others",
       [](Fake& f) { f.tags = R"({"models":[{"size":3,"details":{}},{"name":"b","size":0,"details":{}}]})"; },
       {"tags"},
       1},
      {"fewer models than on disk", [](Fake&) {}, {"tags"}, 3},
      {"models that are not an array", [](Fake& f) { f.tags = R"({"models":{}})"; }, {"tags"}, 0, false},
      {"ps without models", [](Fake& f) { f.ps = R"({"running":[]})"; }, {"ps"}},
      {"the shortest context key", [](Fake& f) { f.model_info = R"({".context_length":8192})"; }, {}},
      {"a context size of 8192.0", [](Fake& f) { f.model_info = R"({".context_length":8192.0})"; }, {"show"}},
      {"a key too short", [](Fake& f) { f.model_info = R"({"context_length":8192})"; }, {"show"}},
      {"a negative context size", [](Fake& f) { f.model_info = R"({"llama.context_length":-1})"; }, {"show"}},
      {"model_info that is not an object", [](Fake& f) { f.model_info = "[]"; }, {"show"}},
      {"capabilities that are not an array", [](Fake& f) { f.capabilities = R"("completion")"; }, {"show"}},
      {"one model's show fails", [](Fake& f) { f.failing_show_model = "m1:latest"; }, {"show"}},
      {"a create that fails", [](Fake& f) { f.create_status = 500; }, {"create_context_tag"}},
      {"parameters without num_ctx",
       [](Fake& f) { f.temp_parameters = R"("temperature 0.7")"; },
       {"create_context_tag"}},
      {"parameters that are not a text",
       [](Fake& f) { f.temp_parameters = R"({"num_ctx":4096})"; },
       {"create_context_tag"}},
      {"a delete that fails", [](Fake& f) { f.delete_status = 404; }, {"create_context_tag"}},
      {"routes answering 404 in plain text",
       [](Fake& f) { f.route = StandIn::Reply(404, "404 page not found"); },
       {"chat_route", "generate_route", "openai_chat_route"}},
      {"routes answering 200",
       [](Fake& f) { f.route = StandIn::Reply::JSON(200, R"({"error":"not found"})"); },
       {"chat_route", "generate_route", "openai_chat_route"}},
      {"routes answering a null error",
       [](Fake& f) { f.route = StandIn::Reply::JSON(404, R"({"error":null})"); },
       {"chat_route", "generate_route", "openai_chat_route"}},
      {"routes answering an error object",
       [](Fake& f) { f.route = StandIn::Reply::JSON(404, R"({"error":{"message":"not found"}})"); },
       {}},
      {"models of the OpenAI routes not an array",
       [](Fake& f) { f.v1_models = R"({"object":"list","data":{}})"; },
       {"openai_models"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fake fake;
    c.change(fake);
    StandIn server;
    fake.Serve(server);
    std::vector<CheckResult> got = RunContractChecks(server.URL(), "0.40.11", c.min_models, Short());
    std::vector<std::string> names = kAllNine;
    if (!c.lists_models) names.erase(names.begin() + 4);
    EXPECT_EQ(Names(got), names);
    EXPECT_EQ(Failed(got), c.failed);
  }
}

TEST(ContractChecksTest, ShowsTheFirstFiveModelsAndMakesAndDeletesTheTemporaryOne) {
  Fake fake;
  fake.tags = TagsWith(7);
  fake.failing_show_model = "m0:latest";  // a failure does not end the showing
  StandIn server;
  fake.Serve(server);
  std::vector<CheckResult> got = RunContractChecks(server.URL(), "0.40.11", 7, Short());
  EXPECT_EQ(Failed(got), (std::vector<std::string>{"show"}));

  std::vector<std::string> shown;
  for (const auto& r : server.RequestsTo("POST", "/api/show")) {
    json body = json::parse(r.body);
    shown.push_back(body["model"]);
    if (body["model"] != TemporaryModelName()) {
      EXPECT_EQ(body["verbose"], true);
    }
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"m0:latest", "m1:latest", "m2:latest", "m3:latest", "m4:latest",
                                             TemporaryModelName()}));

  auto creates = server.RequestsTo("POST", "/api/create");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(creates[0].body), (json{{"model", TemporaryModelName()},
                                                {"from", "m0:latest"},
                                                {"parameters", {{"num_ctx", 4096}}},
                                                {"stream", false}}));
  auto deletes = server.RequestsTo("DELETE", "/api/delete");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(json::parse(deletes[0].body), (json{{"name", TemporaryModelName()}}));

  auto probes = server.RequestsTo("POST", "/api/generate");
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(json::parse(probes[0].body), (json{{"model", kProbeModel}, {"prompt", ""}, {"keep_alive", 0}}));
  EXPECT_EQ(json::parse(server.RequestsTo("POST", "/api/chat").at(0).body),
            (json{{"model", kProbeModel}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}}));
}

TEST(ContractChecksTest, TheTemporaryModelIsDeletedWhenItsCreateFails) {
  for (int status : {500, 400}) {
    SCOPED_TRACE(status);
    Fake fake;
    fake.create_status = status;
    StandIn server;
    fake.Serve(server);
    RunContractChecks(server.URL(), "0.40.11", 0, Short());
    EXPECT_EQ(server.RequestsTo("DELETE", "/api/delete").size(), 1u);
    for (const auto& r : server.RequestsTo("POST", "/api/show")) {
      EXPECT_NE(json::parse(r.body)["model"], TemporaryModelName());
    }
  }
}

TEST(ContractChecksTest, AServerWithoutModelsHasEightChecks) {
  Fake fake;
  fake.tags = R"({"models":[]})";
  StandIn server;
  fake.Serve(server);
  std::vector<CheckResult> got = RunContractChecks(server.URL(), "0.40.11", 0, Short());
  std::vector<std::string> eight = kAllNine;
  eight.erase(eight.begin() + 4);
  EXPECT_EQ(Names(got), eight);
  EXPECT_TRUE(Failed(got).empty());
  EXPECT_TRUE(server.RequestsTo("POST", "/api/show").empty());
  EXPECT_TRUE(server.RequestsTo("POST", "/api/create").empty());
  EXPECT_TRUE(server.RequestsTo("DELETE", "/api/delete").empty());
}

TEST(ContractChecksTest, NothingAnswersAndEveryCheckFails) {
  testsupport::ClosedPort closed;
  std::vector<CheckResult> got = RunContractChecks(closed.URL(), "0.40.11", 0, Short());
  std::vector<std::string> eight = kAllNine;
  eight.erase(eight.begin() + 4);
  EXPECT_EQ(Names(got), eight);
  // With no models listed, "show" has nothing to fail on.
  EXPECT_EQ(Failed(got), (std::vector<std::string>{"version", "tags", "ps", "chat_route", "generate_route",
                                                   "openai_chat_route", "openai_models"}));
}

TEST(ContractChecksTest, EveryRequestIsBoundedByTheLimit) {
  StandIn server;
  // Answers that outlast the test: only the limit can end the requests.
  server.Route("*", "/*",
               [](const StandIn::Request&) { return StandIn::Reply::JSON(200, "{}").After(std::chrono::hours(1)); });
  Timing t = Short();
  t.request = 100ms;
  std::vector<CheckResult> got = RunContractChecks(server.URL(), "0.40.11", 0, t);
  // With no models listed, "show" has nothing to fail on.
  EXPECT_EQ(Failed(got), (std::vector<std::string>{"version", "tags", "ps", "chat_route", "generate_route",
                                                   "openai_chat_route", "openai_models"}));
  EXPECT_FALSE(WaitUntilReady(server.URL(), t));
}

TEST(ContractRequestsTest, GetAndPost) {
  StandIn server;
  server.Route("GET", "/ok", [](const StandIn::Request&) { return StandIn::Reply::JSON(200, R"({"a":1})"); });
  server.Route("GET", "/moved",
               [](const StandIn::Request&) { return StandIn::Reply(302, "").With("Location", "/ok"); });
  server.Route("GET", "/missing", [](const StandIn::Request&) { return StandIn::Reply::JSON(404, R"({"e":1})"); });
  server.Route("GET", "/broken", [](const StandIn::Request&) { return StandIn::Reply::JSON(503, "{}"); });
  server.Route("GET", "/text", [](const StandIn::Request&) { return StandIn::Reply(200, "hello"); });
  server.Route("POST", "/echo", [](const StandIn::Request& r) { return StandIn::Reply::JSON(500, r.body); });
  server.Route("POST", "/text", [](const StandIn::Request&) { return StandIn::Reply(404, "not json"); });

  auto ok = GetJson(server.URL(), "/ok");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, (json{{"a", 1}}));
  auto moved = GetJson(server.URL(), "/moved");
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, (json{{"a", 1}}));
  for (const char* path : {"/missing", "/broken", "/text"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(GetJson(server.URL(), path));
  }
  auto missing = GetJson(server.URL(), "/missing");
  EXPECT_NE(missing.error().message().find("404"), std::string::npos) << missing.error().message();

  auto echo = PostJson(server.URL(), "/echo", json{{"x", "é"}});
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(echo->first, 500);
  EXPECT_EQ(echo->second, (json{{"x", "é"}}));
  auto text = PostJson(server.URL(), "/text", json::object());
  ASSERT_TRUE(text);
  EXPECT_EQ(text->first, 404);
  EXPECT_TRUE(text->second.is_null());

  testsupport::ClosedPort closed;
  EXPECT_FALSE(PostJson(closed.URL(), "/x", json::object()));
  EXPECT_FALSE(GetJson(closed.URL(), "/x"));
}

TEST(ContractReadyTest, WaitsForAJsonAnswer) {
  {
    SCOPED_TRACE("ready after two failures");
    StandIn server;
    server.Script("GET", "/api/version", {StandIn::Reply(503, "starting"), StandIn::Reply::Close()});
    server.Route("GET", "/api/version", [](const StandIn::Request&) { return StandIn::Reply::JSON(200, "[1]"); });
    EXPECT_TRUE(WaitUntilReady(server.URL(), Short()));
    EXPECT_EQ(server.RequestsTo("GET", "/api/version").size(), 3u);
  }
  {
    SCOPED_TRACE("200 without JSON never counts");
    StandIn server;
    server.Route("GET", "/api/version", [](const StandIn::Request&) { return StandIn::Reply(200, "ok"); });
    EXPECT_FALSE(WaitUntilReady(server.URL(), Short()));
    EXPECT_EQ(server.RequestsTo("GET", "/api/version").size(), 3u);
  }
  {
    SCOPED_TRACE("a 404 with JSON is no answer");
    StandIn server;
    server.Route("GET", "/api/version", [](const StandIn::Request&) { return StandIn::Reply::JSON(404, "{}"); });
    EXPECT_FALSE(WaitUntilReady(server.URL(), Short()));
  }
  {
    SCOPED_TRACE("nothing listens");
    testsupport::ClosedPort closed;
    EXPECT_FALSE(WaitUntilReady(closed.URL(), Short()));
  }
}

TEST(ContractReadyTest, AStopEndsTheWait) {
  Timing t = Short();
  t.ready_attempts = 1000;
  t.ready_pause = std::chrono::hours(1);
  StandIn starting;
  starting.Route("GET", "/api/version", [](const StandIn::Request&) { return StandIn::Reply(503, "starting"); });
  base::Stop stop;
  std::thread raiser([&] {
    testsupport::WaitUntil([&] { return !starting.RequestsTo("GET", "/api/version").empty(); }, 5s);
    stop.Raise();
  });
  // The pauses outlast the test: only the stop can end the wait.
  EXPECT_FALSE(WaitUntilReady(starting.URL(), t, &stop));
  raiser.join();

  // A raised stop also ends a request that hangs (longer than the test).
  StandIn hang;
  hang.Route("GET", "/api/version",
             [](const StandIn::Request&) { return StandIn::Reply::JSON(200, "{}").After(std::chrono::hours(1)); });
  base::Stop stop2;
  t.request = std::chrono::hours(1);
  std::thread raiser2([&] {
    testsupport::WaitUntil([&] { return !hang.RequestsTo("GET", "/api/version").empty(); }, 5s);
    stop2.Raise();
  });
  EXPECT_FALSE(WaitUntilReady(hang.URL(), t, &stop2));
  raiser2.join();
}

TEST(ContractLeftoversTest, DeletesOnlyEarlierTemporaryModels) {
  StandIn server;
  server.Route("GET", "/api/tags", [](const StandIn::Request&) {
    return StandIn::Reply::JSON(200,
                                R"({"models":[{"name":"llama3:8b"},{"name":"quenlor-update-check-12:latest"},)"
                                R"({"name":"quenlor-update-check-missing:latest"},{"name":7},)"
                                R"({"name":"quenlor-update-check-99:latest"},{"name":"x-quenlor-update-check-1"}]})");
  });
  server.Route("DELETE", "/api/delete", [](const StandIn::Request& r) {
    return StandIn::Reply(json::parse(r.body)["name"] == "quenlor-update-check-12:latest" ? 500 : 200);
  });
  auto got = DeleteLeftoverModels(server.URL(), Short());
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("quenlor-update-check-12:latest"), std::string::npos) << got.error().message();
  std::vector<std::string> asked;
  for (const auto& r : server.RequestsTo("DELETE", "/api/delete")) asked.push_back(json::parse(r.body)["name"]);
  EXPECT_EQ(asked, (std::vector<std::string>{"quenlor-update-check-12:latest", "quenlor-update-check-99:latest"}));

  server.Route("DELETE", "/api/delete", [](const StandIn::Request&) { return StandIn::Reply(200); });
  got = DeleteLeftoverModels(server.URL(), Short());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::vector<std::string>{"quenlor-update-check-12:latest", "quenlor-update-check-99:latest"}));

  testsupport::ClosedPort closed;
  EXPECT_FALSE(DeleteLeftoverModels(closed.URL(), Short()));
}

TEST(ContractManifestsTest, CountsTagFilesOnly) {
  testsupport::TempDir dir;
  namespace fs = std::filesystem;
  EXPECT_EQ(CountModelManifests(dir.path()), 0u);
  EXPECT_EQ(CountModelManifests(dir.Join("absent")), 0u);

  const std::string lib = dir.Join("manifests/registry.ollama.ai/library");
  fs::create_directories(lib + "/llama3");
  fs::create_directories(lib + "/qwen");
  fs::create_directories(dir.Join("manifests/hf.co/user/model"));
  dir.Write("manifests/registry.ollama.ai/library/llama3/8b", "{}");
  dir.Write("manifests/registry.ollama.ai/library/llama3/latest", "{}");
  dir.Write("manifests/registry.ollama.ai/library/qwen/7b", "{}");
  dir.Write("manifests/hf.co/user/model/Q4", "{}");
  dir.Write("manifests/registry.ollama.ai/library/qwen/.7b.tmp", "{}");
  dir.Write("outside/real", "{}");
  fs::create_directories(dir.Join("outside/more"));
  dir.Write("outside/more/a", "{}");
  fs::create_symlink(dir.Join("outside/real"), lib + "/qwen/linked");
  fs::create_directory_symlink(dir.Join("outside"), lib + "/linked-dir");
  EXPECT_EQ(CountModelManifests(dir.path()), 4u);

  if (::geteuid() != 0) {
    // A folder that can't be listed counts nothing; the rest still counts.
    ASSERT_EQ(::chmod((lib + "/llama3").c_str(), 0), 0);
    EXPECT_EQ(CountModelManifests(dir.path()), 2u);
    ::chmod((lib + "/llama3").c_str(), 0755);
  }
}

TEST(ContractCompareTest, RegressedChecks) {
  auto list = [](std::vector<std::pair<std::string, bool>> items) {
    std::vector<CheckResult> out;
    for (auto& [n, p] : items) out.push_back({n, p});
    return out;
  };
  std::vector<CheckResult> candidate =
      list({{"version", false}, {"tags", true}, {"show", false}, {"create_context_tag", false}, {"ps", false}});
  struct Case {
    const char* what;
    std::optional<std::vector<CheckResult>> baseline;
    std::vector<std::string> want;
  } cases[] = {
      {"no baseline: every failure", std::nullopt, {"version", "show", "create_context_tag", "ps"}},
      {"failed before too, or missing from the baseline",
       list({{"ps", true}, {"version", false}, {"show", true}, {"tags", true}}),
       {"show", "ps"}},
      {"an empty baseline", std::vector<CheckResult>{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RegressedChecks(candidate, c.baseline), c.want);
  }
}

TEST(ContractCompareTest, KnownBadReason) {
  json doc =
      json::parse(R"({"bad":{"0.5.1":"breaks tool calls","0.6.0":"","0.7.0":7,"0.8.0":null},"good":{"1.0":"x"}})");
  struct Case {
    json doc;
    const char* version;
    std::optional<std::string> want;
  } cases[] = {
      {doc, "0.5.1", "breaks tool calls"},
      {doc, "v0.5.1", "breaks tool calls"},
      {doc, "vv0.5.1", "breaks tool calls"},
      {doc, "0.6.0", "failed Quenlor's checks"},
      {doc, "0.7.0", std::nullopt},
      {doc, "0.8.0", std::nullopt},
      {doc, "1.0", std::nullopt},
      {doc, "0.5.1 ", std::nullopt},
      {json::parse(R"({"bad":["0.5.1"]})"), "0.5.1", std::nullopt},
      {json::parse(R"([1,2])"), "0.5.1", std::nullopt},
      {json(), "0.5.1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(KnownBadReason(c.doc, c.version), c.want);
  }
}

}  // namespace
}  // namespace quenlor::desktop::modelserver

namespace quenlor::desktop::modelserver {
namespace {

// The stand-in model server in this process, over a store with two models.
struct StandinStore {
  testsupport::TempDir dir;
  std::string models = dir.Join("ollama-models");
  StandinStore() {
    testsupport::AddStoreModel(models, "llama3.2:latest", 2000);
    testsupport::AddStoreModel(models, "qwen2.5:7b", 3000);
  }
};

TEST(ContractStandinTest, EachBreakFailsItsOwnCheck) {
  struct Case {
    std::vector<std::string> breaks;
    std::vector<std::string> failed;
  } cases[] = {
      {{}, {}},
      {{"version"}, {"version"}},
      {{"other_version"}, {"version"}},
      {{"tags"}, {"tags"}},
      {{"ps"}, {"ps"}},
      {{"show"}, {"show"}},
      {{"create_context_tag"}, {"create_context_tag"}},
      {{"chat_route"}, {"chat_route"}},
      {{"generate_route"}, {"generate_route"}},
      {{"openai_chat_route"}, {"openai_chat_route"}},
      {{"openai_models"}, {"openai_models"}},
      {{"busy"}, {}},
      {{"chat_route", "show", "openai_models"}, {"show", "chat_route", "openai_models"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.breaks));
    StandinStore store;
    testsupport::OllamaStandinSpec spec;
    spec.breaks = c.breaks;
    testsupport::OllamaStandinServer server(spec, store.models);
    ASSERT_TRUE(server.ok()) << server.error();
    ASSERT_TRUE(WaitUntilReady(server.base_url(), Short()));
    uint64_t before = CountModelManifests(store.models);
    EXPECT_EQ(before, 2u);
    std::vector<CheckResult> got = RunContractChecks(server.base_url(), spec.version, before, Short());
    EXPECT_EQ(Names(got), kAllNine);
    EXPECT_EQ(Failed(got), c.failed);
    // The temporary model is gone again, whatever the checks found.
    EXPECT_EQ(CountModelManifests(store.models), before);
  }
}

TEST(ContractStandinTest, LeftoversOfEarlierRunsAreDeleted) {
  StandinStore store;
  testsupport::OllamaStandinServer server({}, store.models);
  ASSERT_TRUE(server.ok()) << server.error();
  for (const char* name : {"quenlor-update-check-4242:latest", "quenlor-update-check-7:latest"}) {
    auto created = PostJson(server.base_url(), "/api/create", {{"model", name}, {"from", "llama3.2:latest"}});
    ASSERT_TRUE(created);
    ASSERT_EQ(created->first, 200);
  }
  ASSERT_EQ(CountModelManifests(store.models), 4u);
  auto deleted = DeleteLeftoverModels(server.base_url(), Short());
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(deleted->size(), 2u);
  EXPECT_EQ(CountModelManifests(store.models), 2u);
  deleted = DeleteLeftoverModels(server.base_url(), Short());
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_TRUE(deleted->empty());
}

TEST(ContractStandinTest, AServerThatNeverAnswers) {
  StandinStore store;
  testsupport::OllamaStandinSpec spec;
  spec.breaks = {"hang"};
  testsupport::OllamaStandinServer server(spec, store.models);
  ASSERT_TRUE(server.ok()) << server.error();
  Timing t = Short();
  t.request = 200ms;
  t.ready_attempts = 2;
  EXPECT_FALSE(WaitUntilReady(server.base_url(), t));
  std::vector<CheckResult> got = RunContractChecks(server.base_url(), spec.version, 2, t);
  EXPECT_EQ(Failed(got), (std::vector<std::string>{"version", "tags", "ps", "chat_route", "generate_route",
                                                   "openai_chat_route", "openai_models"}));
}

TEST(ContractStandinTest, AStopEndsEveryCallOnAServerThatNeverAnswers) {
  StandinStore store;
  testsupport::OllamaStandinSpec spec;
  spec.breaks = {"hang"};
  testsupport::OllamaStandinServer server(spec, store.models);
  ASSERT_TRUE(server.ok()) << server.error();
  // Limits that outlast the test: only the stop can end these calls.
  Timing t = Short();
  t.request = std::chrono::hours(1);

  base::Stop stop;
  std::thread raiser([&] {
    testsupport::WaitUntil([&] { return !server.Requests().empty(); }, 60s);
    stop.Raise();
  });
  std::vector<CheckResult> got = RunContractChecks(server.base_url(), spec.version, 2, t, &stop);
  raiser.join();
  EXPECT_EQ(Failed(got), (std::vector<std::string>{"version", "tags", "ps", "chat_route", "generate_route",
                                                   "openai_chat_route", "openai_models"}));

  // A stop already raised ends each call at once.
  EXPECT_FALSE(GetJson(server.base_url(), "/api/version", t, &stop));
  EXPECT_FALSE(PostJson(server.base_url(), "/api/show", json::object(), t, &stop));
  EXPECT_FALSE(DeleteLeftoverModels(server.base_url(), t, &stop));
  EXPECT_FALSE(WaitUntilReady(server.base_url(), t, &stop));
}

}  // namespace
}  // namespace quenlor::desktop::modelserver
