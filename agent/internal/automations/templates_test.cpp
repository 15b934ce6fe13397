// The templates the app offers and the mail-provider detection, with the
// mail-exchanger lookup given by the test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/internal/automations/templates.h"
#include "agent/internal/automations/validate.h"

namespace quenlor::automations {
namespace {

TEST(Templates, ComeInOrderAsStartingPointsThatNeedFillingIn) {
  std::vector<Template> list = Templates();
  std::vector<std::string> keys;
  for (const auto& t : list) keys.push_back(t.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"watch_url", "process_dies", "emails_from", "every_morning", "email_inbox",
                                            "webhook", "log_errors", "custom_script"}));
  EXPECT_EQ(list[2].Title, "Investigate emails from\u2026");
  for (const auto& t : list) {
    SCOPED_TRACE(t.Key);
    EXPECT_TRUE(t.Preset.Enabled);
    EXPECT_TRUE(t.Preset.ID.empty());
    ASSERT_FALSE(t.Preset.Actions.empty());
  }
  // Empty source fields stay out of what is sent.
  EXPECT_EQ(Encode(list[0].Preset.Src),
            R"({"type":"http","everySec":60,"url":"https://","method":"GET","timeoutSec":10})");
  EXPECT_EQ(Encode(list[0].Preset.Actions[0]), R"({"type":"notify","level":"high","title":"{{event.summary}}"})");
  EXPECT_EQ(Encode(list[2].Preset.Actions[1].Perms.value()),
            R"({"mode":"ask","allowedTools":["Read","Grep","Glob","LS"]})");
  EXPECT_TRUE(list[2].Preset.Filt.RequireAuth);
  EXPECT_EQ(list[6].Preset.Lim.CooldownSec, 300);

  // Saved unchanged, the ones with a blank to fill in fail validation; the
  // webhook asks for a signature check with a secret to name, never none.
  struct Unfinished {
    size_t index;
    const char* error;
  };
  for (const Unfinished& u : std::vector<Unfinished>{{0, "source: http needs an http(s) url"},
                                                     {5, "source: signature.secret must name a vault secret"},
                                                     {7, "source: command is required"}}) {
    Automation a = list[u.index].Preset;
    normalize(a);
    auto st = Validate(a);
    ASSERT_FALSE(st) << list[u.index].Key;
    EXPECT_EQ(st.error().message(), u.error);
  }
  ASSERT_TRUE(list[5].Preset.Src.Sig);
  EXPECT_NE(list[5].Preset.Src.Sig->Kind, "none");
  for (size_t i : {1u, 6u}) {
    Automation a = list[i].Preset;
    normalize(a);
    EXPECT_FALSE(Validate(a)) << list[i].Key;
  }

  // Each call builds a new list.
  list[0].Title = "changed";
  list[2].Preset.Actions[1].Perms->AllowedTools.clear();
  EXPECT_EQ(Templates()[0].Title, "Watch a URL");
  EXPECT_EQ(Templates()[2].Preset.Actions[1].Perms->AllowedTools.size(), 4u);
  EXPECT_EQ(Templates()[3].Preset.Actions[0].Perms->AllowedTools.size(), 4u);
}

TEST(DetectProvider, ByDomainThenByMailExchangers) {
  std::vector<std::string> asked;
  auto lookup = [&](const std::string& domain) -> base::Result<std::vector<std::string>> {
    asked.push_back(domain);
    if (domain == "acme.example") return std::vector<std::string>{"ASPMX.L.GOOGLE.COM"};
    if (domain == "corp.example") return std::vector<std::string>{"corp-example.mail.protection.outlook.com."};
    if (domain == "mixed.example")
      return std::vector<std::string>{"mx.own.example.", "notgoogle.com.", "in1-smtp.messagingengine.com."};
    return base::Fail("no such domain");
  };
  struct Case {
    const char* email;
    const char* provider;
    bool looked;
  };
  const std::vector<Case> cases = {
      {"someone@gmail.com", "gmail", false},      {"  Someone@ICLOUD.com  ", "icloud", false},
      {"a@b@yahoo.com", "yahoo", false},          {"x@outlook.com", "microsoft", false},
      {"ops@acme.example", "workspace", true},    {"it@corp.example", "microsoft", true},
      {"me@mixed.example", "fastmail", true},     {"me@nowhere.example", "other", true},
      {"no-at-sign", "other", true},              {"trailing@", "other", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email);
    asked.clear();
    ProviderInfo p = DetectProvider(c.email, lookup);
    EXPECT_EQ(p.Provider, c.provider);
    EXPECT_EQ(!asked.empty(), c.looked);
    EXPECT_EQ(p.IMAPPort, 993);
  }

  ProviderInfo gmail = DetectProvider("a@gmail.com", nullptr);
  ProviderInfo workspace = DetectProvider("ops@acme.example", lookup);
  EXPECT_EQ(workspace.IMAPHost, gmail.IMAPHost);
  EXPECT_EQ(workspace.AppPasswordURL, gmail.AppPasswordURL);
  EXPECT_FALSE(gmail.IMAPHost.empty());
  EXPECT_EQ(workspace.Note, "Works if your admin allows app passwords and IMAP; otherwise use forwarding.");

  ProviderInfo ms = DetectProvider("it@corp.example", lookup);
  EXPECT_FALSE(ms.Supported);
  EXPECT_TRUE(ms.AppPasswordURL.empty());

  ProviderInfo other = DetectProvider("ops@acme.example", nullptr);
  EXPECT_EQ(other.Provider, "other");
  EXPECT_TRUE(other.Supported);
  EXPECT_TRUE(other.IMAPHost.empty());
  EXPECT_EQ(Encode(other), R"({"provider":"other","imapHost":"","imapPort":993,"appPasswordUrl":"","supported":true,)"
                           R"("note":"Enter your provider's IMAP server and an app password."})");
}

}  // namespace
}  // namespace quenlor::automations
