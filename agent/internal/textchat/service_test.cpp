// The texting service's commands over a real catalogue of project history
// files: the command form of a text, the help text, the chat lists, one
// project's chats, switching, status, stop, the order in which Handle reads
// a text, and the per-sender handling of submitted texts.
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "agent/internal/exec/exec_channel_test.h"
#include "agent/internal/exec/serve.h"
#include "agent/internal/textchat/fixture_test.h"
#include "pkg/base/strings.h"

namespace quenlor::textchat {
namespace {

using nlohmann::json;
using testsupport::WaitUntil;
using tctest::TextChatTest;

const std::string kListHint =
    "Text \"switch 2\" to text another chat, \"chats in\" and a project name for just its chats, or \"new chat\" to "
    "start one.";

/// Lines of a list text that are numbered chats.
int chatLines(const std::string& list) {
  int n = 0;
  for (const std::string& line : base::Split(list, '\n')) {
    if (!line.empty() && line[0] >= '1' && line[0] <= '9' && line.find(". ") != std::string::npos) ++n;
  }
  return n;
}

class ServiceTest : public TextChatTest {
 protected:
  /// The turns a test files by hand hold their peer, as the peer holds them;
  /// the follower's end (turnEnded) parts them in the product.
  ~ServiceTest() override {
    // A handler waiting at the gate must not hold up the service's end.
    ReleaseReads();
    if (!svc) return;
    std::vector<std::shared_ptr<peerState>> peers;
    {
      std::lock_guard lock(internals(*svc).mu);
      for (const auto& [key, p] : internals(*svc).peers) peers.push_back(p);
    }
    svc.reset();  // its tasks end first
    for (const auto& p : peers) {
      p->current.reset();
      p->extra.clear();
    }
  }
  /// Pinball holds p1..p4 (updated 1, 3, 5, 7), Games g1..g3 (2, 4, 6):
  /// newest first p4, g3, p3, g2, p2, g1, p1. Each chat's last session is
  /// "<id>-s".
  void SevenChats() {
    pinball = Project("Pinball", {{"p1", Entry("Flippers", 1, {"p1-s"})},
                                  {"p2", Entry("Score", 3, {"p2-s"})},
                                  {"p3", Entry("Tilt", 5, {"p3-s"})},
                                  {"p4", Entry("Sounds", 7, {"old", "p4-s"})}});
    games = Project("Games", {{"g1", Entry("Menu", 2, {"g1-s"})},
                              {"g2", Entry("Levels", 4, {"g2-s"})},
                              {"g3", Entry("Saves", 6, {"g3-s"})}});
  }
  /// Makes the service with away mode already reporting to telegram:u1, so
  /// that a first text gets no away notice.
  std::shared_ptr<Service> Make() {
    TextChatTest::Make();
    svc->UpdateSettings([](Settings& s) { s.Away = "telegram:u1"; });
    return svc;
  }
  std::shared_ptr<peerState> P(const std::string& from = "u1") { return internals(*svc).peerFor("telegram:" + from); }
  /// The texts sent to the sender since the last call.
  std::vector<std::string> Replies(const std::string& from = "u1") {
    std::vector<std::string> out;
    for (const auto& t : tg->Sent())
      if (t.to == from) out.push_back(t.text);
    tg->Clear();
    return out;
  }
  /// The one reply a text gets.
  std::string Answer(const std::string& text, const std::string& from = "u1") {
    tg->Clear();
    Text(text, from);
    auto r = Replies(from);
    if (r.size() != 1) {
      ADD_FAILURE() << "\"" << text << "\" got " << r.size() << " replies:\n" << base::Join(r, '\n');
      return "";
    }
    return r[0];
  }
  void SetCurrent(const std::string& from, const std::string& chat, const std::string& project) {
    svc->UpdateSettings([&](Settings& s) { s.Current["telegram:" + from] = {chat, project, false}; });
  }

  /// Makes the first catalogue read wait until ReleaseReads.
  void GateFirstRead() {
    deps.Roots = [this] {
      if (reads.fetch_add(1) == 0) {
        std::unique_lock lock(gateMu);
        gateCv.wait(lock, [&] { return gateOpen; });
      }
      return std::vector<std::string>{root};
    };
  }
  void ReleaseReads() {
    {
      std::lock_guard lock(gateMu);
      gateOpen = true;
    }
    gateCv.notify_all();
  }
  /// A text as the relay hands it over.
  static Inbound In(const std::string& from, const std::string& text) {
    Inbound m;
    m.Channel = "telegram";
    m.From = from;
    m.Text = text;
    return m;
  }

  std::string pinball, games;
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool gateOpen = false;
  std::atomic<int> reads{0};
};

TEST(NormalizeCmd, KeepsLowerCaseLettersDigitsAndSingleSpaces) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"I'm away!", "im away"},
      {"Switch to #2", "switch to 2"},
      {"  HELP  ", "help"},
      {"away.", "away"},
      {"all   my\tchats", "all mychats"},  // a tab vanishes without leaving a space
      {"line\nbreak", "linebreak"},
      {"Café au lait", "caf au lait"},
      {"?", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalizeCmd(c.in), c.want);
  }
}

TEST_F(ServiceTest, HelpAnswersItsThreeFormsWithTheNamesOfTheSettings) {
  Make();
  const std::string lines =
      "Text me like you'd type in the Quenlor app. Your message goes to your current chat and the reply comes back "
      "here.\n\nrecent chats: your latest chats\nall chats: every chat\nchats in Pinball: just that project's chats\n"
      "switch 2: text chat 2 from the list (on Telegram it gets its own topic)\nnew chat: start a chat in this "
      "project (or \"new chat in Pinball\")\nprojects: your projects\nstatus: what's happening\nstop: stop the "
      "current reply\nOn Telegram every chat replies in its own topic, even busy ones, until you use the Quenlor app "
      "(your next text brings them back)\nyes / no / always: answer when Quenlor asks to do something\ncall me Sam "
      "/ call yourself Max: nicknames";
  // Unicode white space around the text counts as white space: no-break
  // and ideographic spaces too.
  for (const char* text : {"Help!", "HELP", "?", "  ?  ", "\u00a0?", "?\u3000", "commands", "Commands."}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Answer(text), "Hi, I'm Pemmy. " + lines);
  }
  const struct {
    const char *nickname, *user, *assistant, *greeting;
  } names[] = {
      {"", "Samuel", "", "Hi Samuel, I'm Pemmy. "},
      {"Sam", "Samuel", "Max", "Hi Sam, I'm Max. "},
  };
  for (const auto& n : names) {
    svc->UpdateSettings([&](Settings& s) {
      s.Nickname = n.nickname;
      s.UserName = n.user;
      s.AssistantName = n.assistant;
    });
    EXPECT_EQ(Answer("help"), n.greeting + lines);
  }
}

TEST_F(ServiceTest, TextsThatOnlyLookLikeCommandsGoToTheCurrentChat) {
  SevenChats();
  Project("pinball-game", {{"pg1", Entry("Ramp", 0)}});
  Make();
  const char* messages[] = {
      "help me with the login page",
      "switch 0",
      "switch 100",
      "game chats",                     // a loose request that names no folder exactly
      "chats in the big blue sea",      // not found, three words or more
      "chats in pinball\nand the menu",  // a line break
      "status of the build?",
      "stop the music when the ball drains",
  };
  for (const char* text : messages) {
    SCOPED_TRACE(text);
    Text(text);
    const auto started = Started();
    ASSERT_FALSE(started.empty());
    EXPECT_EQ(started.back().Message, text);
    EXPECT_EQ(started.back().ChatID, "p4");
  }
  EXPECT_EQ(Started().size(), std::size(messages));
}

TEST_F(ServiceTest, HandleTriesTheCommandsInItsOrder) {
  SevenChats();
  Make();
  Inbound onMessenger;
  onMessenger.Channel = "messenger";
  onMessenger.From = "m1";
  onMessenger.Text = "I'm away!";
  auto messenger = std::make_shared<tctest::FakeChannel>("messenger", 2000);
  svc->AddChannel(messenger);
  svc->Handle(onMessenger);
  ASSERT_EQ(messenger->Sent().size(), 1u);
  EXPECT_EQ(messenger->Sent()[0].text,
            "Texting only is on Telegram, where each chat gets its own topic: text me there and your chats reply "
            "there.");
  const struct {
    const char* text;
    const char* starts;
  } cases[] = {
      // Both away tables answer alike and neither switches the mode off.
      {"away mode off", "Texting only is always on here: every chat replies in its own topic."},
      {"Text only mode.", "Texting only is always on here: every chat replies in its own topic."},
      // The fixed commands come before a project's chats: "all chats" is no project called "all".
      {"all chats", "All your chats:\n"},
      {"my chats", "Your recent chats:\n"},
      // A project's chats come before a new chat, a new chat before names.
      {"chats in games", "Your recent chats in Games:\n"},
      {"new", "New chat in Pinball. Text your first message."},
      {"new chat in games", "New chat in Games. Text your first message."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string answer = Answer(c.text);
    EXPECT_EQ(answer.rfind(c.starts, 0), 0) << answer;
  }
  EXPECT_EQ(svc->GetSettings().Away, "telegram:u1");
  // A text with files goes to the files, whatever it says.
  Inbound withFile;
  withFile.Channel = "telegram";
  withFile.From = "u1";
  withFile.Text = "help";
  withFile.Files = {InFile{.ID = "f1", .Kind = "document", .Name = "a.txt", .Mime = "text/plain", .Size = 3}};
  tg->Clear();
  svc->Handle(withFile);
  for (const auto& r : Replies()) EXPECT_EQ(r.find("Hi, I'm Pemmy."), std::string::npos) << r;
  // A name command is read before a switch and before the assistant.
  tg->Clear();
  Text("call me Sam");
  EXPECT_EQ(svc->GetSettings().Nickname, "Sam");
  EXPECT_TRUE(Started().empty());
}

TEST_F(ServiceTest, TextsThatArriveTogetherGoToOneNewChat) {
  SevenChats();
  Make();
  auto in = [](const std::string& text) {
    Inbound m;
    m.Channel = "telegram";
    m.From = "u1";
    m.Text = text;
    return m;
  };
  // An album: the caption asks for a new chat and the next text follows at once.
  internals(*svc).submit(in("new chat in games: draw the menu"));
  internals(*svc).submit(in("and make it blue"));
  ASSERT_TRUE(WaitUntil([&] { return Started().size() == 2; })) << tg->Transcript();
  const auto started = Started();
  EXPECT_EQ(started[0].Message, "draw the menu");
  EXPECT_TRUE(started[0].NewChat);
  EXPECT_EQ(started[1].Message, "and make it blue");
  EXPECT_EQ(started[1].ChatID, started[0].ChatID);
  EXPECT_EQ(started[1].Project, games);
}

TEST_F(ServiceTest, EmptyTextsAndUnknownChannelsAreDroppedSilently) {
  SevenChats();
  Make();
  Inbound foreign;
  foreign.Channel = "messenger";  // not registered
  foreign.From = "u1";
  foreign.Text = "help";
  svc->Handle(foreign);
  Text("   \n\t ");
  Text("\u00a0\u3000\u00a0");
  EXPECT_TRUE(tg->Sent().empty()) << tg->Transcript();
  // Neither counts as a text: the settings keep no time of it.
  EXPECT_EQ(svc->GetSettings().LastTexted, 0);
  EXPECT_EQ(svc->GetSettings().LastTelegram, "");
}

TEST_F(ServiceTest, ATextIsRecordedWithTheTelegramSenderWithoutItsTopic) {
  Make();
  const int64_t before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  Text("help", "42#7");
  const Settings s = svc->GetSettings();
  EXPECT_GE(s.LastTexted, before);
  EXPECT_EQ(s.LastTelegram, "telegram:42");
  // The record survives a restart: it is in textchat.json.
  svc.reset();
  Make();
  EXPECT_EQ(svc->GetSettings().LastTelegram, "telegram:42");
}

TEST_F(ServiceTest, RecentAndAllChatListsOverTheCatalogue) {
  SevenChats();
  {
    std::lock_guard lock(mu);
    busy.insert("g3-s");
  }
  Make();
  const std::string recent =
      "Your recent chats:\n"
      "1. Sounds (Pinball) ← now\n"
      "2. Saves (Games) · working…\n"
      "3. Tilt (Pinball)\n"
      "4. Levels (Games)\n"
      "5. Score (Pinball)\n"
      "Text \"all chats\" for the rest.\n" +
      kListHint;
  for (const char* text : {"chats", "list", "List chats", "recent", "recent chats", "My chats!"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Answer(text), recent);
  }
  const std::string all = "All your chats:\n1. Sounds (Pinball) ← now\n2. Saves (Games) · working…\n3. Tilt (Pinball)\n"
                          "4. Levels (Games)\n5. Score (Pinball)\n6. Menu (Games)\n7. Flippers (Pinball)\n" +
                          kListHint;
  for (const char* text : {"all chats", "all", "all my chats", "every chat", "more chats"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Answer(text), all);
  }
  // The current chat of the settings is marked, wherever it is in the list.
  SetCurrent("u1", "g1", games);
  EXPECT_NE(Answer("all chats").find("6. Menu (Games) ← now\n"), std::string::npos);
  EXPECT_NE(Answer("chats").find("1. Sounds (Pinball)\n"), std::string::npos);
}

TEST_F(ServiceTest, AnAllChatsListStopsAtSixtyAndCountsTheRest) {
  json chats = json::object();
  for (int i = 1; i <= 65; ++i) chats["c" + std::to_string(i)] = Entry("Chat " + std::to_string(i), i);
  Project("Big", chats);
  Make();
  const std::string all = Answer("all chats");
  EXPECT_EQ(chatLines(all), 60);
  EXPECT_NE(all.find("60. Chat 6 (Big)\nPlus 5 older ones: open Quenlor to see them.\n" + kListHint),
            std::string::npos)
      << all;
  const std::string recent = Answer("recent chats");
  EXPECT_EQ(chatLines(recent), 5);
  EXPECT_EQ(recent.find("Plus"), std::string::npos);
}

TEST_F(ServiceTest, WithoutChatsTheListsAndStatusSaySo) {
  Project("Empty");
  Make();
  const std::string none =
      "You don't have any chats on this computer yet. Text \"new chat in\" and a project name to start one.";
  EXPECT_EQ(Answer("chats"), none);
  EXPECT_EQ(Answer("all chats"), none);
  EXPECT_EQ(Answer("status"), "You don't have any chats on this computer yet.");
  EXPECT_EQ(Answer("chats in empty"),
            "You don't have any chats in Empty yet. Text \"new chat in Empty\" to start one.");
  // No roots at all: the same, and nothing breaks.
  deps.Roots = nullptr;
  Make();
  EXPECT_EQ(Answer("chats"), none);
}

TEST_F(ServiceTest, AChatStartedByTextIsListedFirstUntilTheCatalogueHasIt) {
  SevenChats();
  Make();
  auto p = P();
  Chat fresh{.ID = "chat-new", .Title = "Fix the score", .Provider = "claude", .Project = pinball, .Cwd = pinball,
             .Resume = "", .Relaunch = "", .UpdatedAt = 0};
  {
    std::lock_guard lock(internals(*svc).mu);
    p->fresh = std::make_shared<Chat>(fresh);
  }
  SetCurrent("u1", "chat-new", pinball);
  const std::string list = Answer("chats");
  EXPECT_EQ(list.rfind("Your recent chats:\n1. Fix the score (Pinball) ← now\n2. Sounds (Pinball)\n", 0), 0) << list;
  EXPECT_EQ(chatLines(list), 5);
  EXPECT_EQ(Answer("status"), "Texting “Fix the score” (Pinball). Nothing running.");

  // Once the history lists it, the catalogue's record is the current chat
  // and the sender's own copy goes.
  Project("Pinball", {{"p4", Entry("Sounds", 7, {"p4-s"})}, {"chat-new", Entry("Fix the score", 9, {"new-s"})}});
  EXPECT_EQ(Answer("chats").rfind("Your recent chats:\n1. Fix the score (Pinball) ← now\n2. Sounds", 0), 0);
  std::lock_guard lock(internals(*svc).mu);
  EXPECT_EQ(p->fresh, nullptr);
}

TEST_F(ServiceTest, OneProjectsChatsByName) {
  SevenChats();
  Project("pinball-game", {{"pg1", Entry("Ramp", 8)}});
  Make();
  auto p = P();
  const struct {
    const char* text;
    const char* want;  // "" : no answer, the text goes on
  } cases[] = {
      {"pinball chats", "Your recent chats in Pinball:\n1. Sounds\n2. Tilt\n3. Score\n4. Flippers\n"},
      {"PINBALL chats!", "Your recent chats in Pinball:\n"},
      {"all pinball chats", "All your chats in Pinball:\n"},
      {"my pinball-game chats", "Your recent chats in pinball-game:\n1. Ramp ← now\n"},
      {"chats in games", "Your recent chats in Games:\n1. Saves\n2. Levels\n3. Menu\n"},
      {"Show me all chats in Games?", "All your chats in Games:\n"},
      {"list every chat for pinball", "All your chats in Pinball:\n"},
      // An explicit request searches loosely: the first project whose name starts so.
      {"chats in pinb", "Your recent chats in pinball-game:\n"},
      {"chats in nowhere",
       "I couldn't find a project called “nowhere”. Your projects: pinball-game, Pinball, Games."},
      // A loose request names a folder exactly, else it is a message.
      {"game chats", ""},
      {"the pinball game chats", ""},  // no such folder
      {"chats in the big blue sea", ""},  // not found, three words or more
      {"chats in pinball\nplease", ""},
      {"chats", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string answer;
    const bool got = internals(*svc).chatsIn(p, c.text, &answer);
    EXPECT_EQ(got, *c.want != 0);
    if (got) {
      EXPECT_EQ(answer.rfind(c.want, 0), 0) << answer;
    }
  }
  // More than 60 characters is no request.
  std::string answer;
  EXPECT_TRUE(internals(*svc).chatsIn(p, "chats in " + std::string(51, 'p'), &answer));
  EXPECT_FALSE(internals(*svc).chatsIn(p, "chats in " + std::string(52, 'p'), &answer));
  EXPECT_EQ(Answer("pinball chats"), "Your recent chats in Pinball:\n1. Sounds\n2. Tilt\n3. Score\n4. "
                                     "Flippers\nText \"switch 2\" to text another chat, or \"new chat in Pinball\" "
                                     "to start one.");
}

TEST_F(ServiceTest, OneProjectsRecentListPointsAtItsAllList) {
  json chats = json::object();
  for (int i = 1; i <= 6; ++i) chats["c" + std::to_string(i)] = Entry("Chat " + std::to_string(i), i);
  Project("Shop", chats);
  Make();
  const std::string list = Answer("shop chats");
  EXPECT_EQ(chatLines(list), 5);
  EXPECT_NE(list.find("5. Chat 2\nText \"all chats in Shop\" for the rest.\nText \"switch 2\" to text another "
                      "chat, or \"new chat in Shop\" to start one."),
            std::string::npos)
      << list;
}

TEST(SwitchArg, ReadsOneOrTwoDigitsAfterTheSwitchWords) {
  const struct {
    const char* text;
    int want;  // 0: no switch
  } cases[] = {
      {"switch 2", 2},   {"Switch to #2", 2}, {"use chat 12", 12}, {"open 3", 3},     {"go to chat 5", 5},
      {"chat 7", 7},     {"switch to chat 09", 9},
      {"switch 0", 0},   {"switch 100", 0},   {"switch", 0},       {"switch two", 0}, {"please switch 2", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int n = -1;
    EXPECT_EQ(switchArg(normalizeCmd(c.text), &n), c.want > 0);
    if (c.want > 0) {
      EXPECT_EQ(n, c.want);
    }
  }
}

TEST_F(ServiceTest, SwitchPicksFromTheLastListOrTheFiveNewest) {
  SevenChats();
  Make();
  auto p = P();
  // Before any list: the catalogue's five newest.
  EXPECT_EQ(Answer("switch 3"), "Now texting “Tilt” (Pinball).");
  EXPECT_EQ(Answer("switch 6"), "There's no chat 6. Text \"recent chats\" or \"all chats\" to see the list.");
  {
    std::lock_guard lock(internals(*svc).mu);
    EXPECT_EQ(p->lastChat, "p3");
  }
  // After the all-chats list the sixth is there.
  Answer("all chats");
  EXPECT_EQ(Answer("switch 6"), "Now texting “Menu” (Games).");
  // After one project's list the numbers are that list's.
  Answer("games chats");
  EXPECT_EQ(Answer("Switch to #2"), "Now texting “Levels” (Games).");
  EXPECT_EQ(Answer("switch 4"), "There's no chat 4. Text \"recent chats\" or \"all chats\" to see the list.");
  {
    std::lock_guard lock(internals(*svc).mu);
    EXPECT_EQ(p->lastChat, "g2");
  }
}

/// A Telegram-like channel that makes topics: "<to>#<n>".
class TopicChannel : public tctest::FakeChannel, public TopicMaker {
 public:
  base::Result<std::string> CreateTopic(const base::Stop&, const std::string& to, const std::string& name) override {
    std::lock_guard lock(mu);
    names.push_back(name);
    return to + "#" + std::to_string(names.size());
  }
  std::vector<std::string> Names() {
    std::lock_guard lock(mu);
    return names;
  }
  std::vector<std::string> names;
};

TEST_F(ServiceTest, OnTelegramASwitchedChatGetsItsOwnTopicOnce) {
  SevenChats();
  auto topics = std::make_shared<TopicChannel>();
  tg = topics;
  Make();
  tg->Clear();
  Text("switch 2");
  auto sent = tg->Sent();
  ASSERT_EQ(sent.size(), 2u) << tg->Transcript();
  EXPECT_EQ(sent[0].to, "u1#1");
  EXPECT_EQ(sent[0].text, "This topic is “Saves” (Games). Text here to talk to it.");
  EXPECT_EQ(sent[1].to, "u1");
  EXPECT_EQ(sent[1].text, "“Saves” is open in its own topic.");
  EXPECT_EQ(topics->Names(), std::vector<std::string>{"Saves · Games"});
  const auto cur = svc->GetSettings().Current;
  ASSERT_EQ(cur.count("telegram:u1#1"), 1u);
  EXPECT_EQ(cur.at("telegram:u1#1").ChatID, "g3");
  EXPECT_TRUE(cur.at("telegram:u1#1").Held);
  EXPECT_EQ(cur.count("telegram:u1"), 0u) << "the main conversation keeps its own chat";

  // The same chat again: its topic is greeted, no second one is made.
  tg->Clear();
  Text("switch 2");
  sent = tg->Sent();
  ASSERT_EQ(sent.size(), 2u) << tg->Transcript();
  EXPECT_EQ(sent[0].to, "u1#1");
  EXPECT_EQ(sent[0].text, "“Saves” is here. Text away.");
  EXPECT_EQ(sent[1].text, "“Saves” already has its topic: I said hi there so it's at the top.");
  EXPECT_EQ(topics->Names().size(), 1u);

  // In the topic, the topic's chat is the current one; a switch from
  // inside a topic makes no topic of its own.
  EXPECT_EQ(Answer("status", "u1#1"), "Texting “Saves” (Games). Nothing running.");
  EXPECT_EQ(Answer("switch 1", "u1#1"), "Now texting “Sounds” (Pinball).");
  EXPECT_EQ(topics->Names().size(), 1u);
  EXPECT_EQ(svc->GetSettings().Current.at("telegram:u1#1").ChatID, "p4");
}

TEST_F(ServiceTest, StatusTellsTheCurrentChatAndWhatItDoes) {
  SevenChats();
  Make();
  auto p = P();
  EXPECT_EQ(Answer("status"), "Texting “Sounds” (Pinball). Nothing running.");
  SetCurrent("u1", "g2", games);
  EXPECT_EQ(Answer("Status?"), "Texting “Levels” (Games). Nothing running.");
  {
    std::lock_guard lock(mu);
    busy.insert("g2-s");
  }
  EXPECT_EQ(Answer("status"), "Texting “Levels” (Games). Working…");
  {
    std::lock_guard lock(mu);
    busy.clear();
  }
  {
    std::lock_guard lock(internals(*svc).mu);
    p->queue = {"one", "two"};
  }
  EXPECT_EQ(Answer("status"), "Texting “Levels” (Games). Nothing running. 2 message(s) waiting to go next.");
  auto t = std::make_shared<turn>();
  t->s = &internals(*svc);
  t->p = p;
  t->sid = "auto-1";
  {
    std::lock_guard lock(internals(*svc).mu);
    p->current = t;
    p->queue = {"one"};
  }
  EXPECT_EQ(Answer("status"), "Texting “Levels” (Games). Working… 1 message(s) waiting to go next.");
  // A chat that is gone from the catalogue: the newest is current again.
  SetCurrent("u1", "gone", games);
  {
    std::lock_guard lock(internals(*svc).mu);
    p->current = nullptr;
    p->queue.clear();
  }
  EXPECT_EQ(Answer("status"), "Texting “Sounds” (Pinball). Nothing running.");
}

TEST_F(ServiceTest, ProjectsListsTheProjectNamesWithTheHint) {
  SevenChats();
  Make();
  EXPECT_EQ(Answer("My projects"),
            "Your projects: Pinball, Games. Text \"chats in\" and a name to see its chats, or \"new chat in\" and a "
            "name to start one there.");
  EXPECT_EQ(Answer("projects").rfind("Your projects: Pinball, Games.", 0), 0);
}

/// A real background session running a shell script (by default one that
/// ends when its input is closed).
struct CatSession {
  CatSession(exec::Sessions& reg, const std::string& id, const std::string& script = "cat >/dev/null")
      : ch(std::make_shared<exec::testing::TestChannel>("exec-" + id)) {
    exec::Config cfg;
    cfg.Enabled = true;
    cfg.sessions = &reg;
    exec::Serve(ch, cfg, base::Logger());
    ch->Deliver(exec::testing::StartMsg({"sh", "-c", script}, id));
  }
  std::shared_ptr<exec::testing::TestChannel> ch;
};

/// A session's output, recorded as it comes, from its start.
struct SessionOutput {
  SessionOutput(exec::Sessions& reg, const std::string& id) {
    auto w = reg.Watch(
        id,
        [this](std::string_view b) {
          std::lock_guard lock(mu);
          out.append(b);
        },
        [] {});
    if (w) stop = *w;
  }
  ~SessionOutput() {
    if (stop) stop();
  }
  std::string Text() {
    std::lock_guard lock(mu);
    return out;
  }
  std::mutex mu;
  std::string out;
  std::function<void()> stop;  ///< empty when the session couldn't be watched
};

TEST_F(ServiceTest, StopClosesTheFollowedTurnsInputAndEmptiesTheQueue) {
  SevenChats();
  Make();
  auto p = P();
  {
    std::lock_guard lock(internals(*svc).mu);
    p->queue = {"later", "much later"};
  }
  // Nothing followed: the waiting texts stay, also while the chat is busy in the app.
  EXPECT_EQ(Answer("stop"), "Nothing is running.");
  {
    std::lock_guard lock(mu);
    busy.insert("p4-s");
  }
  EXPECT_EQ(Answer("stop"), "Nothing is running.");
  {
    std::lock_guard lock(internals(*svc).mu);
    EXPECT_EQ(p->queue.size(), 2u);
  }

  // The session takes input once it has said so: a session that is still
  // starting has no input to close yet.
  CatSession session(*deps.Sessions, "auto-stop", "echo ready; cat >/dev/null");
  ASSERT_TRUE(WaitUntil([&] { return deps.Sessions->SessionRunning("auto-stop"); }));
  {
    SessionOutput said(*deps.Sessions, "auto-stop");
    ASSERT_TRUE(said.stop);
    ASSERT_TRUE(WaitUntil([&] { return said.Text().find("ready") != std::string::npos; }));
  }
  auto t = std::make_shared<turn>();
  t->s = &internals(*svc);
  t->p = p;
  t->sid = "auto-stop";
  {
    std::lock_guard lock(internals(*svc).mu);
    p->current = t;
  }
  EXPECT_EQ(Answer("Cancel!"), "Stopped.");
  EXPECT_TRUE(WaitUntil([&] { return !deps.Sessions->SessionRunning("auto-stop"); }));
  {
    std::lock_guard lock(internals(*svc).mu);
    EXPECT_TRUE(p->queue.empty());
  }
}

TEST_F(ServiceTest, WhileAPermissionWaitsEveryTextButStatusAnswersIt) {
  SevenChats();
  Make();
  auto p = P();
  // A real session that echoes every line written to its input.
  CatSession session(*deps.Sessions, "auto-asks", "while read l; do printf '%s\\n' \"$l\"; done");
  ASSERT_TRUE(WaitUntil([&] { return deps.Sessions->SessionRunning("auto-asks"); }));
  SessionOutput echoed(*deps.Sessions, "auto-asks");
  ASSERT_TRUE(echoed.stop);
  auto input = [&] { return echoed.Text(); };
  auto t = std::make_shared<turn>();
  t->s = &internals(*svc);
  t->p = p;
  t->sid = "auto-asks";
  auto ask = [&](const std::string& id) {
    std::lock_guard lock(t->mu);
    t->pending = prompt{.kind = "permission", .id = id, .summary = "run ls", .questions = {}, .at = 0,
                        .answers = {}, .msg = "May it run ls?"};
  };
  auto waits = [&] {
    std::lock_guard lock(t->mu);
    return t->pending.has_value();
  };
  ask("perm-1");
  {
    std::lock_guard lock(internals(*svc).mu);
    p->current = t;
  }
  // "status" stays a command: it tells what waits.
  const std::string status = Answer("status");
  EXPECT_EQ(status.rfind("Texting “", 0), 0) << status;
  EXPECT_NE(status.find("Waiting for your answer: may it run ls?"), std::string::npos) << status;
  ASSERT_TRUE(waits()) << "status answered the request";

  // A text with files is never the answer.
  Inbound withFile;
  withFile.Channel = "telegram";
  withFile.From = "u1";
  withFile.Text = "yes";
  withFile.Files = {InFile{.ID = "f1", .Kind = "photo", .Name = "a.jpg", .Mime = "image/jpeg", .Size = 3}};
  svc->Handle(withFile);
  ASSERT_TRUE(waits()) << "a text with files answered the request";
  EXPECT_EQ(input(), "");

  // Every other text answers it, also one that reads like a command: the
  // session gets a denial that carries the text, and no command answers.
  for (const char* text : {"help", "?", "commands", "recent chats", "all chats", "switch 2", "use 2", "chats in games",
                           "chats in nowhere", "games chats", "projects", "the chat for our support team"}) {
    SCOPED_TRACE(text);
    const std::string id = std::string("perm-") + text;
    ask(id);
    tg->Clear();
    Text(text);
    const std::string line = nlohmann::ordered_json{{"t", "permission"},
                                  {"id", id},
                                  {"allow", false},
                                  {"message", std::string("The user didn't allow this and replied by text: ") + text}}
                                 .dump();
    EXPECT_TRUE(WaitUntil([&] { return input().find(line + "\n") != std::string::npos; })) << input();
    EXPECT_EQ(Replies(), std::vector<std::string>{});
    EXPECT_FALSE(waits());
  }
  EXPECT_TRUE(Started().empty());

  // "stop" is a denial here, not the stop command: the session gets the
  // answer and keeps its input open.
  ask("perm-stop");
  tg->Clear();
  Text("Stop!");
  EXPECT_TRUE(WaitUntil([&] { return input().find("\"perm-stop\"") != std::string::npos; })) << input();
  EXPECT_NE(input().find("\"allow\":false"), std::string::npos) << input();
  for (const auto& r : Replies()) EXPECT_NE(r, "Stopped.");
  EXPECT_TRUE(deps.Sessions->SessionRunning("auto-asks"));
  // With nothing waiting, the commands are commands again.
  EXPECT_EQ(Answer("switch 2").rfind("Now texting “Saves” (Games).", 0), 0u);
  EXPECT_EQ(Answer("stop"), "Stopped.");
  EXPECT_TRUE(WaitUntil([&] { return !deps.Sessions->SessionRunning("auto-asks"); }));
}

TEST_F(ServiceTest, SubmittedTextsOfOneSenderAreHandledInOrderOneAtATime) {
  SevenChats();
  GateFirstRead();
  Make();
  internals(*svc).submit(In("u1", "recent chats"));
  ASSERT_TRUE(WaitUntil([&] { return reads.load() == 1; }));
  internals(*svc).submit(In("u1", "status"));
  internals(*svc).submit(In("u1", "projects"));
  // Another sender is not held up by the first one's handling.
  internals(*svc).submit(In("u1#5", "help"));  // a topic of u1: another sender
  ASSERT_TRUE(WaitUntil([&] { return !tg->Sent().empty(); }));
  EXPECT_EQ(tg->Sent()[0].to, "u1#5");
  // u1's next text waits for the first: no second catalogue read yet.
  EXPECT_EQ(reads.load(), 1);
  ReleaseReads();
  ASSERT_TRUE(WaitUntil([&] { return tg->Sent().size() == 4; })) << tg->Transcript();
  const auto sent = tg->Sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1].text.rfind("Your recent chats:\n", 0), 0) << sent[1].text;
  EXPECT_EQ(sent[2].text.rfind("Texting “Sounds” (Pinball).", 0), 0) << sent[2].text;
  EXPECT_EQ(sent[3].text.rfind("Your projects: ", 0), 0) << sent[3].text;
  // The sender's handling task ended with its inbox empty; a later text
  // starts a new one.
  auto u1 = P();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(internals(*svc).mu);
    return !u1->handling;
  }));
  internals(*svc).submit(In("u1", "help"));
  EXPECT_TRUE(WaitUntil([&] { return tg->Sent().size() == 5; }));
  // Texts Handle would drop make no peer.
  internals(*svc).submit(In("u3", "  "));
  internals(*svc).submit(In("u5", "\u00a0\u3000"));
  Inbound foreign = In("u4", "help");
  foreign.Channel = "messenger";
  internals(*svc).submit(foreign);
  std::lock_guard lock(internals(*svc).mu);
  EXPECT_EQ(internals(*svc).peers.count("telegram:u3"), 0u);
  EXPECT_EQ(internals(*svc).peers.count("telegram:u5"), 0u);
  EXPECT_EQ(internals(*svc).peers.count("messenger:u4"), 0u);
}

TEST_F(ServiceTest, ASendersFloodKeepsItsNewestTextsInOrder) {
  SevenChats();
  GateFirstRead();
  Make();
  internals(*svc).submit(In("u1", "recent chats"));
  ASSERT_TRUE(WaitUntil([&] { return reads.load() == 1; }));
  // Names of letters only, one per text: "Zedaa", "Zedab", ...
  auto name = [](int i) { return std::string("Zed") + char('a' + i / 26) + char('a' + i % 26); };
  constexpr int kFlood = 40;
  for (int i = 0; i < kFlood; i++) internals(*svc).submit(In("u1", "call me " + name(i)));
  ReleaseReads();
  const size_t want = 1 + kInboxTexts;
  auto u1 = P();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(internals(*svc).mu);
    return !u1->handling;
  }));
  const auto sent = tg->Sent();
  ASSERT_EQ(sent.size(), want) << tg->Transcript();
  EXPECT_EQ(sent[0].text.rfind("Your recent chats:\n", 0), 0) << sent[0].text;
  for (size_t i = 1; i < want; i++)
    EXPECT_EQ(sent[i].text, "OK, I'll call you " + name(kFlood - kInboxTexts + i - 1) + ".");
  EXPECT_EQ(svc->GetSettings().Nickname, name(kFlood - 1));
}

/// A channel whose sends never finish on their own: each waits for its
/// stop and records the name of the thread that raised it.
class HangingChannel : public tctest::FakeChannel {
 public:
  HangingChannel() : FakeChannel("messenger") {}
  base::Status Send(const base::Stop& ctx, const std::string&, const std::string&) override {
    std::mutex m;
    std::condition_variable cv;
    std::string raiser;
    bool raised = false;
    auto sub = ctx.OnRaise([&] {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard lock(m);
      raiser = name;
      raised = true;
      cv.notify_all();
    });
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return raised; });
    }
    std::lock_guard lock(mu);
    raisers.push_back(raiser);
    return base::Fail("the app never answered");
  }
  std::vector<std::string> Raisers() {
    std::lock_guard lock(mu);
    return raisers;
  }

 private:
  std::vector<std::string> raisers;
};

TEST_F(ServiceTest, AReplyThatHangsIsCutOffAtItsLimitByTheProcessTimer) {
  EXPECT_EQ(Timing{}.replyLimit, std::chrono::seconds(45));
  deps.Times.replyLimit = std::chrono::milliseconds(50);
  auto hanging = std::make_shared<HangingChannel>();
  Make();
  svc->AddChannel(hanging);
  // Two senders at once, so two handlers each wait in a reply: both limits
  // are raised by the process's one timer thread, none by a thread of its own.
  svc->HandleRelayed(R"({"channel":"messenger","from":"u1","text":"help"})");
  svc->HandleRelayed(R"({"channel":"messenger","from":"u2","text":"help"})");
  ASSERT_TRUE(WaitUntil([&] { return hanging->Raisers().size() == 2; }));
  EXPECT_EQ(hanging->Raisers(), (std::vector<std::string>{"deadlines", "deadlines"}));
  // The handlers are free again: a later text is taken (and cut off) too.
  svc->HandleRelayed(R"({"channel":"messenger","from":"u1","text":"help"})");
  EXPECT_TRUE(WaitUntil([&] { return hanging->Raisers().size() == 3; }));
}

}  // namespace
}  // namespace quenlor::textchat
