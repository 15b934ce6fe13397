#include "desktop/records/records.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "pkg/base/json.h"

namespace quenlor::desktop::records {
namespace {

std::string Text(const Json& j) { return base::EncodeJSON(j, {.escape_html = false, .indent = -1}); }

TEST(RecordsTest, EveryMemberInDeclaredOrderAbsentAsNull) {
  struct Case {
    const char* what;
    Json got;
    std::string want;
  } cases[] = {
      {"installed model", ToJSON(InstalledModel{"llama3:8b", 4661224676ull}), R"({"name":"llama3:8b","size":4661224676})"},
      {"tool", ToJSON(ToolStatus{"git", "Git", true, "git version 2.39.2", false}),
       R"({"id":"git","label":"Git","installed":true,"detail":"git version 2.39.2","required":false})"},
      {"progress without pct", ToJSON(DepsProgress{"node", "download", std::nullopt, "", false, std::nullopt}),
       R"({"tool":"node","phase":"download","pct":null,"message":"","done":false,"error":null})"},
      {"progress with NaN", ToJSON(DepsProgress{"node", "x", std::numeric_limits<double>::quiet_NaN(), "m", true, "e"}),
       R"({"tool":"node","phase":"x","pct":null,"message":"m","done":true,"error":"e"})"},
      {"progress with infinity", ToJSON(DepsProgress{"n", "x", std::numeric_limits<double>::infinity(), "", 0, {}}),
       R"({"tool":"n","phase":"x","pct":null,"message":"","done":false,"error":null})"},
      {"progress with pct", ToJSON(DepsProgress{"n", "x", 42.5, "", false, std::nullopt}),
       R"({"tool":"n","phase":"x","pct":42.5,"message":"","done":false,"error":null})"},
      {"features", ToJSON(AgentFeatures{true, false, true, false, true, false}),
       R"({"terminal":true,"files":false,"forward":true,"emulator":false,"devices":true,"git":false})"},
      {"check without action", ToJSON(SetupCheck{"xcode", "Xcode", CheckState::kNeeded, "d", std::nullopt, std::nullopt}),
       R"({"id":"xcode","label":"Xcode","state":"needed","detail":"d","action":null,"actionLabel":null})"},
      {"check opening xcode",
       ToJSON(SetupCheck{"x", "X", CheckState::kWaiting, "", CheckAction{CheckAction::Kind::kOpenXcode, ""}, "Open"}),
       R"({"id":"x","label":"X","state":"waiting","detail":"","action":{"kind":"open_xcode"},"actionLabel":"Open"})"},
      {"action url", ToJSON(CheckAction{CheckAction::Kind::kOpenUrl, "https://quenlor.dev/a?b=1&c"}),
       R"({"kind":"open_url","url":"https://quenlor.dev/a?b=1&c"})"},
      {"action setup", ToJSON(CheckAction{CheckAction::Kind::kOpenSetup, "ignored"}), R"({"kind":"open_setup"})"},
      {"states", Json::array({ToJSON(CheckState::kReady), ToJSON(CheckState::kOptional), ToJSON(CheckState::kUnknown)}),
       R"(["ready","optional","unknown"])"},
      {"os image", ToJSON(OsImage{"android-34", "Android 14", "android", true}),
       R"({"id":"android-34","label":"Android 14","platform":"android","installed":true})"},
      {"pending change", ToJSON(PendingChange{"r1", "my-app", "c9"}), R"({"id":"r1","slug":"my-app","chat":"c9"})"},
      {"library model without pulls", ToJSON(LibraryModel{"qwen3", "d", {"tools", "thinking"}, {"8b"}, std::nullopt}),
       R"({"name":"qwen3","description":"d","capabilities":["tools","thinking"],"sizes":["8b"],"pulls":null})"},
      {"library model with pulls", ToJSON(LibraryModel{"m", "", {}, {}, "1.2M"}),
       R"({"name":"m","description":"","capabilities":[],"sizes":[],"pulls":"1.2M"})"},
      {"account", ToJSON(AccountView{"ana@example.com", true}), R"({"email":"ana@example.com","needsSignIn":true})"},
      {"approvals without error", ToJSON(ApprovalStatus{true, false, std::nullopt}),
       R"({"linked":true,"autoApprove":false,"error":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Text(c.got), c.want);
  }
  EXPECT_EQ(AccountViewJSON({"<a>&é", false}), R"({"email":"<a>&é","needsSignIn":false})");
  EXPECT_EQ(ApprovalsViewJSON({false, true, "no link"}), R"({"linked":false,"autoApprove":true,"error":"no link"})");
}

}  // namespace
}  // namespace quenlor::desktop::records
