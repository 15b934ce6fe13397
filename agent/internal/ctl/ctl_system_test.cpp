// The requests about the computer and the desktop application that end in
// a file or a log line: restarting the desktop application, the local model
// server's parallelism and update, and the context sizes per model, through
// a "ctl" channel bound as the daemon binds one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/ctl/ctl.h"
#include "agent/internal/ctl/ctl_fixture_test.h"
#include "agent/internal/peer/fake_channel_test.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "quenlor/v1/control.pb.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::ctl {
namespace {

namespace fs = std::filesystem;
using peer::testing::RecordingHandler;
using testsupport::ScopedEnv;
using R = v1::CtlRequest;
using A = v1::CtlResponse;

/// Makes the default logger a recorder for the test's lifetime: the lines
/// the desktop application acts on go there.
struct DefaultLogRecorder {
  DefaultLogRecorder() : old(base::DefaultLogger()), rec(std::make_shared<RecordingHandler>()) {
    base::SetDefaultLogger(base::Logger(rec));
  }
  ~DefaultLogRecorder() { base::SetDefaultLogger(old); }
  bool Has(std::string_view msg) const { return rec->Has(base::Level::Warn, msg); }
  base::Logger old;
  std::shared_ptr<RecordingHandler> rec;
};

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

class CtlSystem : public testing::CtlFixture {
 protected:
  void SetUp() override {
    CtlFixture::SetUp();
    cfgDir_ = tmp_.Join("cfg");
    fs::create_directories(cfgDir_);
    Deps deps;
    deps.ConfigPath = cfgDir_ + "/config.toml";
    BindCtl(deps);
  }

  A LocalLLMSet(uint32_t n) {
    R r;
    r.mutable_local_llm_set()->set_ollama_parallel(n);
    return Call(r);
  }
  /// The context-size op's answer, or its error text prefixed with "error: ".
  std::string Context(const std::string& op, const std::string& body = "") {
    R r;
    r.mutable_workspaces_call()->set_op(op);
    r.mutable_workspaces_call()->set_json(body);
    A a = Call(r);
    EXPECT_EQ(a.body_case(), A::kWorkspacesResult) << a.ShortDebugString();
    const auto& w = a.workspaces_result();
    return w.error().empty() ? w.json() : "error: " + w.error();
  }
  std::string ContextFile() const { return cfgDir_ + "/local-context.json"; }

  std::string cfgDir_;
};

TEST_F(CtlSystem, RestartDesktopAnswersOkAndAsksTheDesktopApp) {
  DefaultLogRecorder log;
  R r;
  r.mutable_restart_desktop();
  EXPECT_EQ(Call(r).body_case(), A::kOk);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return log.Has("desktop_restart_requested"); }));
}

TEST_F(CtlSystem, LocalLLMSetStoresOneToEightAndAsksForARestartOnlyOnAChange) {
  ScopedEnv xdg("XDG_CONFIG_HOME", tmp_.Join("xdg"));
  const std::string dir = tmp_.Join("xdg/quenlor");
  const std::string file = dir + "/local-llm.json";
  struct Case {
    uint32_t asked, stored;
    bool restart;
  };
  // No file reads as 1: storing 1 (from 0) is no change.
  const Case cases[] = {{0, 1, false}, {20, 8, true}, {8, 8, false}, {9, 8, false}, {3, 3, true}, {1, 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    DefaultLogRecorder log;
    A a = LocalLLMSet(c.asked);
    ASSERT_EQ(a.body_case(), A::kOk) << a.ShortDebugString();
    auto text = base::ReadFile(file);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, R"({"ollama_parallel":)" + std::to_string(c.stored) + "}");
    EXPECT_EQ(ollamaParallel(dir), c.stored);
    EXPECT_EQ(log.Has("ollama_restart_requested"), c.restart);
    EXPECT_EQ(Mode(file), 0600u);
    EXPECT_EQ(Mode(dir), 0700u);
    EXPECT_FALSE(base::FileExists(file + ".tmp"));
  }

  // What system_info reports is what was stored.
  R info;
  info.mutable_system_info();
  EXPECT_EQ(Call(info).system_info_result().ollama_parallel(), 1u);
}

TEST_F(CtlSystem, LocalLLMSetThatCannotWriteAnswersTheErrorAndAsksNothing) {
  ScopedEnv xdg("XDG_CONFIG_HOME", tmp_.Join("xdg"));
  tmp_.Write("xdg/quenlor", "a file where the folder should be");
  DefaultLogRecorder log;
  A a = LocalLLMSet(4);
  ASSERT_EQ(a.body_case(), A::kError);
  EXPECT_EQ(a.error().code(), kCodeInternal);
  EXPECT_TRUE(a.error().message().starts_with("write local model settings: ")) << a.error().message();
  EXPECT_FALSE(log.Has("ollama_restart_requested"));
}

TEST_F(CtlSystem, LocalLLMUpdateNeedsTheDesktopApp) {
  R r;
  r.mutable_local_llm_update();
  for (const char* ipc : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv env("QUENLOR_DESKTOP_IPC", ipc);
    DefaultLogRecorder log;
    A a = Call(r);
    ASSERT_EQ(a.body_case(), A::kError);
    EXPECT_EQ(a.error().code(), kCodeFeatureDisabled);
    EXPECT_EQ(a.error().message(), "Ollama is updated by the Quenlor desktop app; update Ollama on your computer");
    EXPECT_FALSE(log.Has("ollama_update_requested"));
  }
  ScopedEnv env("QUENLOR_DESKTOP_IPC", "1");
  DefaultLogRecorder log;
  EXPECT_EQ(Call(r).body_case(), A::kOk);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return log.Has("ollama_update_requested"); }));
}

TEST_F(CtlSystem, ContextSizesAreCheckedStoredAndRemoved) {
  EXPECT_EQ(Context("local_context_get"), R"({"models":{}})");
  struct Case {
    std::string body, want;
  };
  const Case cases[] = {
      {R"({"model":"  llama3:8b\t","numCtx":8192})", R"({"models":{"llama3:8b":8192}})"},
      {R"({"model":"qwen","numCtx":16777216})", R"({"models":{"llama3:8b":8192,"qwen":16777216}})"},
      {R"({"model":"qwen","numCtx":16777217})", "error: that isn't a context size"},
      {R"({"model":"qwen","numCtx":-1})", "error: that isn't a context size"},
      {R"({"model":"llama 3","numCtx":4096})", "error: that isn't a model name"},
      {R"({"model":"   ","numCtx":4096})", "error: that isn't a model name"},
      {R"({"numCtx":4096})", "error: that isn't a model name"},
      {R"({"model":"a\u0007b","numCtx":4096})", "error: that isn't a model name"},
      {R"({"model":"a\u00a0b","numCtx":4096})", "error: that isn't a model name"},
      {R"({"model":"a\u200bb","numCtx":4096})", "error: that isn't a model name"},
      {R"({"model":")" + std::string(201, 'm') + R"(","numCtx":4096})", "error: that isn't a model name"},
      {R"({"model":"mistral","numCtx":"4096"})", R"(error: invalid JSON: "numCtx" must be a whole number, not string)"},
      {R"({"model":"mistral","numCtx":4096.5})", R"(error: invalid JSON: "numCtx" must be a whole number, not number)"},
      {R"({"model":["mistral"],"numCtx":4096})", R"(error: invalid JSON: "model" must be text, not array)"},
      {R"(["mistral"])", "error: invalid JSON: cannot read array as an object"},
      {R"({"model":"qwen","numCtx":0})", R"({"models":{"llama3:8b":8192}})"},
      {R"({"model":"gone","numCtx":0})", R"({"models":{"llama3:8b":8192}})"},
      {R"({"model":"\u00e9t\u00e9:7b","numCtx":2048})", "{\"models\":{\"llama3:8b\":8192,\"\u00e9t\u00e9:7b\":2048}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(Context("local_context_set", c.body), c.want);
  }
  EXPECT_TRUE(Context("local_context_set", "{not json").starts_with("error: invalid JSON")) << "bad JSON";
  EXPECT_TRUE(Context("local_context_set", "").starts_with("error: invalid JSON")) << "no body";
  const std::string name200(200, 'n');
  EXPECT_EQ(Context("local_context_set", R"({"model":")" + name200 + R"(","numCtx":1})"),
            R"({"models":{"llama3:8b":8192,")" + name200 + R"(":1,"été:7b":2048}})");

  // The file as the desktop application reads it: two-space indentation,
  // the owner's alone, no temporary left behind.
  auto text = base::ReadFile(ContextFile());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\n  \"models\": {\n    \"llama3:8b\": 8192,\n    \"" + name200 + "\": 1,\n    \"été:7b\": 2048\n  }\n}");
  EXPECT_EQ(Mode(ContextFile()), 0600u);
  EXPECT_FALSE(base::FileExists(ContextFile() + ".tmp"));
  EXPECT_EQ(Context("local_context_get"), R"({"models":{"llama3:8b":8192,")" + name200 + R"(":1,"été:7b":2048}})");
  EXPECT_EQ(loadLocalContexts(ContextFile()).size(), 3u);
  EXPECT_EQ(Context("local_context_list"), "error: unknown op local_context_list");
}

TEST_F(CtlSystem, AFullTableRefusesNewAndChangedModelsButLetsOneGo) {
  nlohmann::json models = nlohmann::json::object();
  for (size_t i = 0; i < kMaxContextModels; i++) models[base::Format("m%d", i)] = 4096;
  tmp_.Write("cfg/local-context.json", base::EncodeJSON(nlohmann::json{{"models", models}}));
  EXPECT_EQ(Context("local_context_set", R"({"model":"new","numCtx":4096})"), "error: too many models");
  EXPECT_EQ(Context("local_context_set", R"({"model":"m7","numCtx":8192})"), "error: too many models");
  ASSERT_FALSE(Context("local_context_set", R"({"model":"m7","numCtx":0})").starts_with("error"));
  EXPECT_EQ(loadLocalContexts(ContextFile()).size(), kMaxContextModels - 1);
  ASSERT_FALSE(Context("local_context_set", R"({"model":"new","numCtx":4096})").starts_with("error"));
  EXPECT_EQ(loadLocalContexts(ContextFile()).at("new"), 4096);
}

TEST_F(CtlSystem, AContextFileOfTheWrongShapeIsReadAsEmptyAndNeverWrittenOver) {
  const std::string shapes[] = {
      "not json",
      R"(["llama3"])",
      R"({"models":["llama3"]})",
      R"({"models":{"llama3":"big","qwen":4096}})",
      R"({"models":{"llama3":1.5}})",
  };
  for (const std::string& content : shapes) {
    SCOPED_TRACE(content);
    tmp_.Write("cfg/local-context.json", content);
    EXPECT_EQ(Context("local_context_get"), R"({"models":{}})");
    EXPECT_TRUE(Context("local_context_set", R"({"model":"mistral","numCtx":4096})").starts_with("error: read "));
    EXPECT_EQ(*base::ReadFile(ContextFile()), content);
  }
  // A folder where the file should be is refused the same way.
  fs::remove(ContextFile());
  fs::create_directories(ContextFile());
  EXPECT_EQ(Context("local_context_get"), R"({"models":{}})");
  EXPECT_TRUE(Context("local_context_set", R"({"model":"mistral","numCtx":4096})").starts_with("error: "));
}

TEST_F(CtlSystem, ConcurrentContextSizeChangesAreAllKept) {
  // Each workspaces call runs on a thread of its own; the lock keeps every
  // read-change-write whole.
  constexpr int kCalls = 24;
  std::vector<uint64_t> ids;
  for (int i = 0; i < kCalls; i++) {
    R r;
    r.mutable_workspaces_call()->set_op("local_context_set");
    r.mutable_workspaces_call()->set_json(R"({"model":"m)" + std::to_string(i) + R"(","numCtx":)" +
                                          std::to_string(1000 + i) + "}");
    ids.push_back(Send(r));
  }
  for (uint64_t id : ids) EXPECT_TRUE(AnswerTo(id).workspaces_result().error().empty());
  auto table = loadLocalContexts(ContextFile());
  ASSERT_EQ(table.size(), static_cast<size_t>(kCalls));
  for (int i = 0; i < kCalls; i++) EXPECT_EQ(table[base::Format("m%d", i)], 1000 + i);
}

TEST_F(CtlSystem, WithoutAConfigFileContextSizesCannotBeStored) {
  BindCtl(Deps{});
  EXPECT_EQ(Context("local_context_get"), "error: this computer can't store context sizes");
  EXPECT_EQ(Context("local_context_set", R"({"model":"x","numCtx":1})"),
            "error: this computer can't store context sizes");
  EXPECT_EQ(Context("local_context_nonsense"), "error: this computer can't store context sizes");
}

}  // namespace
}  // namespace quenlor::ctl
