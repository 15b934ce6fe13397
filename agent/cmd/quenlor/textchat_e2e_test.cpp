// The text chat through the running agent program: relayed texts come in as
// inbound "text" events of the signalling connection (unsealed) and every
// answer goes out through the text relay's stand-in, signed with the device
// token; a texted message runs a real turn of a scripted assistant through
// the turn starter and its final reply comes back with the stored
// credential hidden; the app's texting settings go through the control
// channel's AutomationsCall to the same service; a chat the app starts
// ends away mode, and an autonomous turn of a held chat texts its reply to
// the peer that holds it; a stream of texts doesn't rewrite the state file
// text by text, and the handles the app gives are capped. The agent stops
// cleanly with the service in place.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "agent/cmd/quenlor/frame_client_test.h"
#include "agent/cmd/quenlor/pipe_call_test.h"
#include "agent/internal/integrations/vault.h"
#include "agent/internal/localclient/localclient.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "quenlor/v1/control.pb.h"
#include "quenlor/v1/exec.pb.h"
#include "quenlor/v1/signaling.pb.h"
#include "testsupport/signalling.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"
#include "testsupport/text_relay.h"

namespace quenlor::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::WaitUntil;

constexpr const char* kDevice = "dev-textchat";
constexpr const char* kToken = "tok-textchat-7c21";
constexpr const char* kFrom = "chat-42";
// A stored credential value the assistant repeats in its reply.
constexpr const char* kSecret = "pinball-Key-93kd8w2qzx";

// The scripted assistant: records its start line in $ASSISTANT_RECORD as
// <exec session>.json; a start with a message is a turn (a text, a tool, the
// reply naming the stored key, the result); a start without one (a chat the
// app opens) waits for its input to end.
constexpr const char* kAssistant = R"JS(
import fs from 'node:fs';
import readline from 'node:readline';

const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const rl = readline.createInterface({ input: process.stdin });
let started = false;
rl.on('line', (line) => {
  if (started) return;
  let m;
  try { m = JSON.parse(line); } catch { return; }
  started = true;
  const rec = `${process.env.ASSISTANT_RECORD}/${process.env.QUENLOR_EXEC_SESSION}.json`;
  fs.writeFileSync(rec + '.tmp', line);
  fs.renameSync(rec + '.tmp', rec);
  if (!m.message) return;
  out({ t: 'text', text: 'Looking at the flipper.' });
  out({ t: 'tool', name: 'Read' });
  out({ t: 'text', text: `Fixed it: the flipper now reads its key ${process.env.ASSISTANT_SECRET} from the settings.` });
  out({ t: 'result', is_error: false });
  rl.close();
});
rl.on('close', () => process.exit(0));
)JS";

class TextChatE2E : public ::testing::Test {
 protected:
  TextChatE2E() : api_(testsupport::StandIn::Options{.tls = false}), signal_(api_), relay_(api_) {}

  void SetUp() override {
    signal_.AddDevice({kToken, kDevice, v1::DEVICE_KIND_AGENT, std::string(32, 's')});
    for (const char* sub : {"cfg", "run", "rec"}) {
      fs::create_directories(tmp_.Join(sub));
      ::chmod(tmp_.Join(sub).c_str(), 0700);
    }
    cfgDir_ = tmp_.Join("cfg");
    root_ = tmp_.Join("root");
    // A real project with one Claude chat in its history.
    project_ = root_ + "/Pinball";
    fs::create_directories(project_ + "/.quenlor/chats");
    json history = {{"chats",
                     {{"c-flip",
                       {{"title", "Flipper fix"}, {"updatedAt", 1767261000000}, {"sessions", {"s-pin"}},
                        {"provider", "claude"}, {"cwd", project_}}}}}};
    ASSERT_TRUE(base::WriteFileAtomic(project_ + "/.quenlor/chats/history.json", history.dump()));
    // The user's stored credentials, sealed as the app stores them (the
    // agent shares this process's state folder, where the seal key is).
    ASSERT_TRUE(integrations::UpdateVault(base::JoinPath(cfgDir_, std::string(integrations::kVaultFile)), true,
                                          [](integrations::Providers& p) {
                                            p["pinball"].fields = {{"api_key", kSecret}};
                                            return true;
                                          }));
    const std::string cfg = base::JoinPath(cfgDir_, "config.toml");
    ASSERT_TRUE(base::WriteFileAtomic(cfg, "log_level = \"debug\"\ndevice_id = \"" + std::string(kDevice) +
                                               "\"\ndevice_token = \"" + kToken + "\"\napi_url = \"" + api_.URL() +
                                               "\"\n[files]\nroot = \"" + root_ + "\"\n"));
    ::chmod(cfg.c_str(), 0600);
    const std::string assistant = tmp_.Write("assistant.mjs", kAssistant);
    ASSERT_NO_FATAL_FAILURE(StartWithClient(
        cfgDir_,
        {"QUENLOR_CLAUDE_BRIDGE=" + assistant, "ASSISTANT_RECORD=" + tmp_.Join("rec"),
         "ASSISTANT_SECRET=" + std::string(kSecret), "XDG_RUNTIME_DIR=" + tmp_.Join("run")},
        "textchat test", true, agent_, client_));
    ASSERT_TRUE(signal_.WaitConnected(kDevice, 30s)) << agent_->err();
  }

  void TearDown() override {
    client_.reset();
    if (agent_) {
      EXPECT_EQ(agent_->Stop(), 0) << agent_->err();
    }
  }

  /// One relayed text, as the service delivers it: an unsealed inbound
  /// event of the channel "text".
  void Text(const std::string& text, const std::string& from = kFrom) {
    v1::Envelope env;
    auto* ev = env.mutable_inbound_event();
    ev->set_event_id("evt-" + std::to_string(++events_));
    ev->set_channel("text");
    ev->set_received_unix(1767261000);
    ev->set_payload(json{{"channel", "telegram"}, {"from", from}, {"id", "m" + std::to_string(events_)}, {"text", text}}
                        .dump());
    ASSERT_TRUE(signal_.Send(kDevice, std::move(env)));
  }

  /// Waits for a text to the address that holds `part`; "" when none came.
  std::string WaitText(const std::string& part, const std::string& to = kFrom) {
    std::string found;
    WaitUntil(
        [&] {
          for (const auto& t : relay_.Texts()) {
            if (t.to == to && t.text.find(part) != std::string::npos) {
              found = t.text;
              return true;
            }
          }
          return false;
        },
        30s);
    return found;
  }

  /// Every text the relay got, for failure messages.
  std::string Transcript() {
    std::string out;
    for (const auto& t : relay_.Texts()) out += t.to + ": " + t.text + "\n";
    return out;
  }

  /// A texting settings operation from the app over the control channel.
  struct Answer {
    json body;
    std::string error;
  };
  Answer Settings(const std::string& op, const json& body) {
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

  /// textchat.json as the agent keeps it.
  json State() { return ParsedJSON(base::ReadFile(base::JoinPath(cfgDir_, "textchat.json")).value_or("")); }

  /// The recorded start lines of the assistant sessions, by exec session.
  std::vector<json> Starts() {
    std::vector<json> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(tmp_.Join("rec"), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      if (it->path().extension() != ".json") continue;
      json j = ParsedJSON(base::ReadFile(it->path()).value_or(""));
      j["session"] = it->path().stem().string();
      out.push_back(std::move(j));
    }
    return out;
  }

  testsupport::TempDir tmp_;
  testsupport::StandIn api_;
  testsupport::SignalService signal_;
  testsupport::TextRelay relay_;
  std::string cfgDir_, root_, project_;
  std::unique_ptr<AgentProcess> agent_;
  std::unique_ptr<FrameClient> client_;
  int events_ = 0;
};

TEST_F(TextChatE2E, ARelayedHelpIsAnsweredThroughTheRelayWithTheDeviceToken) {
  Text("Help!");
  const std::string help = WaitText("recent chats: your latest chats");
  ASSERT_FALSE(help.empty()) << Transcript() << agent_->err();
  EXPECT_TRUE(help.starts_with("Hi, I'm Pemmy. Text me like you'd type in the Quenlor app.")) << help;
  for (const auto& t : relay_.Sends()) {
    EXPECT_EQ(t.bearer, kToken) << t.body;
    EXPECT_EQ(t.channel, "telegram") << t.body;
  }
  // The device token never reaches the log.
  EXPECT_EQ(agent_->err().find(kToken), std::string::npos);
}

TEST_F(TextChatE2E, ATextedMessageRunsARealTurnAndItsReplyHidesTheStoredKey) {
  Text("Please fix the flipper");
  const std::string reply = WaitText("Fixed it: the flipper now reads its key");
  ASSERT_FALSE(reply.empty()) << Transcript() << agent_->err();
  EXPECT_EQ(reply.find(kSecret), std::string::npos) << reply;
  EXPECT_TRUE(reply.ends_with(" from the settings.")) << reply;
  EXPECT_EQ(reply.find("Looking at the flipper."), std::string::npos) << "only the text after the last tool";
  for (const auto& t : relay_.Texts()) EXPECT_EQ(t.text.find(kSecret), std::string::npos) << t.text;
  EXPECT_FALSE(WaitText("Sending to “Flipper fix” (Pinball).").empty()) << Transcript();

  // The turn starter got the request field by field.
  std::vector<json> starts = Starts();
  ASSERT_EQ(starts.size(), 1u) << agent_->err();
  const json& s = starts[0];
  EXPECT_EQ(s.value("t", ""), "start");
  EXPECT_EQ(s.value("message", ""), "Please fix the flipper");
  EXPECT_EQ(s.value("resume", ""), "s-pin");
  EXPECT_EQ(s.value("chatTitle", ""), "Flipper fix");
  EXPECT_EQ(s.value("textChannel", ""), "telegram");
  EXPECT_EQ(s.value("cwd", ""), project_);
  EXPECT_EQ(s["memory"].value("chatId", ""), "c-flip");
  EXPECT_TRUE(s.value("session", "").starts_with("auto-")) << s;

  // The texts hold the chat now.
  json current = State()["current"]["telegram:" + std::string(kFrom)];
  EXPECT_EQ(current.value("chatId", ""), "c-flip") << State();
  EXPECT_EQ(current.value("held", false), true) << State();
}

TEST_F(TextChatE2E, TheAppsTextingSettingsReachTheServiceThatAnswersTexts) {
  const size_t checks = relay_.HandlerChecks();
  Answer set = Settings("text_set", {{"assistantName", "  Max  "}, {"nickname", "Sam"}});
  ASSERT_EQ(set.error, "") << agent_->err();
  EXPECT_EQ(set.body.value("assistantName", ""), "Max") << set.body;
  EXPECT_EQ(set.body.value("nickname", ""), "Sam") << set.body;
  // The view asks the relay afresh whether this computer answers texts.
  EXPECT_EQ(set.body.value("answers", false), true) << set.body;
  EXPECT_GT(relay_.HandlerChecks(), checks);

  Answer got = Settings("text_get", json::object());
  ASSERT_EQ(got.error, "");
  EXPECT_EQ(got.body, set.body);
  EXPECT_EQ(State().value("assistantName", ""), "Max") << State();

  // The names the app set are the ones the texts use.
  Text("help");
  EXPECT_FALSE(WaitText("Hi Sam, I'm Max. ").empty()) << Transcript() << agent_->err();

  Answer bad = Settings("text_set", {{"imessage", {{"enabled", true}}}});
  EXPECT_EQ(bad.error, "iMessage texting needs a Mac");
  Answer unknown = Settings("text_nope", json::object());
  EXPECT_EQ(unknown.error, "unknown op \"text_nope\"");
}

TEST_F(TextChatE2E, AStreamOfTextsDoesNotRewriteTheStateFileTextByText) {
  const std::string help = "recent chats: your latest chats";
  Text("help");
  ASSERT_FALSE(WaitText(help).empty()) << Transcript() << agent_->err();
  EXPECT_GT(State().value("lastTexted", 0), 0) << State();
  const std::string path = base::JoinPath(cfgDir_, "textchat.json");
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  constexpr size_t kTexts = 20;
  for (size_t i = 0; i < kTexts; i++) Text("help");
  auto answered = [&] {
    size_t n = 0;
    for (const auto& t : relay_.Texts()) n += t.to == kFrom && t.text.find(help) != std::string::npos;
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return answered() == kTexts + 1; }, 30s)) << Transcript();
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "rewritten for a text of the stream";
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // The settings view still tells when the user last texted.
  EXPECT_GT(Settings("text_get", json::object()).body.value("lastTexted", 0), 0);

  // The handles the app gives are capped, in the view and in the file.
  json handles = json::array();
  for (int i = 0; i < 1000; i++) handles.push_back("+1555" + std::to_string(1000000 + i));
  Answer set = Settings("text_set", {{"imessage", {{"handles", handles}}}});
  ASSERT_EQ(set.error, "") << agent_->err();
  EXPECT_EQ(set.body["imessage"]["handles"].size(), 32u);
  EXPECT_EQ(State()["imessage"]["handles"].size(), 32u);
}

TEST_F(TextChatE2E, AChatTheAppStartsEndsAwayModeAndTellsTheAwayPeer) {
  // A first text on Telegram turns away mode on for its sender.
  Text("status");
  ASSERT_FALSE(WaitText("Your chats reply here now").empty()) << Transcript() << agent_->err();
  ASSERT_TRUE(WaitUntil([&] { return State().value("away", "") == "telegram:" + std::string(kFrom); }, 10s))
      << State();

  // The app (a local client here) starts an assistant chat in the project.
  auto local = localclient::Dial(cfgDir_, "textchat app");
  ASSERT_TRUE(local) << local.error().message();
  auto ch = (*local)->Open("exec-app-chat");
  ASSERT_TRUE(ch) << ch.error().message();
  v1::ExecStart start;
  start.add_argv("@claude-bridge");
  start.set_session_id("app-chat-1");
  start.set_cwd("Pinball");
  ASSERT_TRUE((*ch)->Send(start.SerializeAsString()));

  EXPECT_FALSE(WaitText("You're using the Quenlor app, so your chats reply there until you text me again.").empty())
      << Transcript() << agent_->err();
  EXPECT_TRUE(WaitUntil([&] { return State().value("away", "").empty(); }, 10s)) << State();
}

TEST_F(TextChatE2E, AnAutonomousTurnOfAHeldChatTextsItsReplyToThePeerHoldingIt) {
  // A texted turn makes the sender hold the chat.
  Text("Please fix the flipper");
  ASSERT_FALSE(WaitText("Fixed it").empty()) << Transcript() << agent_->err();
  ASSERT_TRUE(WaitUntil([&] { return Starts().size() == 1; }, 10s));
  relay_.Clear();

  // The chat's background job ends: the agent continues the chat by itself.
  const json wake = {{"type", "wake"}, {"cwd", project_}, {"resume", "s-pin"}, {"job", "j1"}, {"exit", "0"},
                     {"depth", 1}};
  // The texted turn's session may still be ending: then the wake starts
  // once it has.
  json woke = ParsedJSON(PipeCall(base::JoinPath(cfgDir_, "agent.sock"), wake.dump()));
  ASSERT_EQ(woke.value("ok", false), true) << woke << agent_->err();

  const std::string reply = WaitText("Fixed it: the flipper now reads its key");
  ASSERT_FALSE(reply.empty()) << Transcript() << agent_->err();
  EXPECT_EQ(reply.find(kSecret), std::string::npos) << reply;
}

}  // namespace
}  // namespace quenlor::cmd
