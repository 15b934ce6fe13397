// The fixture of the project operations' tests: the control fixture's
// files root and git, a configuration file of its own, a trash of its own
// (XDG_DATA_HOME in the test's folder), the log kept, and the workspaces
// call made through the bound channel.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "agent/internal/ctl/ctl_fixture_test.h"
#include "agent/internal/exec/sessions.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "quenlor/v1/control.pb.h"
#include "testsupport/log_records.h"
#include "testsupport/scoped_env.h"

namespace quenlor::ctl::testing {

struct Outcome {
  std::string json;
  std::string error;
};

class ProjectsTest : public CtlFixture {
 protected:
  void SetUp() override {
    CtlFixture::SetUp();
    cfg_ = tmp_.Join("cfg/config.toml");
    std::filesystem::create_directories(tmp_.Join("cfg"));
    std::filesystem::create_directories(tmp_.Join("data"));
    xdg_ = std::make_unique<testsupport::ScopedEnv>("XDG_DATA_HOME", tmp_.Join("data"));
    ipc_ = std::make_unique<testsupport::ScopedEnv>("QUENLOR_DESKTOP_IPC", nullptr);
    Rebind();
  }
  void TearDown() override {
    CtlFixture::TearDown();
    ipc_.reset();
    xdg_.reset();
  }
  /// Binds a new control object; without config the settings file is unknown.
  void Rebind(bool withFiles = true, bool withConfig = true) {
    Deps deps;
    if (withFiles) deps.Files = files_;
    deps.Git = git_;
    if (withConfig) deps.ConfigPath = cfg_;
    deps.Sessions = sessions_;
    BindCtl(deps, [this](Ctl& c) { c.Log = base::Logger(log_); });
  }
  Outcome Call(const std::string& op, const std::string& body = "") {
    v1::CtlRequest r;
    r.mutable_workspaces_call()->set_op(op);
    r.mutable_workspaces_call()->set_json(body);
    v1::CtlResponse a = AnswerTo(Send(std::move(r)));
    EXPECT_EQ(a.body_case(), v1::CtlResponse::kWorkspacesResult) << a.ShortDebugString();
    return {a.workspaces_result().json(), a.workspaces_result().error()};
  }
  /// The answer of a call that must succeed.
  nlohmann::ordered_json Answer(const std::string& op, const std::string& body = "") {
    Outcome o = Call(op, body);
    EXPECT_EQ(o.error, "") << op << " " << body;
    auto j = base::ParseOrderedJSON(o.json);
    return j ? *j : nlohmann::ordered_json();
  }
  /// The error of a call that must fail.
  std::string Error(const std::string& op, const std::string& body = "") {
    Outcome o = Call(op, body);
    EXPECT_EQ(o.json, "") << op << " " << body;
    return o.error;
  }
  static std::string Body(const nlohmann::ordered_json& j) { return j.dump(); }
  std::string Config() { return base::ReadFile(cfg_).value_or(""); }

  std::string cfg_;
  /// The chats' registry of the control objects bound.
  std::shared_ptr<exec::Sessions> sessions_ = std::make_shared<exec::Sessions>();
  std::shared_ptr<testsupport::LogRecords> log_ = std::make_shared<testsupport::LogRecords>();
  std::unique_ptr<testsupport::ScopedEnv> xdg_, ipc_;
};

}  // namespace quenlor::ctl::testing
