// The automation operations through the running agent program: the app's
// requests come over a control channel of the local socket, an assistant's
// over the local control pipe with the id of the automation whose chat
// calls. An app save is signed and runs; a chat's creation waits for the
// user to approve the fingerprint they reviewed; a chat may only narrow its
// own automation, and a chat of no automation that widens one turns it off
// until the user approves it or goes back; app-only ops are refused to chats.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "agent/cmd/quenlor/frame_client_test.h"
#include "agent/cmd/quenlor/pipe_call_test.h"
#include "agent/internal/automations/approvals.h"
#include "agent/internal/automations/records.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "testsupport/closed_port.h"
#include "testsupport/tempdir.h"

namespace quenlor::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

struct Answer {
  json body;
  std::string error;
};

class AutomationsOpsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    cfgDir_ = tmp_.Join("cfg");
    for (const char* sub : {"cfg", "run", "state/quenlor"}) {
      fs::create_directories(tmp_.Join(sub));
      ::chmod(tmp_.Join(sub).c_str(), 0700);
    }
    const std::string cfg = tmp_.Write("cfg/config.toml", AgentConfig("dev-ops", api_.URL(), tmp_.Join("cfg")));
    ::chmod(cfg.c_str(), 0600);
    ASSERT_TRUE(base::WriteFileAtomic(tmp_.Join("state/quenlor/automations-approval.key"), key_));
    ASSERT_NO_FATAL_FAILURE(StartWithClient(
        cfgDir_, {"XDG_RUNTIME_DIR=" + tmp_.Join("run"), "XDG_STATE_HOME=" + tmp_.Join("state")}, "ops test", true,
        agent_, client_));
    ASSERT_TRUE(agent_->Saw("msg=\"notify pipe listening\"")) << agent_->err();
  }

  // An op from the app, over the control channel.
  Answer App(const std::string& op, const json& body = json::object()) {
    v1::CtlRequest r;
    r.mutable_automations_call()->set_op(op);
    r.mutable_automations_call()->set_json(body.dump());
    auto a = client_->Call(r);
    EXPECT_TRUE(a.has_value()) << agent_->err();
    if (!a) return {};
    EXPECT_EQ(a->body_case(), v1::CtlResponse::kAutomationsResult) << a->ShortDebugString();
    const auto& res = a->automations_result();
    return {res.error().empty() ? ParsedJSON(res.json()) : json(), res.error()};
  }
  // An op from an assistant's tool, over the control pipe.
  Answer Chat(const std::string& op, const json& body, const std::string& caller = "") {
    json req = {{"type", "automations"}, {"op", op}, {"json", body}};
    if (!caller.empty()) req["automationId"] = caller;
    json a = ParsedJSON(PipeCall(cfgDir_ + "/agent.sock", req.dump()));
    EXPECT_TRUE(a.is_object()) << agent_->err();
    if (!a.value("ok", false)) return {json(), a.value("error", "")};
    return {ParsedJSON(a.value("json", "")), ""};
  }
  // The automation as automations.json holds it now.
  automations::Automation Stored(const std::string& id) {
    auto text = base::ReadFile(cfgDir_ + "/automations.json");
    EXPECT_TRUE(text);
    auto file = automations::Decode<automations::File>(text.value_or("{}"));
    EXPECT_TRUE(file);
    if (file)
      for (const auto& a : file->Automations)
        if (a.ID == id) return a;
    ADD_FAILURE() << "no automation " << id;
    return {};
  }
  bool Signed(const std::string& id) { return automations::approved(key_, Stored(id)); }

  static json Schedule(const std::string& name) {
    return {{"name", name},
            {"enabled", true},
            {"source", {{"type", "schedule"}, {"cron", "* * * * *"}}},
            {"filter", {{"match", {{"summary", {"Scheduled", "run"}}}}}},
            {"actions", json::array({{{"type", "notify"}, {"title", "{{event.summary}}"}}})}};
  }

  testsupport::TempDir tmp_;
  testsupport::ClosedPort api_;
  const std::string key_ = std::string(32, 'z');
  std::string cfgDir_;
  std::unique_ptr<AgentProcess> agent_;
  std::unique_ptr<FrameClient> client_;
};

TEST_F(AutomationsOpsE2E, TheAppSignsAndRunsWhileChatsOnlyNarrowOrWaitForApproval) {
  // The app's save is signed at once and its schedule starts.
  Answer saved = App("upsert", {{"automation", Schedule("Every minute")}});
  ASSERT_TRUE(saved.error.empty()) << saved.error << agent_->err();
  const std::string id = saved.body["automation"]["id"];
  EXPECT_EQ(saved.body["fingerprint"], automations::Fingerprint(Stored(id)));
  EXPECT_TRUE(Signed(id));
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        Answer h = App("history", {{"id", id}});
        return h.body.is_object() && !h.body["runs"].empty() && h.body["runs"][0]["source"] == "schedule";
      },
      30s))
      << agent_->err();

  // A chat's new automation is off and waits; the app sees its fingerprint
  // and approves exactly that.
  Answer made = Chat("upsert", {{"automation", Schedule("From a chat")}}, id);
  ASSERT_TRUE(made.error.empty()) << made.error << agent_->err();
  const std::string mid = made.body["automation"]["id"];
  EXPECT_EQ(made.body["automation"]["enabled"], false);
  EXPECT_EQ(made.body["automation"]["createdBy"], "llm");
  EXPECT_EQ(made.body["automation"]["needsApproval"], true);
  EXPECT_FALSE(Signed(mid));
  const json listed = App("list").body;
  const std::string fp = listed["fingerprints"].value(mid, "");
  ASSERT_FALSE(fp.empty()) << listed.dump();
  EXPECT_FALSE(listed["fingerprints"].contains(id));
  EXPECT_EQ(App("enable", {{"id", mid}, {"enabled", true}}).error,
            "this automation is waiting for your approval; review it and approve it first");
  EXPECT_EQ(App("approve", {{"id", mid}, {"fingerprint", std::string(64, 'f')}}).error,
            "this automation changed since you saw it; review it again");
  Answer ok = App("approve", {{"id", mid}, {"fingerprint", fp}});
  ASSERT_TRUE(ok.error.empty()) << ok.error;
  EXPECT_EQ(ok.body["automation"]["enabled"], true);
  EXPECT_TRUE(Signed(mid));

  // The automation's own chat may narrow it, not widen it, and not touch another.
  json wider = saved.body["automation"];
  wider["filter"]["match"]["summary"] = {"Scheduled", "run", "anything"};
  EXPECT_EQ(Chat("upsert", {{"automation", wider}}, id).error,
            "an automation's own chat may only tighten its filter: existing match conditions can only drop options, "
            "not add or change them (summary)");
  EXPECT_EQ(Chat("upsert", {{"automation", wider}}, mid).error,
            "an automation's chat may only edit its own automation");
  json narrower = saved.body["automation"];
  narrower["limits"]["cooldownSec"] = 600;
  Answer narrowed = Chat("upsert", {{"automation", narrower}}, id);
  ASSERT_TRUE(narrowed.error.empty()) << narrowed.error;
  EXPECT_TRUE(Signed(id));
  EXPECT_EQ(Stored(id).Lim.CooldownSec, 600);
  // Its chat sees the change in the history, and the schedule's events only
  // as framed data.
  Answer seen = Chat("history", {{"id", id}}, id);
  ASSERT_TRUE(seen.body.is_object()) << seen.error;
  int edits = 0, framed = 0;
  for (const auto& r : seen.body["runs"]) {
    if (r["outcome"] == "selfEdit") {
      ++edits;
      EXPECT_EQ(r["summary"], "The automation's chat changed limits.cooldownSec");
    }
    EXPECT_FALSE(r.contains("event"));
    framed += r.contains("eventData") && r["eventData"].get<std::string>().find("<event-data>") != std::string::npos;
  }
  EXPECT_EQ(edits, 1);
  EXPECT_GE(framed, 1);

  // A chat of no automation may widen it: the automation turns off and
  // waits, keeping the approved version for the user to go back to.
  Answer widened = Chat("upsert", {{"automation", wider}});
  ASSERT_TRUE(widened.error.empty()) << widened.error;
  EXPECT_EQ(widened.body["automation"]["enabled"], false);
  EXPECT_EQ(widened.body["automation"]["needsApproval"], true);
  EXPECT_FALSE(Signed(id));
  Answer back = App("revert", {{"id", id}});
  ASSERT_TRUE(back.error.empty()) << back.error;
  EXPECT_EQ(back.body["automation"]["enabled"], true);
  EXPECT_EQ(back.body["automation"]["limits"]["cooldownSec"], 600);
  EXPECT_TRUE(Signed(id));

  // What only the user may do.
  for (const char* op : {"delete", "revert", "approve", "text_send"})
    EXPECT_EQ(Chat(op, {{"id", id}}, id).error,
              std::string("op \"") + op + "\" is only available from the Quenlor app");
  EXPECT_EQ(Chat("enable", {{"id", mid}, {"enabled", false}}, id).error,
            "only the user can turn automations on (in the Quenlor app); a chat may only turn its own automation off");
  // The "text_" operations go to the texting service, which refuses one it
  // doesn't know by name.
  EXPECT_EQ(App("text_threads").error, "unknown op \"text_threads\"");
  EXPECT_EQ(App("delete", {{"id", mid}}).error, "");
  EXPECT_EQ(App("get", {{"id", mid}}).error, "automation not found");
}

}  // namespace
}  // namespace quenlor::cmd
