// Test fixture of the integrations tool: a real integrations Manager over a
// vault in a temporary configuration folder, a project folder, and the tool
// wired to both the way the daemon wires it. Calls go through Run with the
// arguments as the pipe decodes them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agent/internal/integrations/manager.h"
#include "agent/internal/integrations/vault.h"
#include "agent/internal/integrationtool/tool.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "testsupport/tempdir.h"

namespace quenlor::integrationtool {

class ToolTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  std::string config = dir.Join("config");
  std::string project = dir.Join("project");
  std::string vaultPath = base::JoinPath(config, integrations::kVaultFile);
  std::shared_ptr<integrations::Manager> mgr;
  std::unique_ptr<Tool> tool;

  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(config));
    ASSERT_TRUE(base::MkdirAll(project, 0755));
    Reset();
  }

  /// A new Manager and Tool over the same folders.
  void Reset(integrations::ManagerOptions options = {}) {
    tool.reset();
    mgr = std::make_shared<integrations::Manager>(vaultPath, std::move(options));
    tool = std::make_unique<Tool>();
    tool->vault = ManagerVault(mgr);
    tool->Servers = ManagerStore(mgr);
    tool->VaultPath = vaultPath;
    tool->ConfigDir = config;
    const std::string cfg = config;
    tool->TakeSecret = [cfg](const std::string& n) { return integrations::TakeSecret(cfg, n); };
    tool->ReadSecret = [cfg](const std::string& n) { return integrations::ReadSecret(cfg, n); };
  }

  /// Run with the arguments' JSON; the answer decoded.
  nlohmann::json Call(const nlohmann::json& args, const std::string& cwd = "") {
    auto a = DecodeArgs(args.dump());
    EXPECT_TRUE(a) << (a ? "" : a.error().message());
    if (!a) return {};
    auto out = tool->Run(base::Stop(), cwd.empty() ? project : cwd, *a);
    EXPECT_TRUE(out);
    if (!out) return {};
    auto doc = base::ParseJSON(*out);
    EXPECT_TRUE(doc) << *out;
    return doc ? *doc : nlohmann::json();
  }

  /// The answer's "error", or "" when it has none.
  static std::string ErrorOf(const nlohmann::json& answer) { return base::GetString(answer, "error").value_or(""); }

  void SaveSecret(const std::string& name, const std::string& value) {
    ASSERT_TRUE(integrations::UpdateVault(vaultPath, false, [&](integrations::Providers& p) {
      p["secret:" + name].fields["value"] = value;
      return true;
    }));
  }

  bool SecretSaved(const std::string& name) { return integrations::ReadSecret(config, name).has_value(); }

  integrations::Providers Vault() {
    auto v = integrations::LoadVault(vaultPath);
    EXPECT_TRUE(v);
    return v ? *v : integrations::Providers{};
  }

  std::string ProjectPath() const { return base::JoinPath(base::JoinPath(project, ".quenlor"), "mcp.json"); }

  /// The project file decoded; null when it is missing.
  nlohmann::json ProjectFile() {
    auto text = base::ReadFile(ProjectPath());
    if (!text) return nullptr;
    auto doc = base::ParseJSON(*text);
    EXPECT_TRUE(doc) << *text;
    return doc ? *doc : nlohmann::json();
  }

  void WriteProjectFile(const std::string& text) {
    ASSERT_TRUE(base::MkdirAll(base::JoinPath(project, ".quenlor"), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(ProjectPath(), text, 0644));
  }
};

}  // namespace quenlor::integrationtool
