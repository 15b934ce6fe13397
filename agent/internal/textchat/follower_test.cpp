// Texted turns and the turn follower over real assistant sessions: a
// scripted assistant in node, run by the real exec layer through the chats'
// turn starter, writes protocol frames and reads the answers texted back.
// Prompts, permissions answered by text, the final reply, the replay of a
// followed session, the queue of a busy chat, and the follower's queue
// when texting is slow.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "agent/internal/chats/turns.h"
#include "agent/internal/integrations/vault.h"
#include "agent/internal/textchat/fixture_test.h"
#include "pkg/base/file.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"
#include "testsupport/log_records.h"
#include "testsupport/scoped_env.h"
#include "testsupport/text_relay.h"

namespace quenlor::textchat {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tctest::FakeChannel;
using tctest::TextChatTest;
using testsupport::WaitUntil;

// The stand-in assistant. It reads the start line, appends it to
// $TEXTCHAT_SCRIPTS/<chat id>.runs, and plays the steps of its run (the
// n-th list of <chat id>.json, else of default.json, for the chat's n-th
// run, the last one for any later run): {"frame": object} writes the object as a line, {"raw":
// text} writes the text as it is, {"echo": true} writes a text frame with
// the message it was started with, {"read": true} waits for one input line
// and appends it to <chat id>.in (it ends, as the bridge does, when its
// input closes). Then it exits.
constexpr std::string_view kAssistant = R"JS(
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

const dir = process.env.TEXTCHAT_SCRIPTS;
const chat = process.env.QUENLOR_CHAT_ID || 'none';
const lines = [];
let waiter = null;
let closed = false;
const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (l) => { if (waiter) { const w = waiter; waiter = null; w(l); } else lines.push(l); });
rl.on('close', () => { closed = true; if (waiter) { const w = waiter; waiter = null; w(null); } });
const next = () => new Promise((r) => { if (lines.length) r(lines.shift()); else if (closed) r(null); else waiter = r; });
const out = (s) => new Promise((r) => process.stdout.write(s, r));

const first = await next();
if (first === null) process.exit(0);
const start = JSON.parse(first);
const runs = path.join(dir, chat + '.runs');
fs.appendFileSync(runs, first + '\n');
const n = fs.readFileSync(runs, 'utf8').split('\n').filter(Boolean).length - 1;
const own = path.join(dir, chat + '.json');
const script = JSON.parse(fs.readFileSync(fs.existsSync(own) ? own : path.join(dir, 'default.json'), 'utf8'));
for (const step of script[Math.min(n, script.length - 1)]) {
  if (step.frame) await out(JSON.stringify(step.frame) + '\n');
  else if (step.raw !== undefined) await out(step.raw);
  else if (step.echo) await out(JSON.stringify({ t: 'text', text: 'you said: ' + start.message }) + '\n');
  else if (step.read) {
    const l = await next();
    if (l === null) process.exit(0);
    fs.appendFileSync(path.join(dir, chat + '.in'), l + '\n');
  }
}
process.exit(0);
)JS";

json Frame(json f) { return {{"frame", std::move(f)}}; }
const json kRead = {{"read", true}};

class FollowerTest : public TextChatTest {
 protected:
  FollowerTest()
      : bridge_("QUENLOR_CLAUDE_BRIDGE", dir.Write("assistant.mjs", std::string(kAssistant))),
        scripts_("TEXTCHAT_SCRIPTS", dir.Join("scripts")) {
    std::filesystem::create_directories(dir.Join("scripts"));
    // Away mode is on for the Telegram sender already: its notice stays out of the transcripts.
    dir.Write("config/textchat.json", R"({"away":"telegram:u1"})");
    chats::TurnDeps td;
    td.Sessions = deps.Sessions;
    turns = std::make_shared<chats::Turns>(std::move(td));
    deps.Log = base::Logger(logs);
    deps.Start = [this](const TurnRequest& r) {
      chats::TextTurnSpec spec;
      spec.ChatID = r.ChatID;
      spec.ChatTitle = r.ChatTitle;
      spec.Project = r.Project;
      spec.Cwd = r.Cwd;
      spec.Provider = r.Provider;
      spec.Resume = r.Resume;
      spec.Message = r.Message;
      spec.Channel = r.Channel;
      spec.Relaunch = r.Relaunch;
      spec.OnFinish = r.OnFinish;
      spec.AssistantName = r.AssistantName;
      spec.UserName = r.UserName;
      spec.NewChat = r.NewChat;
      chats::TextTurnResult got = turns->StartTextTurn(std::move(spec));
      std::lock_guard lock(mu);
      started.push_back(r);
      if (got.Started) sessions.push_back(got.Session);
      return TurnStart{got.Started, got.Session, got.Busy, got.Reason};
    };
    auto reg = deps.Sessions;
    deps.Busy = [reg](const std::string& id) { return chats::ChatBusy(*reg, id); };
  }
  ~FollowerTest() override {
    svc.reset();
    for (const auto& s : Sessions()) {
      (void)deps.Sessions->CloseInput(s);
      EXPECT_TRUE(WaitUntil([&] { return !deps.Sessions->SessionRunning(s); }, 30s)) << s;
    }
    turns->Close();
  }

  /// The runs of the chat's assistant, one list of steps per run.
  void Script(const std::string& chat, const json& runs) { dir.Write("scripts/" + chat + ".json", runs.dump()); }
  /// The start lines the chat's assistant read, in order.
  std::vector<json> Starts(const std::string& chat) { return JSONLines("scripts/" + chat + ".runs"); }
  /// The answer lines the chat's assistant read, in order.
  std::vector<json> Inputs(const std::string& chat) { return JSONLines("scripts/" + chat + ".in"); }
  std::vector<json> JSONLines(const std::string& name) {
    std::vector<json> out;
    auto bytes = base::ReadFile(dir.Join(name));
    if (!bytes) return out;
    for (const auto& l : base::Split(*bytes, '\n')) {
      if (auto j = base::ParseJSON(l); j) out.push_back(*j);
    }
    return out;
  }
  std::vector<std::string> Sessions() {
    std::lock_guard lock(mu);
    return sessions;
  }
  /// The texts sent to the channel so far.
  static std::vector<std::string> Texts(FakeChannel& ch) {
    std::vector<std::string> out;
    for (const auto& t : ch.Sent()) out.push_back(t.text);
    return out;
  }
  static int Count(FakeChannel& ch, const std::string& text) {
    int n = 0;
    for (const auto& t : Texts(ch)) n += t == text;
    return n;
  }
  /// Waits until the channel has sent the text n times.
  static bool Sent(FakeChannel& ch, const std::string& text, int n = 1) {
    return WaitUntil([&] { return Count(ch, text) >= n; }, 30s);
  }
  /// The one chat of the catalogue with the id.
  Chat Find(const std::string& id) {
    for (const Chat& c : listChats({root}))
      if (c.ID == id) return c;
    ADD_FAILURE() << "no chat " << id;
    return {};
  }
  std::shared_ptr<peerState> Peer(const std::string& from = "u1") { return internals(*svc).peerFor("telegram:" + from); }
  std::shared_ptr<turn> Current(const std::shared_ptr<peerState>& p) {
    std::lock_guard lock(internals(*svc).mu);
    return p->current;
  }

  testsupport::ScopedEnv bridge_, scripts_;
  std::shared_ptr<testsupport::LogRecords> logs = std::make_shared<testsupport::LogRecords>();
  std::shared_ptr<chats::Turns> turns;
  std::vector<std::string> sessions;
};

TEST_F(FollowerTest, ATextedTurnAsksItsQuestionsAndPermissionsAndTextsTheFinalReply) {
  const std::string project = Project("app", {{"chat-1", Entry("Fix login", 100, {"conv-0", "conv-1"})}});
  Script("chat-1",
         json::array({json::array({
             Frame({{"t", "text"}, {"text", "Let me look."}}),
             Frame({{"t", "tool"}, {"name", "Read"}}),
             Frame({{"t", "question"},
                    {"id", "q1"},
                    {"questions",
                     {{{"question", "Which files?"},
                       {"multiSelect", true},
                       {"options", {{{"label", "A"}}, {{"label", "B"}}, {{"label", "C"}}}}},
                      {{"question", "Which branch?"}, {"options", {{{"label", "main"}}, {{"label", "dev"}}}}}}}}),
             kRead,
             Frame({{"t", "permission"}, {"id", "p1"}, {"name", "Bash"}, {"input", {{"command", " npm \t test "}}}}),
             kRead,
             Frame({{"t", "secret_request"}, {"label", "The Stripe key"}}),
             Frame({{"t", "automation_approval"}}),
             Frame({{"t", "text"}, {"text", "Before the last tool."}}),
             Frame({{"t", "tool"}, {"name", "Edit"}}),
             Frame({{"t", "text"}, {"text", "Fixed it: "}}),
             Frame({{"t", "text"}, {"text", "the login works."}}),
             Frame({{"t", "result"}}),
         })}));
  Make();
  Text("fix the login");
  const std::string q1 = "Which files?\n1. A\n2. B\n3. C\nReply with numbers (like 1, 3) or your own answer.";
  ASSERT_TRUE(Sent(*tg, q1)) << tg->Transcript();
  Text("1 and 3");
  const std::string q2 = "Which branch?\n1. main\n2. dev\nReply with a number or your own answer.";
  ASSERT_TRUE(Sent(*tg, q2)) << tg->Transcript();
  EXPECT_TRUE(Inputs("chat-1").empty()) << "the answer waits for the last question";
  Text("DEV");
  const std::string perm = "“Fix login” wants to run: npm test. Reply yes, no or always.";
  ASSERT_TRUE(Sent(*tg, perm)) << tg->Transcript();
  EXPECT_EQ(Current(Peer())->promptText(), "may it run: npm test?");
  Text("Yes!");
  ASSERT_TRUE(Sent(*tg, "Fixed it: the login works.")) << tg->Transcript();
  ASSERT_TRUE(WaitUntil([&] { return Current(Peer()) == nullptr; }, 10s)) << "the ended turn is still the peer's";

  auto starts = Starts("chat-1");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["message"], "fix the login");
  EXPECT_EQ(starts[0]["resume"], "conv-1");
  EXPECT_EQ(starts[0]["textChannel"], "telegram");
  EXPECT_EQ(starts[0]["chatTitle"], "Fix login");
  EXPECT_EQ(starts[0]["cwd"], project);
  const std::vector<json> wantIn = {
      {{"t", "answer"}, {"id", "q1"}, {"answers", {{"Which files?", "A, C"}, {"Which branch?", "dev"}}}},
      {{"t", "permission"}, {"id", "p1"}, {"allow", true}},
  };
  EXPECT_EQ(Inputs("chat-1"), wantIn);

  // "OK." goes out from the answering text while the assistant goes on, so
  // it is checked apart from the turn's own texts, which come in order.
  std::vector<std::string> got = Texts(*tg);
  EXPECT_EQ(std::erase(got, "OK."), 1u);
  const std::vector<std::string> want = {
      "Sending to “Fix login” (app). Text \"recent chats\" to pick another.",
      q1,
      q2,
      perm,
      "“Fix login”: The Stripe key is needed. Open Quenlor on your phone to enter it: never send keys or passwords "
      "by text.",
      "An automation is waiting for your approval. Open Quenlor to approve it.",
      "Fixed it: the login works.",
  };
  EXPECT_EQ(got, want);
}

TEST_F(FollowerTest, TheFinalReplyIsPlainCutToTheChannelWithStoredValuesHiddenAndItsFilesSent) {
  const std::string key = "wk-0123456789abc";
  ASSERT_TRUE(integrations::UpdateVault(deps.Dir + "/integrations-credentials.json", true,
                                        [&](integrations::Providers& p) {
                                          p["weather"].fields = {{"api_key", "  " + key + "\n"}};
                                          return true;
                                        }));
  deps.Secrets = [dirPath = deps.Dir] { return integrations::SecretValues(dirPath, 8); };
  tg = std::make_shared<FakeChannel>("telegram", 60);
  const std::string project = Project("app", {{"chat-1", Entry("Fix login", 100, {"conv-1"})}});
  dir.Write("root/app/report.txt", "what changed\n");
  Script("chat-1",
         json::array({json::array({
             Frame({{"t", "permission"}, {"id", "p1"}, {"name", "Bash"}, {"input", {{"command", "curl -H " + key}}}}),
             kRead,
             Frame({{"t", "text"},
                    {"text", "**Done.** The key " + key +
                                 " works now and the login page loads again. See [the report](report.txt) for "
                                 "the details of what changed."}}),
             Frame({{"t", "result"}}),
         })}));
  Make();
  Text("check the key");
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& t : Texts(*tg))
      if (t.find("wants to run") != std::string::npos) return true;
    return false;
  }, 30s)) << tg->Transcript();
  Text("no");
  ASSERT_TRUE(WaitUntil([&] { return Current(Peer()) == nullptr; }, 30s)) << tg->Transcript();

  std::string joined;
  for (const auto& t : Texts(*tg)) {
    EXPECT_LE(base::RuneCount(t), 60u) << t;
    EXPECT_EQ(t.find(key), std::string::npos) << "a stored value was texted: " << t;
    joined += (joined.empty() ? "" : " ") + t;
  }
  EXPECT_NE(joined.find("“Fix login” wants to run: curl -H [hidden key]. Reply yes, no or always."), std::string::npos)
      << tg->Transcript();
  EXPECT_NE(joined.find("Done. The key [hidden key] works now and the login page loads again. See the report for the "
                        "details of what changed."),
            std::string::npos)
      << tg->Transcript();
  std::lock_guard lock(tg->mu);
  ASSERT_EQ(tg->files.size(), 1u);
  EXPECT_EQ(tg->files[0].to, "u1");
  EXPECT_EQ(tg->files[0].file.Name, "report.txt");
  EXPECT_EQ(tg->files[0].file.Path, std::filesystem::canonical(project + "/report.txt").string());
}

TEST_F(FollowerTest, ATextedTurnRepliesThroughTheRelayInPiecesWithoutStoredValues) {
  const std::string key = "wk-0123456789abc";
  ASSERT_TRUE(integrations::UpdateVault(deps.Dir + "/integrations-credentials.json", true,
                                        [&](integrations::Providers& p) {
                                          p["weather"].fields = {{"api_key", key}};
                                          return true;
                                        }));
  deps.Secrets = [dirPath = deps.Dir] { return integrations::SecretValues(dirPath, 8); };
  testsupport::TextRelay relay;
  Project("app", {{"chat-1", Entry("Fix login", 100, {"conv-1"})}});
  dir.Write("root/app/report.txt", "what changed\n");
  std::string paragraph;
  while (paragraph.size() < 3000) paragraph += "The login page loads again with " + key + " in place. ";
  const std::string reply = paragraph + "\n\n" + paragraph + "\n\n" + paragraph + "\n\nSee [the report](report.txt).";
  Script("chat-1", json::array({json::array({Frame({{"t", "text"}, {"text", reply}}), Frame({{"t", "result"}})})}));
  Make();
  svc->EnableRelay({relay.URL(), [] { return std::string("device-token-1"); }});
  Text("how is it going?");
  ASSERT_TRUE(relay.WaitUploads(1, 30s));
  const auto texts = relay.Texts();
  ASSERT_GE(texts.size(), 4u);  // the announcement and the reply in pieces
  std::string joined;
  for (size_t i = 1; i < texts.size(); i++) {
    const auto& t = texts[i];
    EXPECT_EQ(t.channel, "telegram");
    EXPECT_EQ(t.to, "u1");
    EXPECT_EQ(t.bearer, "device-token-1");
    EXPECT_LE(base::RuneCount(t.text), 4000u);
    EXPECT_EQ(t.text.find(key), std::string::npos) << "a stored value reached the relay";
    joined += t.text + "\n\n";
  }
  EXPECT_EQ(texts[0].text, "Sending to “Fix login” (app). Text \"recent chats\" to pick another.");
  std::string want = reply;
  for (size_t at; (at = want.find(key)) != std::string::npos;) want.replace(at, key.size(), "[hidden key]");
  want.replace(want.find("[the report](report.txt)"), 24, "the report");
  // The pieces are cut at the paragraph breaks, which they drop.
  std::string flat = joined, wantFlat = want;
  std::erase_if(flat, [](char c) { return c == '\n' || c == ' '; });
  std::erase_if(wantFlat, [](char c) { return c == '\n' || c == ' '; });
  EXPECT_EQ(flat, wantFlat);
  const auto up = relay.Uploads();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].bearer, "device-token-1");
  EXPECT_EQ(up[0].fileName, "report.txt");
  EXPECT_EQ(up[0].fileSha256, testsupport::TextRelay::Sha256("what changed\n"));
}

TEST_F(FollowerTest, PermissionRepliesByTextAllowDenyOrAlwaysAllow) {
  struct Case {
    const char* reply;
    json want;  // the permission line without its id
    bool ok;    // "OK." follows
  } cases[] = {
      {"yes!", {{"allow", true}}, true},
      {"Yes please", {{"allow", false}, {"message", "The user didn't allow this and replied by text: Yes please"}}, false},
      {"  always allow ", {{"allow", true}, {"always", true}}, true},
      {"stop", {{"allow", false}}, false},
      {"Nope.", {{"allow", false}}, false},
      {"go ahead", {{"allow", true}}, true},
      {"don't", {{"allow", false}}, false},
  };
  json steps = json::array();
  for (size_t i = 0; i < std::size(cases); i++) {
    steps.push_back(Frame({{"t", "permission"},
                           {"id", "p" + std::to_string(i)},
                           {"name", "Edit"},
                           {"input", {{"file_path", "/work/src/app.ts"}}}}));
    steps.push_back(kRead);
  }
  // With approvals by text off, the request is only told.
  steps.push_back(kRead);
  steps.push_back(Frame({{"t", "permission"}, {"id", "late"}, {"name", "WebFetch"}, {"input", {{"url", "https://x.test/a"}}}}));
  steps.push_back(Frame({{"t", "result"}}));
  Project("app", {{"chat-1", Entry("Fix login", 100, {"conv-1"})}});
  Script("chat-1", json::array({steps}));
  Make();
  Text("edit it");
  const std::string ask = "“Fix login” wants to edit app.ts. Reply yes, no or always.";
  int oks = 0;
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.reply);
    ASSERT_TRUE(Sent(*tg, ask, static_cast<int>(i) + 1)) << tg->Transcript();
    Text(c.reply);
    ASSERT_TRUE(WaitUntil([&] { return Inputs("chat-1").size() == i + 1; }, 30s));
    json want = c.want;
    want["t"] = "permission";
    want["id"] = "p" + std::to_string(i);
    EXPECT_EQ(Inputs("chat-1")[i], want);
    oks += c.ok;
    EXPECT_TRUE(WaitUntil([&] { return Count(*tg, "OK.") == oks; }, 10s)) << tg->Transcript();
  }
  svc->UpdateSettings([](textchat::Settings& s) { s.NoApprovals = true; });
  const auto sid = Sessions().at(0);
  ASSERT_TRUE(deps.Sessions->WriteInput(sid, "{}"));
  ASSERT_TRUE(Sent(*tg, "Done.")) << tg->Transcript();
  EXPECT_EQ(Count(*tg, "“Fix login” wants to open https://x.test/a. Approvals by text are off: open Quenlor to answer."),
            1)
      << tg->Transcript();
  EXPECT_EQ(Count(*tg, "OK."), oks);
}

TEST_F(FollowerTest, TheFinalReplyIsTheTextAfterTheLastToolOrTellsHowTheTurnEnded) {
  struct Case {
    const char* name;
    json steps;
    const char* want;
  } cases[] = {
      {"text after the last tool",
       {Frame({{"t", "text"}, {"text", "before"}}), Frame({{"t", "tool"}}), Frame({{"t", "text"}, {"text", "after"}}),
        Frame({{"t", "result"}})},
       "after"},
      {"an error result", {Frame({{"t", "result"}, {"is_error", true}, {"message", "rate limited"}})},
       "Something went wrong: rate limited"},
      {"errors and no result",
       {Frame({{"t", "error"}, {"message", "first"}}), Frame({{"t", "error"}, {"message", ""}}),
        Frame({{"t", "error"}, {"message", "second"}})},
       "Something went wrong: second"},
      {"no result and no text", {Frame({{"t", "tool"}})},
       "The chat stopped without a reply. Open it in Quenlor to see what happened."},
      {"a result without text", {Frame({{"t", "text"}, {"text", "gone"}}), Frame({{"t", "tool"}}), Frame({{"t", "result"}})},
       "Done."},
      {"lines cut across writes and noise between them",
       {{{"raw", "not json\n[1]\n{broken\n\n{\"t\":\"text\",\"te"}}, {{"raw", "xt\":\"joined \"}\n{\"t\":\"text\""}},
        {{"raw", ",\"text\":\"up\"}\n{\"t\":\"result\"}\n"}}},
       "joined up"},
  };
  json chatsJSON = json::object();
  for (size_t i = 0; i < std::size(cases); i++) {
    const std::string id = "chat-" + std::to_string(i);
    chatsJSON[id] = Entry("Case " + std::to_string(i), 100 + static_cast<int64_t>(i), {"conv-" + std::to_string(i)});
    Script(id, json::array({cases[i].steps}));
  }
  Project("app", chatsJSON);
  Make();
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].name);
    auto p = Peer("u" + std::to_string(i));
    internals(*svc).start(p, "go", Find("chat-" + std::to_string(i)));
    ASSERT_TRUE(WaitUntil([&] { return !tg->Sent().empty() && tg->Sent().back().to == p->to; }, 30s));
    EXPECT_EQ(Texts(*tg).back(), cases[i].want);
    EXPECT_EQ(Count(*tg, cases[i].want), 1) << tg->Transcript();
    EXPECT_TRUE(WaitUntil([&] { return Current(p) == nullptr; }, 10s));
  }
}

TEST_F(FollowerTest, TextsForABusyChatWaitAndGoTogetherWhenItIsFree) {
  Project("app", {{"chat-1", Entry("Fix login", 100, {"conv-1"})}});
  Script("chat-1", json::array({
                       json::array({Frame({{"t", "text"}, {"text", "first reply"}}), kRead, Frame({{"t", "result"}})}),
                       json::array({{{"echo", true}}, Frame({{"t", "result"}})}),
                   }));
  Make();
  Text("one");
  ASSERT_TRUE(WaitUntil([&] { return Starts("chat-1").size() == 1; }, 30s));
  Text("two");
  Text("three");
  const std::string waits = "“Fix login” is still working. Your message goes next.";
  EXPECT_EQ(Count(*tg, waits), 2) << tg->Transcript();
  ASSERT_TRUE(deps.Sessions->WriteInput(Sessions().at(0), "{}"));
  ASSERT_TRUE(Sent(*tg, "you said: two\n\nthree")) << tg->Transcript();
  auto starts = Starts("chat-1");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1]["message"], "two\n\nthree");
  const std::vector<std::string> want = {
      "Sending to “Fix login” (app). Text \"recent chats\" to pick another.", waits, waits, "first reply",
      "you said: two\n\nthree"};
  EXPECT_EQ(Texts(*tg), want);
}

TEST_F(FollowerTest, TextsForAChatBusyInTheAppGoWhenItsLockIsGoneOrAreDroppedAfterHours) {
  Project("app", {{"chat-1", Entry("Fix login", 100, {"conv-1"})}});
  Script("chat-1", json::array({json::array({{{"echo", true}}, Frame({{"t", "result"}})})}));
  auto runtime = base::PrivateRuntimeDir();
  ASSERT_TRUE(runtime);
  const std::string lock = *runtime + "/quenlor-claude-conv-1.lock";
  const std::string waits = "“Fix login” is still working. Your message goes next.";
  struct Case {
    const char* name;
    std::chrono::milliseconds giveUp;
    std::vector<std::string> texts;
    std::string want;  // the last text
    size_t turns;      // turns started
  } cases[] = {
      {"sent together once the chat is free", 3600s, {"one", "two"}, "you said: one\n\ntwo", 1},
      {"given up at the first look, free or not", 0ms, {"one"},
       "“Fix login” was busy for hours, so your waiting messages weren't sent. Text them again.", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The app's assistant holds the conversation: a live process wrote its lock.
    ASSERT_TRUE(base::WriteFileAtomic(lock, std::to_string(::getpid()) + "\n"));
    deps.Times.queueGiveUp = c.giveUp;
    Make();
    {
      std::lock_guard l(mu);
      started.clear();
    }
    std::vector<std::string> want = {"Sending to “Fix login” (app). Text \"recent chats\" to pick another."};
    for (const auto& t : c.texts) {
      Text(t);
      want.push_back(waits);
    }
    EXPECT_TRUE(Started().empty());
    if (c.giveUp > 0ms) {
      EXPECT_EQ(Texts(*tg), want);
      std::filesystem::remove(lock);
    }
    ASSERT_TRUE(Sent(*tg, c.want)) << tg->Transcript();
    std::filesystem::remove(lock);
    want.push_back(c.want);
    EXPECT_EQ(Texts(*tg), want);
    EXPECT_EQ(Started().size(), c.turns);
    auto p = Peer();
    EXPECT_TRUE(WaitUntil([&] { return Current(p) == nullptr; }));
    svc.reset();
    tg->Clear();
  }
}

TEST_F(FollowerTest, TheEleventhWaitingTextIsRefusedAndStopEmptiesTheQueue) {
  Project("app", {{"chat-1", Entry("Fix login", 100, {"conv-1"})}});
  Script("chat-1", json::array({json::array({kRead, Frame({{"t", "result"}})})}));
  Make();
  Text("one");
  ASSERT_TRUE(WaitUntil([&] { return Starts("chat-1").size() == 1; }, 30s));
  for (int i = 0; i < 11; i++) Text("more " + std::to_string(i));
  EXPECT_EQ(Count(*tg, "“Fix login” is still working. Your message goes next."), 10);
  EXPECT_EQ(Count(*tg, "That's a lot of messages waiting. Wait for the reply, or text \"stop\"."), 1);
  auto p = Peer();
  {
    std::lock_guard lock(internals(*svc).mu);
    EXPECT_EQ(p->queue.size(), 10u);
    EXPECT_EQ(p->queue.front(), "more 0");
  }
  Text("stop");
  ASSERT_TRUE(Sent(*tg, "Stopped.")) << tg->Transcript();
  ASSERT_TRUE(Sent(*tg, "The chat stopped without a reply. Open it in Quenlor to see what happened."))
      << tg->Transcript();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(internals(*svc).mu);
    return !p->waiting;
  }));
  EXPECT_EQ(Starts("chat-1").size(), 1u) << "the emptied queue was sent";
  EXPECT_TRUE(Inputs("chat-1").empty());
}

TEST_F(FollowerTest, AFollowerThatAttachesLateReplaysQuietlyAndTextsWhatStillWaits) {
  const json ask = {{"t", "question"},
                    {"id", "q2"},
                    {"questions", {{{"question", "Deploy now?"}, {"options", {{{"label", "yes"}}, {{"label", "no"}}}}}}}};
  const json answered = {{"t", "question"}, {"id", "q1"}, {"questions", {{{"question", "Which one?"}}}}};
  struct Case {
    const char* name;
    json steps;
    bool ended;                      // follow once the session has ended
    std::vector<std::string> want;   // texted to the follower, in order
  } cases[] = {
      {"an open question is texted once, at the end of the replay",
       {Frame({{"t", "text"}, {"text", "old news"}}), Frame({{"t", "tool"}}), Frame(ask), kRead, Frame({{"t", "text"}, {"text", "Deployed."}}),
        Frame({{"t", "result"}})},
       false,
       {"“Case 0” asks: Deploy now?\n1. yes\n2. no\nReply with a number or your own answer.", "“Case 0”: Deployed."}},
      {"an answered question is not",
       {Frame(answered), Frame({{"t", "text"}, {"text", "on with it"}}), kRead, Frame({{"t", "result"}})},
       false,
       {"“Case 1”: on with it"}},
      {"an ended session texts its final reply",
       {Frame(answered), Frame({{"t", "text"}, {"text", "all done"}}), Frame({{"t", "result"}})},
       true,
       {"“Case 2”: all done"}},
      {"an ended session's open question is not texted",
       {Frame({{"t", "text"}, {"text", "need input"}}), Frame(ask)},
       true,
       {"“Case 3”: need input"}},
  };
  json chatsJSON = json::object();
  for (size_t i = 0; i < std::size(cases); i++) {
    const std::string id = "chat-" + std::to_string(i);
    chatsJSON[id] = Entry("Case " + std::to_string(i), 100 + static_cast<int64_t>(i), {"conv-" + std::to_string(i)});
    Script(id, json::array({cases[i].steps}));
  }
  Project("app", chatsJSON);
  Make();
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const Chat chat = Find("chat-" + std::to_string(i));
    // The session runs on its own (as one the app started) up to its read.
    TurnRequest req;
    req.ChatID = chat.ID;
    req.ChatTitle = chat.Title;
    req.Project = chat.Project;
    req.Cwd = chat.Cwd;
    req.Resume = chat.Resume;
    req.Message = "go";
    req.Channel = "telegram";
    TurnStart st = deps.Start(req);
    ASSERT_TRUE(st.Started) << st.Reason;
    if (c.ended) {
      ASSERT_TRUE(WaitUntil([&] { return !deps.Sessions->SessionRunning(st.Session); }, 30s));
    } else {
      std::mutex outMu;
      std::string seen;
      auto probe = deps.Sessions->Watch(
          st.Session, [&](std::string_view b) { std::lock_guard l(outMu); seen += b; }, nullptr);
      ASSERT_TRUE(probe);
      // The frame just before the script's read.
      std::string last;
      for (size_t k = 1; k < c.steps.size(); k++)
        if (c.steps[k].contains("read")) last = c.steps[k - 1]["frame"].dump();
      EXPECT_TRUE(WaitUntil([&] { std::lock_guard l(outMu); return seen.find(last) != std::string::npos; }, 30s));
      (*probe)();
    }
    auto p = Peer("away" + std::to_string(i));
    internals(*svc).follow(p, st.Session, true, true, true, true, chat);
    auto first = [&] {
      std::lock_guard lock(internals(*svc).mu);
      return internals(*svc).followed.find(st.Session);
    }();
    if (!c.ended) {
      ASSERT_NE(first, nullptr);
      // A second follower of the same session leaves the first in place.
      internals(*svc).follow(Peer("other"), st.Session, true, true, true, true, chat);
      {
        std::lock_guard lock(internals(*svc).mu);
        EXPECT_EQ(internals(*svc).followed.find(st.Session), first);
      }
      if (i == 0) {
        ASSERT_TRUE(Sent(*tg, c.want[0])) << tg->Transcript();
        // The answer is for the followed turn that waits.
        auto waiting = internals(*svc).promptTurn(p);
        ASSERT_EQ(waiting, first);
        EXPECT_TRUE(waiting->answerPrompt("2"));
      } else {
        ASSERT_TRUE(deps.Sessions->WriteInput(st.Session, "{}"));
      }
    }
    ASSERT_TRUE(Sent(*tg, c.want.back())) << tg->Transcript();
    std::vector<std::string> got;
    for (const auto& t : tg->Sent())
      if (t.to == p->to) got.push_back(t.text);
    EXPECT_EQ(got, c.want);
    if (i == 0) {
      ASSERT_EQ(Inputs("chat-0").size(), 1u);
      EXPECT_EQ(Inputs("chat-0")[0], (json{{"t", "answer"}, {"id", "q2"}, {"answers", {{"Deploy now?", "no"}}}}));
    }
    EXPECT_TRUE(WaitUntil([&] {
      std::lock_guard lock(internals(*svc).mu);
      return p->extra.empty() && !internals(*svc).followed.has(st.Session);
    }));
  }
  for (const auto& t : tg->Sent()) EXPECT_NE(t.to, "other") << t.text;
}

TEST_F(FollowerTest, ATextedTurnShowsTypingAndSaysOnceThatItWorks) {
  auto messenger = std::make_shared<FakeChannel>("messenger", 2000, 0);
  Project("app", {{"chat-1", Entry("Fix login", 100, {"conv-1"})}});
  Script("chat-1", json::array({json::array({kRead, Frame({{"t", "result"}})})}));
  Make();
  svc->AddChannel(messenger);
  svc->Handle(Inbound{.Channel = "messenger", .From = "m1", .ID = "", .Text = "go", .Files = {}});
  auto typed = [&] {
    std::lock_guard lock(messenger->mu);
    return messenger->typing;
  };
  // Each 20 ms tick shows typing again; the note goes out once, at once (messenger).
  ASSERT_TRUE(WaitUntil([&] { return typed().size() >= 3; }, 30s));
  EXPECT_EQ(typed()[0], "m1");
  EXPECT_EQ(Count(*messenger, "Working on it…"), 1) << messenger->Transcript();
  ASSERT_TRUE(deps.Sessions->WriteInput(Sessions().at(0), "{}"));
  ASSERT_TRUE(Sent(*messenger, "Done.")) << messenger->Transcript();
  const std::vector<std::string> want = {"Sending to “Fix login” (app). Text \"recent chats\" to pick another.",
                                         "Working on it…", "Done."};
  EXPECT_EQ(Texts(*messenger), want);
  EXPECT_TRUE(tg->Sent().empty());
}

TEST_F(FollowerTest, WhatTheStarterAnswersIsToldToTheSender) {
  Project("app", {{"chat-1", Entry("Fix login", 100, {"conv-1"})}, {"chat-2", Entry("Codex chat", 90, {"cx-1"}, "", "codex")}});
  Script("chat-1", json::array({json::array({Frame({{"t", "result"}})})}));
  struct Case {
    const char* name;
    const char* chat;
    std::function<TurnStart(const TurnRequest&)> start;  // empty: the real starter
    const char* want;
  } cases[] = {
      {"refused", "chat-2", nullptr, "Couldn't send that to “Codex chat”: texting works with Claude and Pi chats only"},
      {"started but not watchable", "chat-1",
       [](const TurnRequest&) { return TurnStart{.Started = true, .Session = "auto-gone", .Busy = false, .Reason = ""}; },
       "Quenlor started your message but lost track of the reply. Open the chat in Quenlor to see it."},
      {"started", "chat-1", nullptr, "Done."},
  };
  const auto real = deps.Start;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    deps.Start = c.start ? c.start : real;
    Make();
    auto p = Peer();
    internals(*svc).start(p, "hello", Find(c.chat));
    ASSERT_TRUE(Sent(*tg, c.want)) << tg->Transcript();
    EXPECT_TRUE(WaitUntil([&] { return Current(p) == nullptr; }));
    {
      std::lock_guard lock(internals(*svc).mu);
      EXPECT_TRUE(internals(*svc).followed.empty());
    }
    svc.reset();
    tg->Clear();
  }
}

TEST_F(FollowerTest, ATurnStartedWhileAnotherRunsStaysFollowedForItsPromptsAndReply) {
  const json ask = {{"t", "question"}, {"id", "q1"}, {"questions", {{{"question", "Which one?"}}}}};
  Project("app", {{"chat-1", Entry("First", 100, {"conv-1"})}, {"chat-2", Entry("Second", 90, {"conv-2"})}});
  Script("chat-1", json::array({json::array({Frame(ask), kRead, Frame({{"t", "text"}, {"text", "first done"}}),
                                             Frame({{"t", "result"}})})}));
  Script("chat-2", json::array({json::array({kRead, Frame({{"t", "text"}, {"text", "second done"}}),
                                             Frame({{"t", "result"}})})}));
  Make();
  auto p = Peer();
  // The queue's task and the handler's task each start a turn for the sender.
  internals(*svc).start(p, "one", Find("chat-1"));
  ASSERT_TRUE(Sent(*tg, "Which one?")) << tg->Transcript();
  auto first = Current(p);
  ASSERT_NE(first, nullptr);
  internals(*svc).start(p, "two", Find("chat-2"));
  auto second = Current(p);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(second, first);
  {
    std::lock_guard lock(internals(*svc).mu);
    ASSERT_EQ(p->extra.size(), 1u) << "the first turn was lost";
    EXPECT_EQ(p->extra[0].get(), first.get());
  }
  // The first turn's question still takes the answer.
  auto waiting = internals(*svc).promptTurn(p);
  ASSERT_EQ(waiting.get(), first.get());
  EXPECT_TRUE(waiting->answerPrompt("the left one"));
  ASSERT_TRUE(Sent(*tg, "first done")) << tg->Transcript();
  ASSERT_EQ(Inputs("chat-1").size(), 1u);
  EXPECT_EQ(Inputs("chat-1")[0], (json{{"t", "answer"}, {"id", "q1"}, {"answers", {{"Which one?", "the left one"}}}}));
  ASSERT_EQ(Sessions().size(), 2u);
  ASSERT_TRUE(deps.Sessions->WriteInput(Sessions()[1], "{}"));
  ASSERT_TRUE(Sent(*tg, "second done")) << tg->Transcript();
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lock(internals(*svc).mu);
    return p->current == nullptr && p->extra.empty() && internals(*svc).followed.empty();
  }));
}

TEST_F(FollowerTest, ASessionTheStartHookFollowedFirstIsTextedOnceAsTheSendersTurn) {
  Project("app", {{"chat-1", Entry("Fix login", 100, {"conv-1"})}});
  Script("chat-1", json::array({json::array({kRead, Frame({{"t", "text"}, {"text", "hello back"}}),
                                             Frame({{"t", "result"}})})}));
  // Away mode's follower of the started session gets there before the starter returns.
  const auto real = deps.Start;
  deps.Start = [this, real](const TurnRequest& r) {
    TurnStart st = real(r);
    if (st.Started) {
      Chat c;
      c.ID = r.ChatID;
      c.Title = r.ChatTitle;
      internals(*svc).follow(Peer(), st.Session, true, true, true, true, c);
    }
    return st;
  };
  Make();
  Text("hello");
  ASSERT_TRUE(WaitUntil([&] { return !Sessions().empty(); }, 30s));
  ASSERT_TRUE(deps.Sessions->WriteInput(Sessions()[0], "{}"));
  ASSERT_TRUE(Sent(*tg, "hello back")) << tg->Transcript();
  auto p = Peer();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(internals(*svc).mu);
    return p->current == nullptr && p->extra.empty() && internals(*svc).followed.empty();
  }));
  const std::vector<std::string> want = {"Sending to “Fix login” (app). Text \"recent chats\" to pick another.",
                                         "hello back"};
  EXPECT_EQ(Texts(*tg), want);
}

TEST_F(FollowerTest, AwayModeNeverFollowsAgainATurnThatEndedBeforeItsWaitWasOver) {
  const std::string folder = dir.Join("work");
  std::filesystem::create_directories(folder);
  struct Case {
    const char* name;
    json steps;
    const char* reply;
  } cases[] = {
      {"a quick reply", json::array({Frame({{"t", "text"}, {"text", "quick one"}}), Frame({{"t", "result"}})}),
       "quick one"},
      {"an error at once", json::array({Frame({{"t", "error"}, {"message", "no credit left"}})}),
       "Something went wrong: no credit left"},
      {"a reply before the session's end",
       json::array({Frame({{"t", "text"}, {"text", "quick one"}}), Frame({{"t", "result"}}), kRead}), "quick one"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A chat of its own per case: the last case's session may still be
    // ending, and a chat whose session runs takes the text as its next.
    const std::string chat = "chat-" + std::to_string(++n);
    Project("app", {{chat, Entry("Fix login", 100, {"conv-" + std::to_string(n)}, folder)}});
    Script(chat, json::array({c.steps}));
    Make();
    auto p = Peer();
    const size_t before = Sessions().size();
    internals(*svc).start(p, "hello", Find(chat));
    ASSERT_TRUE(Sent(*tg, c.reply)) << tg->Transcript();
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard lock(internals(*svc).mu);
      return p->current == nullptr && internals(*svc).followed.empty();
    }));
    ASSERT_EQ(Sessions().size(), before + 1);
    const std::string sid = Sessions().back();
    // Away mode's turn to follow the chat that started comes after its wait.
    internals(*svc).awayFollow(sid, folder);
    {
      std::lock_guard lock(internals(*svc).mu);
      EXPECT_FALSE(internals(*svc).followed.has(sid)) << "the ended turn is followed again";
    }
    EXPECT_EQ(Texts(*tg), std::vector<std::string>{c.reply});
    svc.reset();
    tg->Clear();
  }
}

TEST_F(FollowerTest, ANewChatIsStartedWithoutAConversationUnderItsFirstLine) {
  Project("app", {{"chat-1", Entry("Old work", 100, {"conv-1"})}});
  dir.Write("scripts/default.json", json::array({json::array({{{"echo", true}}, Frame({{"t", "result"}})})}).dump());
  Make();
  Text("new chat in app");
  ASSERT_EQ(Texts(*tg).back(), "New chat in app. Text your first message.") << tg->Transcript();
  const std::string message = "Add a dark mode\nwith a switch in the settings";
  Text(message);
  ASSERT_TRUE(Sent(*tg, "you said: " + message)) << tg->Transcript();
  ASSERT_EQ(Started().size(), 1u);
  const TurnRequest r = Started()[0];
  EXPECT_TRUE(r.NewChat);
  EXPECT_EQ(r.Resume, "");
  EXPECT_EQ(r.ChatTitle, titleFrom(message));
  EXPECT_NE(r.ChatTitle, "New chat");
  {
    auto p = Peer();
    std::lock_guard lock(internals(*svc).mu);
    ASSERT_NE(p->fresh, nullptr);
    EXPECT_EQ(p->fresh->Title, r.ChatTitle) << "the fresh chat keeps the new title";
  }
  auto starts = Starts(r.ChatID);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_FALSE(starts[0].contains("resume"));
  EXPECT_EQ(starts[0]["chatTitle"], r.ChatTitle);
  EXPECT_EQ(Count(*tg, "Sending to “" + r.ChatTitle + "” (app). Text \"recent chats\" to pick another."), 0)
      << "the new chat was already announced";
}

/// A channel whose sends wait until it is opened.
class GatedChannel : public FakeChannel {
 public:
  base::Status Send(const base::Stop& ctx, const std::string& to, const std::string& text) override {
    {
      std::unique_lock lock(gateMu);
      entered = true;
      gateCv.notify_all();
      gateCv.wait(lock, [&] { return open; });
    }
    return FakeChannel::Send(ctx, to, text);
  }
  void Open() {
    std::lock_guard lock(gateMu);
    open = true;
    gateCv.notify_all();
  }
  bool Entered() {
    std::lock_guard lock(gateMu);
    return entered;
  }
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false, entered = false;
};

size_t Queued(turn& t) {
  std::lock_guard lock(t.inMu);
  return t.in.size();
}

TEST_F(TextChatTest, ASlowChannelHoldsTheOutputUntilThereIsRoomAndLosesNothing) {
  auto gated = std::make_shared<GatedChannel>();
  svc = Service::New(deps);
  svc->AddChannel(gated);
  Chat c;
  c.ID = "chat-1";
  c.Title = "Fix login";
  auto t = newTurn(internals(*svc), internals(*svc).peerFor("telegram:u1"), "sid-1", c);
  // The first frame's text holds the run task in the channel.
  t->onOut("{\"t\":\"secret_request\"}\n");
  ASSERT_TRUE(WaitUntil([&] { return gated->Entered(); }));
  auto fill = std::async(std::launch::async, [&] {
    for (size_t i = 0; i < turn::kInCap; i++) t->onOut("{\"t\":\"tool\"}\n");
    // Beyond the queue's room: these wait for it.
    t->onOut(R"({"t":"question","id":"q1","questions":[{"question":"Which one?"}]})"
             "\n");
    t->onOut("{\"t\":\"text\",\"text\":\"kept");
    t->onOut(" and more\"}\n{\"t\":\"result\"}\n");
  });
  ASSERT_TRUE(WaitUntil([&] { return Queued(*t) == turn::kInCap; }));
  EXPECT_NE(fill.wait_for(0s), std::future_status::ready) << "output went past a full queue";
  gated->Open();
  ASSERT_EQ(fill.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(WaitUntil([&] { return gated->Sent().size() >= 3; })) << gated->Transcript();
  const std::vector<std::string> want = {
      "“Fix login”: A key or password is needed. Open Quenlor on your phone to enter it: never send keys or "
      "passwords by text.",
      "Which one?",
      "kept and more",
  };
  std::vector<std::string> got;
  for (const auto& s : gated->Sent()) got.push_back(s.text);
  EXPECT_EQ(got, want);
}

TEST_F(TextChatTest, AQuestionStillOpenAfterALongQuietReplayIsTextedAtItsEnd) {
  Make();
  Chat c;
  c.ID = "chat-1";
  c.Title = "Fix login";
  auto t = newTurn(internals(*svc), internals(*svc).peerFor("telegram:u1"), "sid-1", c);
  {
    std::lock_guard lock(t->mu);
    t->quiet = true;
  }
  t->onOut(R"({"t":"question","id":"q1","questions":[{"question":"Which one?"}]})"
           "\n");
  ASSERT_TRUE(WaitUntil([&] { return !t->promptText().empty(); }));
  std::future<void> fill;
  {
    // Holding the turn's lock stops its run task in the next chunk.
    std::unique_lock held(t->mu);
    fill = std::async(std::launch::async, [&] {
      for (size_t i = 0; i < turn::kInCap + 2; i++) t->onOut("replayed\n");
    });
    ASSERT_TRUE(WaitUntil([&] { return Queued(*t) == turn::kInCap; }));
    EXPECT_NE(fill.wait_for(0s), std::future_status::ready) << "output went past a full queue";
  }
  ASSERT_EQ(fill.wait_for(30s), std::future_status::ready);
  t->push({turn::inChunk::ReplayEnd, {}});
  t->onOut(R"({"t":"text","text":"done"})"
           "\n");
  t->onOut(R"({"t":"result"})"
           "\n");
  std::vector<std::string> got;
  ASSERT_TRUE(WaitUntil([&] {
    got.clear();
    for (const auto& s : tg->Sent()) got.push_back(s.text);
    return !got.empty() && got.back() == "done";
  })) << tg->Transcript();
  EXPECT_EQ(got, (std::vector<std::string>{"Which one?", "done"}));
}

TEST_F(TextChatTest, AnAnswerTheEndedSessionCantTakeIsNotConfirmed) {
  Make();
  Chat c;
  c.ID = "chat-1";
  c.Title = "Fix login";
  auto t = newTurn(internals(*svc), internals(*svc).peerFor("telegram:u1"), "sid-gone", c);
  const std::string ask = "“Fix login” wants to run: ls. Reply yes, no or always.";
  const std::string gone = "That chat isn't waiting any more.";
  std::vector<std::string> want;
  for (const char* reply : {"yes", "always", "no"}) {
    SCOPED_TRACE(reply);
    t->onOut(R"({"t":"permission","id":"p1","name":"Bash","input":{"command":"ls"}})"
             "\n");
    // The prompt is set before it is texted.
    ASSERT_TRUE(WaitUntil([&] { return tg->Sent().size() == want.size() + 1; })) << tg->Transcript();
    EXPECT_TRUE(t->answerPrompt(reply));
    want.insert(want.end(), {ask, gone});
    std::vector<std::string> got;
    for (const auto& s : tg->Sent()) got.push_back(s.text);
    EXPECT_EQ(got, want) << "no \"OK.\" after the write failed";
  }
  t->onExit();
  ASSERT_TRUE(WaitUntil([&] { return tg->Sent().size() > want.size(); })) << tg->Transcript();
}

TEST(FollowerText, QuestionTexts) {
  struct Case {
    question q;
    const char* want;
  } cases[] = {
      {{"Go on?", false, {}}, "Go on?"},
      {{"Pick", false, {"A", "B"}}, "Pick\n1. A\n2. B\nReply with a number or your own answer."},
      {{"Pick some", true, {"A"}}, "Pick some\n1. A\nReply with numbers (like 1, 3) or your own answer."},
  };
  for (const auto& c : cases) EXPECT_EQ(questionText(c.q), c.want) << c.q.text;
}

TEST(FollowerText, PickingAnAnswer) {
  const question abc{"Which?", false, {"Alpha", "Beta", "Gamma"}};
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"1 and 3", "Alpha, Gamma"}, {"1,3", "Alpha, Gamma"},  {"3 & 1", "Gamma, Alpha"}, {"2, 2", "Beta, Beta"},
      {"beta", "Beta"},            {" GAMMA ", "Gamma"},     {"4", "4"},              {"0", "0"},
      {"1 or 2", "1 or 2"},        {"and", "and"},           {"", ""},                {"something else", "something else"},
      {"99999999999999999999", "99999999999999999999"},
  };
  for (const auto& c : cases) EXPECT_EQ(pickAnswer(abc, c.text), c.want) << "'" << c.text << "'";
  EXPECT_EQ(pickAnswer(question{"Free?", false, {}}, " 1 "), "1");
}

TEST(FollowerText, DescribingATool) {
  const std::string longCmd(200, 'x');
  const std::string longURL = "https://x.test/" + std::string(130, 'p');
  struct Case {
    const char* name;
    const char* display;
    const char* title;
    std::string input;
    std::string want;
  } cases[] = {
      {"Bash", "", "", R"({"command":"  git   status\n -s "})", "run: git status -s"},
      {"Bash", "", "", json{{"command", longCmd}}.dump(), "run: " + longCmd.substr(0, 160) + "…"},
      {"Bash", "", "", json{{"command", std::string(160, 'y')}}.dump(), "run: " + std::string(160, 'y')},
      {"Bash", "", "Runs the tests.", R"({"command":"  "})", "runs the tests"},
      {"Write", "", "", R"({"file_path":"/p/src/main.cpp"})", "edit main.cpp"},
      {"NotebookEdit", "", "", R"({"file_path":"nb.ipynb"})", "edit nb.ipynb"},
      {"MultiEdit", "", "", R"({"file_path":""})", "use MultiEdit"},
      {"WebFetch", "", "", json{{"url", longURL}}.dump(), "open " + longURL.substr(0, 120) + "…"},
      {"mcp__quenlor__quenlor_open_pull_request", "", "", "{}", "use open pull request"},
      {"mcp__other__make_thing", "", "", "not json", "use make thing"},
      {"some_tool", "Deploy Helper", "", "{}", "use Deploy Helper"},
      {"x", "", "URL check..", "{}", "URL check."},
      {"x", "", "Open the door.", "[]", "open the door"},
  };
  for (const auto& c : cases) {
    const json input = json::accept(c.input) ? json::parse(c.input) : json(c.input);
    EXPECT_EQ(describeTool(c.name, c.display, c.title, input), c.want) << c.name << " " << c.input;
  }
}

TEST(FollowerText, LoweringTheFirstLetter) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"", ""}, {"A", "a"}, {"Run it", "run it"}, {"URL", "URL"}, {"Éclair", "Éclair"}, {"already", "already"},
               {"X1", "x1"}};
  for (const auto& c : cases) EXPECT_EQ(lowerFirst(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quenlor::textchat
