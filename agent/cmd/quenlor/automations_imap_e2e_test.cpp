// The mail watcher through the running agent, against a real IMAP server (a
// private Dovecot on loopback, over TLS): the agent finds the watcher shipped
// beside its program, an "imap" automation fires when a mail is delivered,
// once (not for the mails that were there before, nor again after a restart,
// which reports what came meanwhile), one whose app password is wrong turns
// to an error the user is told about as a sign-in problem, and the app's
// sign-in test ("imap_test") passes with the right app password and fails
// with a wrong one or a server certificate that isn't trusted.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "agent/cmd/quenlor/frame_client_test.h"
#include "agent/cmd/quenlor/pipe_call_test.h"
#include "agent/internal/integrations/vault.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "testsupport/closed_port.h"
#include "testsupport/dovecot.h"
#include "testsupport/tempdir.h"

namespace quenlor::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class AutomationsIMAPE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // install-deps installs Dovecot: a machine without it fails here, it
    // does not pass by skipping.
    ASSERT_EQ(testsupport::Dovecot::Unavailable(), "");
    auto started = testsupport::Dovecot::Start({.user = "me@example.test", .password = "app-pw-7c1d9e"});
    ASSERT_TRUE(started) << started.error().message();
    mail_ = std::move(*started);

    cfgDir_ = tmp_.Join("cfg");
    for (const char* sub : {"cfg", "run", "state/quenlor"}) {
      fs::create_directories(tmp_.Join(sub));
      ::chmod(tmp_.Join(sub).c_str(), 0700);
    }
    // The app passwords as the vault keeps them (values of an older vault,
    // not sealed: the agent's key folder is not this process's).
    json vault = {{"providers",
                   {{"secret:mail_pass", {{"fields", {{"value", mail_->Password()}}}, {"updated_at_unix", 1}}},
                    {"secret:old_pass", {{"fields", {{"value", "not-the-app-password"}}}, {"updated_at_unix", 1}}}}}};
    ::chmod(tmp_.Write("cfg/" + std::string(integrations::kVaultFile), vault.dump()).c_str(), 0600);
    const std::string cfg = tmp_.Write("cfg/config.toml", AgentConfig("dev-imap", api_.URL(), tmp_.Join("cfg")));
    ::chmod(cfg.c_str(), 0600);
    ASSERT_TRUE(base::WriteFileAtomic(tmp_.Join("state/quenlor/automations-approval.key"), std::string(32, 'i')));
    // No QUENLOR_IMAP (AgentEnv drops the QUENLOR_ variables): the agent
    // finds the watcher the build put beside it.
    ASSERT_NO_FATAL_FAILURE(Start(true));
  }

  // Starts (or starts again) the agent; trusting: node trusts the server's
  // certificate, as a user's trusts their mail provider's.
  void Start(bool trusting) {
    std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + tmp_.Join("run"), "XDG_STATE_HOME=" + tmp_.Join("state")};
    if (trusting) env.push_back("NODE_EXTRA_CA_CERTS=" + mail_->CertFile());
    ASSERT_NO_FATAL_FAILURE(StartWithClient(cfgDir_, env, "imap test", true, agent_, client_));
  }

  // The automation's runs, newest first, once one has the summary.
  json RunsUntil(const std::string& id, const std::string& summary) {
    json runs;
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
          json h = App("history", {{"id", id}});
          if (!h.is_object()) return false;
          runs = h["runs"];
          for (const auto& r : runs)
            if (r.value("summary", "") == summary) return true;
          return false;
        },
        60s))
        << summary << "\n" << runs.dump() << "\n" << Status(id) << "\n" << agent_->err();
    return runs;
  }

  static std::string Mail(const std::string& subject, const std::string& body) {
    return "From: Ann Example <ann@example.test>\nTo: me@example.test\nSubject: " + subject +
           "\nContent-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: quoted-printable\n\n" +
           body + "\n";
  }

  // An op from the app, over the control channel: its JSON, or its error text.
  json App(const std::string& op, const json& body) {
    v1::CtlRequest r;
    r.mutable_automations_call()->set_op(op);
    r.mutable_automations_call()->set_json(body.dump());
    auto a = client_->Call(r);
    EXPECT_TRUE(a.has_value()) << agent_->err();
    if (!a) return {};
    EXPECT_EQ(a->body_case(), v1::CtlResponse::kAutomationsResult) << a->ShortDebugString();
    const auto& res = a->automations_result();
    EXPECT_EQ(res.error(), "") << agent_->err();
    return ParsedJSON(res.json());
  }

  json Mailbox(const std::string& secret) const {
    return {{"type", "imap"},
            {"host", mail_->Host()},
            {"port", mail_->Port()},
            {"user", mail_->User()},
            {"passwordSecret", secret}};
  }

  // The automation's status and error as automations.json holds them.
  std::string Status(const std::string& id) {
    auto now = base::ParseJSON(base::ReadFile(cfgDir_ + "/automations.json").value_or(""));
    if (!now) return "";
    for (const auto& a : (*now)["automations"])
      if (a.value("id", "") == id) return a["state"].value("status", "") + ": " + a["state"].value("error", "");
    return "";
  }

  testsupport::TempDir tmp_;
  testsupport::ClosedPort api_;
  std::unique_ptr<testsupport::Dovecot> mail_;
  std::string cfgDir_;
  std::unique_ptr<AgentProcess> agent_;
  std::unique_ptr<FrameClient> client_;
};

TEST_F(AutomationsIMAPE2E, ANewMailFiresTheAutomationOnceAcrossRestartsAndAWrongAppPasswordIsASignInProblem) {
  // A mail that was there before the automation is not new.
  ASSERT_TRUE(mail_->Deliver(Mail("Old news", "Seen long ago.")));
  auto automation = [&](const std::string& name, const std::string& secret) {
    json saved = App("upsert", {{"automation",
                                 {{"name", name},
                                  {"enabled", true},
                                  {"source", Mailbox(secret)},
                                  {"actions", json::array({{{"type", "notify"}, {"title", "{{event.summary}}"}}})}}}});
    EXPECT_TRUE(saved.is_object());
    return saved.is_object() ? saved["automation"].value("id", "") : std::string();
  };
  const std::string id = automation("Mail", "mail_pass");
  const std::string staleID = automation("Old mail", "old_pass");
  ASSERT_FALSE(id.empty());

  // The watcher keeps its place in its state file once it watches.
  const std::string state = cfgDir_ + "/automations-state/imap-" + id + ".json";
  ASSERT_TRUE(testsupport::WaitUntil([&] { return fs::exists(state); }, 60s))
      << Status(id) << "\n" << agent_->err() << "\n" << mail_->Log();
  ASSERT_TRUE(mail_->Deliver(Mail("=?UTF-8?Q?Invoice_n=C2=B07?=", "Please pay the caf=E9 by Friday.")));
  const std::string invoice = "From Ann Example <ann@example.test>: Invoice n\u00b07";
  json runs = RunsUntil(id, invoice);
  ASSERT_EQ(runs.size(), 1u) << runs.dump();
  EXPECT_EQ(runs[0]["source"], "imap");
  EXPECT_EQ(Status(id), "watching: ");
  // The event holds the mail's text decoded from its own character set,
  // and the watcher's whole line as data for filters and templates.
  json ev = App("event", {{"automationId", id}, {"eventId", runs[0].value("id", "")}})["event"];
  EXPECT_EQ(ev["text"], "Please pay the caf\u00e9 by Friday.") << ev.dump();
  const json& data = ev["data"];
  EXPECT_EQ(data["to"], json::array({"me@example.test"})) << ev.dump();
  EXPECT_EQ(data["folder"], "INBOX") << ev.dump();

  // The other automation's watcher could not sign in: it says so, as a
  // sign-in problem, and never fired.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        const std::string s = Status(staleID);
        return s.starts_with("error: ") && s.find("AUTHENTICATIONFAILED") != std::string::npos;
      },
      60s))
      << Status(staleID) << "\n" << agent_->err();
  EXPECT_TRUE(App("history", {{"id", staleID}})["runs"].empty());

  // A mail that arrives while the agent is stopped fires once it is back,
  // and the one it reported before does not fire again.
  EXPECT_EQ(agent_->Stop(), 0) << agent_->err();
  ASSERT_TRUE(mail_->Deliver(Mail("While away", "Sent while the computer slept.")));
  ASSERT_NO_FATAL_FAILURE(Start(true));
  runs = RunsUntil(id, "From Ann Example <ann@example.test>: While away");
  ASSERT_EQ(runs.size(), 2u) << runs.dump();
  std::vector<std::string> summaries;
  for (const auto& r : runs) summaries.push_back(r.value("summary", ""));
  EXPECT_NE(std::find(summaries.begin(), summaries.end(), invoice), summaries.end()) << runs.dump();
}

TEST_F(AutomationsIMAPE2E, TheSignInTestPassesWithTheAppPasswordAndFailsWithAnother) {
  json ok = App("imap_test", Mailbox("mail_pass"));
  EXPECT_EQ(ok["ok"], true) << ok.dump() << "\n" << mail_->Log();
  EXPECT_EQ(ok["folders"], json::array({"INBOX"})) << ok.dump();
  EXPECT_FALSE(ok.contains("error")) << ok.dump();

  json wrong = App("imap_test", Mailbox("old_pass"));
  EXPECT_EQ(wrong["ok"], false) << wrong.dump();
  EXPECT_EQ(wrong["folders"], json::array()) << wrong.dump();
  EXPECT_NE(wrong.value("error", "").find("AUTHENTICATIONFAILED"), std::string::npos) << wrong.dump();
  // The password never shows in what the agent logged.
  EXPECT_EQ(agent_->err().find(mail_->Password()), std::string::npos);

  // Without trust in the server's certificate the watcher does not sign in.
  ASSERT_NO_FATAL_FAILURE(Start(false));
  json untrusted = App("imap_test", Mailbox("mail_pass"));
  EXPECT_EQ(untrusted["ok"], false) << untrusted.dump();
  EXPECT_NE(untrusted.value("error", "").find("certificate"), std::string::npos) << untrusted.dump();
}

}  // namespace
}  // namespace quenlor::cmd
