// The chat catalogue over real project folders and history files, the
// project list, finding a project by a texted name, and new chats.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <re2/re2.h>

#include <chrono>

#include "agent/internal/exec/serve.h"
#include "agent/internal/textchat/fixture_test.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"

namespace quenlor::textchat {
namespace {

using tctest::TextChatTest;
using nlohmann::json;

std::vector<std::string> ids(const std::vector<Chat>& cs) {
  std::vector<std::string> out;
  for (const Chat& c : cs) out.push_back(c.ID);
  return out;
}

void writeFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << content;
}

TEST_F(TextChatTest, TheCatalogueListsLiveChatsOfEveryProjectNewestFirst) {
  json deleted = Entry("gone", 900);
  deleted["deletedAt"] = 5;
  json untitled = Entry("", 300, {"old", "last"}, "/elsewhere/wt");
  untitled["relaunch"] = {{"model", "opus"}};
  const std::string pinball = Project("Pinball", {{"p1", Entry("score", 100)},
                                                  {"p-empty", Entry("no sessions", 800, {})},
                                                  {"p-deleted", deleted},
                                                  {"p2", untitled}});
  const std::string games = Project("Games", {{"g1", Entry("levels", 200, {"s"}, "", "pi")}});
  // The root itself is a project too.
  writeFile(root + "/.quenlor/chats/history.json", json{{"chats", {{"r1", Entry("root chat", 200)}}}}.dump());
  // Nothing from hidden folders, broken or foreign files, or folders without a history.
  Project(".hidden", {{"h1", Entry("hidden", 999)}});
  writeFile(root + "/Broken/.quenlor/chats/history.json", "{\"chats\": {\"b1\": ");
  writeFile(root + "/Array/.quenlor/chats/history.json", "[1,2]");
  writeFile(root + "/Odd/.quenlor/chats/history.json", R"({"chats": {"o1": "text", "o2": {"sessions": [7]}}})");
  std::filesystem::create_directories(root + "/Plain");

  const std::vector<Chat> cs = listChats({root, "", root + "/"});
  // Equal times keep the read order: the root first, then its folders by name.
  EXPECT_EQ(ids(cs), (std::vector<std::string>{"p2", "r1", "g1", "p1"}));
  ASSERT_EQ(cs.size(), 4u);
  const Chat& c = cs[0];
  EXPECT_EQ(c.Title, "Chat");
  EXPECT_EQ(c.Resume, "last");
  EXPECT_EQ(c.Project, pinball);
  EXPECT_EQ(c.Cwd, "/elsewhere/wt");
  EXPECT_EQ(c.Provider, "claude");
  EXPECT_EQ(json::parse(c.Relaunch), (json{{"model", "opus"}}));
  EXPECT_EQ(c.UpdatedAt, 300);
  EXPECT_EQ(cs[1].Project, root);
  EXPECT_EQ(cs[2].Provider, "pi");
  EXPECT_EQ(cs[2].Project, games);
  EXPECT_EQ(cs[2].Cwd, "") << "a chat without a folder is listed without one";
  EXPECT_EQ(cs[3].Relaunch, "");

  EXPECT_TRUE(listChats({}).empty());
  EXPECT_TRUE(listChats({dir.Join("missing")}).empty());
}

TEST_F(TextChatTest, TheCatalogueSkipsAHistoryThatIsNoRegularFile) {
  std::filesystem::create_directories(root + "/Fifo/.quenlor/chats");
  ASSERT_EQ(::mkfifo((root + "/Fifo/.quenlor/chats/history.json").c_str(), 0600), 0);
  Project("Real", {{"c1", Entry("one", 1)}});
  // A planted FIFO would block a plain read for ever.
  EXPECT_EQ(ids(listChats({root})), std::vector<std::string>{"c1"});
}

// The history is read in one pass that decodes only what the catalogue
// uses: it must judge a file as a full JSON parse does and decode the same.
TEST_F(TextChatTest, AHistoryFileCountsOnlyWhenItIsValidJSON) {
  auto nest = [](int levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  auto one = [](const std::string& entry) { return R"({"chats":{"a":)" + entry + "}}"; };
  struct Case {
    std::string name, text;
    bool valid;
    std::vector<std::string> ids;
    std::string title = "";
  } cases[] = {
      {"escapes", R"({"chats":{"a\u00e9":{"title":"caf\u00e9 \"x\" \ud83d\ude00\/\t","sessions":["s"]}}})", true,
       {"aé"}, "café \"x\" 😀/\t"},
      {"invalid UTF-8", one("{\"title\":\"a\xff\",\"sessions\":[\"s\"]}"), true, {"a"}, "a\xEF\xBF\xBD"},
      {"byte order mark and spaces", "\xEF\xBB\xBF \n" + one(R"({"sessions":["s"]})") + " \r\n", true, {"a"}, "Chat"},
      {"repeated id: the last wins", R"({"chats":{"a":{"title":"one","sessions":["s"]},"b":{"sessions":["s"]},)"
                                     R"("a":{"title":"two","sessions":["s"]}}})", true, {"a", "b"}, "two"},
      {"repeated id, hidden at last", R"({"chats":{"a":{"sessions":["s"]},"a":{"sessions":[]}}})", true, {}},
      {"repeated chats: the last wins", R"({"chats":{"a":{"sessions":["s"]}},"chats":{"b":{"sessions":["s"]}}})",
       true, {"b"}},
      {"repeated key in an entry", one(R"({"title":"x","title":7,"sessions":["s"]})"), true, {"a"}, "Chat"},
      {"sessions of other types", one(R"({"sessions":["s1",7,"",null]})"), true, {"a"}},
      {"sessions not a list", one(R"({"sessions":"s1"})"), true, {}},
      {"deleted as a fraction", one(R"({"deletedAt":0.5,"sessions":["s"]})"), true, {"a"}},
      {"deleted in exponent form", one(R"({"deletedAt":1e0,"sessions":["s"]})"), true, {}},
      {"deleted below zero", one(R"({"deletedAt":-3,"sessions":["s"]})"), true, {"a"}},
      {"deleted as text", one(R"({"deletedAt":"5","sessions":["s"]})"), true, {"a"}},
      {"deep but allowed", one(R"({"relaunch":)" + nest(990) + R"(,"sessions":["s"]})"), true, {"a"}},
      {"too deep", one(R"({"relaunch":)" + nest(1001) + R"(,"sessions":["s"]})"), false, {}},
      {"trailing comma", one(R"({"sessions":["s"],})"), false, {}},
      {"trailing comma in a list", one(R"({"sessions":["s",]})"), false, {}},
      {"unterminated", R"({"chats":{"a":{"sessions":["s"])", false, {}},
      {"raw line break in a string", one("{\"title\":\"a\nb\",\"sessions\":[\"s\"]}"), false, {}},
      {"bad escape", one(R"({"title":"\x41","sessions":["s"]})"), false, {}},
      {"lone surrogate", one(R"({"title":"\ud800","sessions":["s"]})"), false, {}},
      {"lone low surrogate", one(R"({"title":"\udc00x","sessions":["s"]})"), false, {}},
      {"leading zero", one(R"({"updatedAt":01,"sessions":["s"]})"), false, {}},
      {"bare minus", one(R"({"updatedAt":-,"sessions":["s"]})"), false, {}},
      {"dot without digits", one(R"({"updatedAt":1.,"sessions":["s"]})"), false, {}},
      {"text after the value", R"({"chats":{"a":{"sessions":["s"]}}} x)", false, {}},
      {"two values", R"({"chats":{}}{"chats":{}})", false, {}},
      {"misspelt literal", one(R"({"relaunch":nul,"sessions":["s"]})"), false, {}},
      {"single quotes", one(R"({'sessions':['s']})"), false, {}},
      {"a list", R"([{"chats":{}}])", true, {}},
      {"empty", "", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::ParseJSON(c.text).has_value(), c.valid) << "the case itself is wrong";
    writeFile(root + "/P/.quenlor/chats/history.json", c.text);
    const auto got = listChats({root});
    EXPECT_EQ(ids(got), c.ids);
    if (!c.title.empty() && !got.empty()) {
      for (const Chat& chat : got) {
        if (chat.ID == c.ids.front()) {
          EXPECT_EQ(chat.Title, c.title);
        }
      }
    }
  }
}

TEST_F(TextChatTest, AHistoryEntryKeepsItsNumbersAndStartSettingsAsWritten) {
  const std::string text = R"({"chats":{
    "big":   {"updatedAt": 1.5e3, "sessions": ["s"], "relaunch": {"b": 1, "a": [true, null], "t": "x\"y"}},
    "huge":  {"updatedAt": 99999999999999999999, "sessions": ["s"], "relaunch": null},
    "minus": {"updatedAt": -20, "sessions": ["s"], "relaunch": "plain"},
    "int":   {"updatedAt": 1767225600123, "sessions": ["old", "new"]}}})";
  writeFile(root + "/P/.quenlor/chats/history.json", text);
  const auto got = listChats({root});
  ASSERT_EQ(ids(got), (std::vector<std::string>{"int", "big", "huge", "minus"}));
  EXPECT_EQ(got[0].UpdatedAt, 1767225600123);
  EXPECT_EQ(got[0].Resume, "new");
  EXPECT_EQ(got[1].UpdatedAt, 1500);
  EXPECT_EQ(got[1].Relaunch, R"({"b": 1, "a": [true, null], "t": "x\"y"})") << "passed on unchanged";
  EXPECT_EQ(got[2].UpdatedAt, 0) << "out of range";
  EXPECT_EQ(got[2].Relaunch, "");
  EXPECT_EQ(got[3].UpdatedAt, -20);
  EXPECT_EQ(got[3].Relaunch, "\"plain\"");
}

TEST_F(TextChatTest, TheProjectListPutsProjectsWithChatsFirst) {
  Project("Zeta", {{"z", Entry("z", 50)}});
  Project("Alpha");
  Project("Mid", {{"m", Entry("m", 90)}, {"m2", Entry("m2", 10)}});
  std::filesystem::create_directories(root + "/.git");
  std::filesystem::create_directories(root + "/Beta");
  writeFile(root + "/notes.txt", "not a folder");
  auto s = Make();

  const auto cat = listChats({root});
  EXPECT_EQ(internals(*s).projects(cat), (std::vector<std::string>{root + "/Mid", root + "/Zeta", root + "/Alpha",
                                                          root + "/Beta"}));
  // The root is a project only through its own chats.
  writeFile(root + "/.quenlor/chats/history.json", json{{"chats", {{"r", Entry("r", 70)}}}}.dump());
  EXPECT_EQ(internals(*s).projects(listChats({root})),
            (std::vector<std::string>{root + "/Mid", root, root + "/Zeta", root + "/Alpha", root + "/Beta"}));

  deps.Roots = nullptr;
  EXPECT_TRUE(internals(*Make()).projects({}).empty());
}

TEST(FindProject, ExactThenPrefixThenContainment) {
  const std::vector<std::string> list = {"/r/Pinball Pro", "/r/Pinball", "/r/Chess", "/r/Snooker"};
  struct Case {
    std::string name, want;
  } cases[] = {
      {"pinball", "/r/Pinball"},        // the exact pass wins over an earlier prefix hit
      {"  PINBALL PRO ", "/r/Pinball Pro"},
      {"pin", "/r/Pinball Pro"},        // the first prefix hit in list order
      {"ball", "/r/Pinball Pro"},       // containment
      {"ook", "/r/Snooker"},
      {"hess", "/r/Chess"},
      {"r", "/r/Pinball Pro"},          // never the parent folders' names: contained in "Pinball Pro"
      {"darts", ""},
      {"   ", ""},
      {"/r", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    EXPECT_EQ(findProject(list, c.name, &got), !c.want.empty());
    EXPECT_EQ(got, c.want);
  }
  std::string got;
  EXPECT_FALSE(findProject({}, "pinball", &got));
}

TEST(ProjectNames, TwelveAtMostThenAnEllipsis) {
  auto list = [](int n) {
    std::vector<std::string> out;
    for (int i = 1; i <= n; ++i) out.push_back("/r/P" + std::to_string(i));
    return out;
  };
  EXPECT_EQ(projectNames({}), "You don't have any projects on this computer yet.");
  EXPECT_EQ(projectNames({"/root/Pinball"}), "Your projects: Pinball.");
  EXPECT_EQ(projectNames(list(12)), "Your projects: P1, P2, P3, P4, P5, P6, P7, P8, P9, P10, P11, P12.");
  EXPECT_EQ(projectNames(list(13)), "Your projects: P1, P2, P3, P4, P5, P6, P7, P8, P9, P10, P11, P12, ….");
}

TEST(NewChatArg, RecognisesRequestsWithTheirProjectAndFirstMessage) {
  struct Case {
    std::string text;
    bool match;
    std::string project, message;
  } cases[] = {
      {"new chat in Pinball: fix the score", true, "Pinball", "fix the score"},
      {"start a new chat", true, "", ""},
      {"  Start new chat in  My App  ", true, "My App", ""},
      {"NEW CHAT!!", true, "", ""},
      {"new chat: fix it.", true, "", "fix it"},
      {"new chat in Pinball: what? really?!", true, "Pinball", "what? really"},
      {"New chat\nline one\nline two", true, "", "line one\nline two"},
      {"new chat in Pinball\nthe first line", true, "Pinball", "the first line"},
      {"new\tchat  in\tShop Front :  sell it", true, "Shop Front", "sell it"},
      {"new chats", false, "", ""},
      {"a new chat", false, "", ""},
      {"newchat", false, "", ""},
      {"start new", false, "", ""},
      {"new chat in", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string project = "x", message = "x";
    ASSERT_EQ(newChatArg(c.text, &project, &message), c.match);
    if (!c.match) continue;
    EXPECT_EQ(project, c.project);
    EXPECT_EQ(message, c.message);
  }
}

TEST(TitleFrom, TheFirstLineCutAtAWordNearFortyCharacters) {
  const std::string sixty30 = std::string(30, 'a') + " " + std::string(29, 'b');  // last space in 40 at byte 30
  const std::string noSpace = std::string(15, 'a') + " " + std::string(44, 'c');   // only space at byte 15
  const std::string at20 = std::string(20, 'a') + " " + std::string(39, 'd');      // a space at byte 20 is not beyond it
  std::string accents;
  for (int i = 0; i < 45; ++i) accents += "é";
  struct Case {
    std::string message, want;
  } cases[] = {
      {"", "New chat"},
      {"  \n  ", "New chat"},
      {"  fix the score  \nand the lights", "fix the score"},
      {std::string(40, 'x'), std::string(40, 'x')},
      {sixty30, std::string(30, 'a') + "…"},
      {noSpace, noSpace.substr(0, 40) + "…"},
      {at20, at20.substr(0, 40) + "…"},
      {accents, accents.substr(0, 80) + "…"},  // 40 characters, not 40 bytes
      {std::string(25, 'a') + "   " + std::string(30, 'e'), std::string(25, 'a') + "…"},  // cut, then trimmed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(titleFrom(c.message), c.want);
  }
}

TEST(FreshRelaunch, DropsWhatTiesSettingsToTheOldChat) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"null", ""},
      {"[1]", ""},
      {"\"text\"", ""},
      {"{broken", ""},
      {R"({"model":"opus","sessionId":"s1","cwd":"/p","resume":"r","chatTitle":"t","directory":"/d","worktree":"w",)"
       R"("memory":{"chatId":"c1","kind":"project"},"effort":3})",
       R"({"model":"opus","memory":{"kind":"project"},"effort":3})"},
      {R"({"memory":"flat","chatId":"top"})", R"({"memory":"flat","chatId":"top"})"},
      {R"({"note":"a<b>&c"})", R"({"note":"a<b>&c"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(freshRelaunch(c.in), c.want);
  }
}

TEST(NewChatID, TimeInBaseThirtySixAndSixteenRandomHexDigits) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string a = newChatID(), b = newChatID();
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  std::string stamp, hex;
  ASSERT_TRUE(RE2::FullMatch(a, R"(chat-([0-9a-z]+)-([0-9a-f]{16}))", &stamp, &hex)) << a;
  const long long ms = std::stoll(stamp, nullptr, 36);
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
  EXPECT_NE(a, b);
}

TEST(ExampleProject, TheFirstProjectsNameOrMyApp) {
  EXPECT_EQ(exampleProject({}), "MyApp");
  EXPECT_EQ(exampleProject({"/r/Pinball", "/r/Chess"}), "Pinball");
}

// New chats over a real catalogue: the template's provider, folder and
// start settings, the hold, and the first message sent as a turn.
TEST_F(TextChatTest, ANewChatInANamedProjectStartsFromItsNewestChat) {
  json tmpl = Entry("tables", 200, {"s0", "s9"}, "", "pi");
  tmpl["cwd"] = root + "/Pinball/.quenlor/worktrees/c-tables/";
  tmpl["relaunch"] = {{"model", "m"}, {"sessionId", "s9"}, {"memory", {{"chatId", "c-tables"}, {"k", 1}}}};
  const std::string pinball = Project("Pinball", {{"c-old", Entry("old", 100)}, {"c-tables", tmpl}});
  Project("Chess", {{"c-chess", Entry("openings", 300)}});
  auto s = Make();
  auto p = internals(*s).peerFor("telegram:u1");
  {
    std::lock_guard lock(internals(*s).mu);
    p->listed = listChats({root});
  }

  internals(*s).newChat(p, "pinball", "fix the score\nand the lights");

  std::shared_ptr<Chat> fresh;
  {
    std::lock_guard lock(internals(*s).mu);
    fresh = p->fresh;
    EXPECT_TRUE(p->listed.empty()) << "a later \"switch 2\" lists afresh";
    ASSERT_TRUE(fresh);
    EXPECT_EQ(p->lastChat, fresh->ID);
  }
  EXPECT_EQ(fresh->Title, "fix the score");
  EXPECT_EQ(fresh->Provider, "pi");
  EXPECT_EQ(fresh->Project, pinball);
  EXPECT_EQ(fresh->Cwd, pinball + "/.quenlor/worktrees/" + fresh->ID) << "a worktree of its own beside the template's";
  EXPECT_EQ(fresh->Resume, "");
  const auto cur = s->GetSettings().Current;
  ASSERT_EQ(cur.count("telegram:u1"), 1u);
  EXPECT_EQ(cur.at("telegram:u1").ChatID, fresh->ID);
  EXPECT_EQ(cur.at("telegram:u1").Project, pinball);
  EXPECT_TRUE(cur.at("telegram:u1").Held);

  const auto sent = tg->Sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].to, "u1");
  EXPECT_EQ(sent[0].text, "Started a new chat in Pinball.") << tg->Transcript();
  const auto reqs = Started();
  ASSERT_EQ(reqs.size(), 1u) << tg->Transcript();
  EXPECT_EQ(reqs[0].ChatID, fresh->ID);
  EXPECT_EQ(reqs[0].ChatTitle, "fix the score");
  EXPECT_EQ(reqs[0].Message, "fix the score\nand the lights");
  EXPECT_EQ(reqs[0].Cwd, fresh->Cwd);
  EXPECT_TRUE(reqs[0].NewChat);
  EXPECT_EQ(reqs[0].Resume, "");
  EXPECT_EQ(json::parse(reqs[0].Relaunch), (json{{"model", "m"}, {"memory", {{"k", 1}}}}));
}

TEST_F(TextChatTest, ANewChatWithoutAProjectOrMessageAnswersAsTheCatalogueAllows) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string project;
    std::string want;
  } cases[] = {
      {"the current chat's project", [this] {
         Project("Pinball", {{"c1", Entry("p", 100)}});
         Project("Chess", {{"c2", Entry("c", 200, {"s"}, "", "pi")}});
       }, "", "New chat in Chess. Text your first message."},
      {"no such project", [this] {
         Project("Pinball", {{"c1", Entry("p", 100)}});
         Project("Chess");
       }, "nowhere", "I couldn't find a project called “nowhere”. Your projects: Pinball, Chess."},
      {"no chats yet", [this] { Project("Alpha"); Project("Beta"); },
       "", "Which project? Text \"new chat in\" and its name, like \"new chat in Alpha\"."},
      {"nothing at all", [] {}, "",
       "Which project? Text \"new chat in\" and its name, like \"new chat in MyApp\"."},
      {"a project without chats", [this] { Project("Alpha"); }, "alp",
       "New chat in Alpha. Text your first message."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    std::filesystem::remove_all(deps.Dir);
    tg->Clear();
    c.setup();
    auto s = Make();
    auto p = internals(*s).peerFor("telegram:u1");
    internals(*s).newChat(p, c.project, "");
    ASSERT_EQ(tg->Sent().size(), 1u) << tg->Transcript();
    EXPECT_EQ(tg->Sent()[0].text, c.want);
    EXPECT_TRUE(Started().empty());
    std::lock_guard lock(internals(*s).mu);
    if (base::HasPrefix(c.want, "New chat in")) {
      ASSERT_TRUE(p->fresh);
      EXPECT_EQ(p->fresh->Title, "New chat");
      EXPECT_EQ(p->fresh->Cwd, p->fresh->Project);
      EXPECT_EQ(p->fresh->Provider, c.name == "the current chat's project" ? "pi" : "claude");
    } else {
      EXPECT_FALSE(p->fresh);
    }
  }
}

// --- held chats and away mode, over real background sessions ---

/// A Telegram stand-in that also makes topics: "<to>#<n>".
class TopicChannel : public tctest::FakeChannel, public TopicMaker {
 public:
  base::Result<std::string> CreateTopic(const base::Stop&, const std::string& to, const std::string& name) override {
    std::lock_guard lock(mu);
    topics.push_back(name);
    return to + "#" + std::to_string(topics.size());
  }
  std::vector<std::string> Topics() {
    std::lock_guard lock(mu);
    return topics;
  }
  std::vector<std::string> topics;
};

TEST_F(TextChatTest, ANewChatOnTelegramGetsATopicOfItsOwn) {
  auto topics = std::make_shared<TopicChannel>();
  tg = topics;
  const std::string pinball = Project("Pinball", {{"c1", Entry("score", 100)}});
  Make();
  auto p = internals(*svc).peerFor("telegram:u1");
  internals(*svc).newChat(p, "Pinball", "add a multiball");

  auto topic = internals(*svc).peerFor("telegram:u1#1");
  EXPECT_EQ(topics->Topics(), std::vector<std::string>{"add a multiball · Pinball"});
  const auto sent = tg->Sent();
  ASSERT_EQ(sent.size(), 3u) << tg->Transcript();
  EXPECT_EQ(sent[0].to + ": " + sent[0].text, "u1: Started a new chat in Pinball, in its own topic.");
  EXPECT_EQ(sent[1].to + ": " + sent[1].text, "u1#1: Started a new chat in Pinball.");
  EXPECT_EQ(sent[2].to, "u1#1") << "the turn's answer reaches the topic";
  std::string id;
  {
    std::lock_guard lock(internals(*svc).mu);
    EXPECT_FALSE(p->fresh) << "the topic is the chat's peer from here on";
    ASSERT_TRUE(topic->fresh);
    id = topic->fresh->ID;
  }
  const auto cur = svc->GetSettings().Current;
  EXPECT_EQ(cur.count("telegram:u1"), 0u) << "the main conversation keeps what it had";
  ASSERT_EQ(cur.count("telegram:u1#1"), 1u);
  EXPECT_EQ(cur.at("telegram:u1#1").ChatID, id);
  EXPECT_TRUE(cur.at("telegram:u1#1").Held);
  ASSERT_EQ(Started().size(), 1u);
  EXPECT_EQ(Started()[0].ChatID, id);
  EXPECT_EQ(Started()[0].Project, pinball);
}

/// An assistant that reports some earlier work, then answers the next line
/// it reads with that line as its final reply.
constexpr const char* kAssistant = R"(
const out = f => process.stdout.write(JSON.stringify(f) + '\n');
let buf = '', n = 0;
process.stdin.on('data', d => {
  buf += d;
  let i;
  while ((i = buf.indexOf('\n')) >= 0) {
    const line = buf.slice(0, i);
    buf = buf.slice(i + 1);
    if (n++ === 0) { out({t: 'text', text: 'earlier work. '}); continue; }
    out({t: 'text', text: line});
    out({t: 'result', is_error: false});
    process.exit(0);
  }
});
process.stdin.on('end', () => process.exit(0));
)";

class LiveChatsTest : public TextChatTest {
 protected:
  LiveChatsTest() {
    cfg.Enabled = true;
    cfg.sessions = deps.Sessions.get();
    cfg.BridgePath = dir.Write("assistant.js", kAssistant);
    cfg.ResolveCwd = [](const std::string& cwd) -> base::Result<std::string> { return cwd; };
    pinball = Project("Pinball", {{"c-score", Entry("score", 200, {"s1"}, root + "/Pinball")},
                                  {"c-old", Entry("older", 100, {"s1"}, root + "/Pinball")}});
    chess = Project("Chess", {{"c-chess", Entry("openings", 150, {"s1"}, root + "/Chess")}});
    std::filesystem::create_directories(root + "/Plain");
  }
  ~LiveChatsTest() override {
    for (const auto& id : sessions) (void)deps.Sessions->CloseInput(id);
  }

  /// Starts a background chat session of the scripted assistant in the folder.
  void StartChat(const std::string& id, const std::string& folder) {
    ASSERT_TRUE(exec::StartAutonomous(cfg, base::Logger(), id, folder, "{}"));
    sessions.push_back(id);
  }
  /// The turn that follows the session, once there is one.
  std::shared_ptr<turn> Followed(const std::string& id) {
    std::shared_ptr<turn> t;
    testsupport::WaitUntil([&] {
      std::lock_guard lock(internals(*svc).mu);
      t = internals(*svc).followed.find(id);
      return t != nullptr;
    });
    return t;
  }
  bool IsFollowed(const std::string& id) {
    std::lock_guard lock(internals(*svc).mu);
    return internals(*svc).followed.has(id);
  }
  /// Waits for a text to the address and returns it.
  std::string TextTo(const std::string& to) {
    std::string got;
    testsupport::WaitUntil([&] {
      for (const auto& t : tg->Sent())
        if (t.to == to) got = t.text;
      return !got.empty();
    });
    return got;
  }
  size_t CountTo(const std::string& to) {
    size_t n = 0;
    for (const auto& t : tg->Sent()) n += t.to == to;
    return n;
  }

  exec::Config cfg;
  std::vector<std::string> sessions;
  std::string pinball, chess;
};

constexpr const char* kAwayNotice =
    "Your chats reply here now, each in its own topic, even ones already working. Using a chat in the Quenlor app "
    "brings them back there until you text again.";

TEST_F(LiveChatsTest, AwayModeFollowsRunningAndStartingChatsEachInItsTopic) {
  auto topics = std::make_shared<TopicChannel>();
  tg = topics;
  Make();
  std::weak_ptr<Service> weak = svc;
  deps.Sessions->SetChatStartHook([weak](const std::string& id, const std::string& folder) {
    if (auto s = weak.lock()) s->ChatStarted(id, folder);
  });
  StartChat("auto-running", pinball);  // before away mode: followed by the switch

  internals(*svc).autoAway(internals(*svc).peerFor("messenger:m1"));
  EXPECT_FALSE(internals(*svc).awayOn()) << "only Telegram has away mode";
  internals(*svc).autoAway(internals(*svc).peerFor("telegram:u1#9"));
  EXPECT_EQ(svc->GetSettings().Away, "telegram:u1") << "the main conversation, without the topic";
  internals(*svc).autoAway(internals(*svc).peerFor("telegram:u1"));
  EXPECT_EQ(CountTo("u1"), 1u) << tg->Transcript();
  EXPECT_EQ(TextTo("u1"), kAwayNotice);

  auto running = Followed("auto-running");
  ASSERT_TRUE(running) << "a chat already working is followed when away mode goes on";
  EXPECT_TRUE(running->away);
  EXPECT_TRUE(running->bg);
  EXPECT_FALSE(running->label);
  EXPECT_EQ(running->p->key, "telegram:u1#1");
  EXPECT_EQ(running->chat.ID, "c-score") << "the newer of the folder's chats";

  StartChat("auto-new", chess);  // while away mode is on: followed through the start hook
  auto started = Followed("auto-new");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->p->key, "telegram:u1#2");
  EXPECT_EQ(topics->Topics(), (std::vector<std::string>{"score · Pinball", "openings · Chess"}));

  // Following again changes nothing; a folder without a catalogue chat isn't followed.
  internals(*svc).awayFollow("auto-running", pinball);
  StartChat("auto-plain", root + "/Plain");
  internals(*svc).awayFollow("auto-plain", root + "/Plain");
  EXPECT_FALSE(IsFollowed("auto-plain"));
  EXPECT_EQ(topics->Topics().size(), 2u);
  {
    std::lock_guard lock(internals(*svc).mu);
    EXPECT_EQ(running->p->extra.size(), 1u);
  }

  ASSERT_TRUE(deps.Sessions->WriteInput("auto-running", "the score is fixed"));
  ASSERT_TRUE(deps.Sessions->WriteInput("auto-new", "opened"));
  EXPECT_EQ(TextTo("u1#1"), "earlier work. the score is fixed");
  EXPECT_EQ(TextTo("u1#2"), "earlier work. opened");
}

TEST_F(LiveChatsTest, WithoutTopicsAwayModeLabelsEachChatsTexts) {
  Make();
  StartChat("auto-1", pinball + "/./");
  internals(*svc).autoAway(internals(*svc).peerFor("telegram:u1"));
  auto t = Followed("auto-1");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->label);
  EXPECT_EQ(t->p->key, "telegram:u1");
  ASSERT_TRUE(deps.Sessions->WriteInput("auto-1", "done"));
  testsupport::WaitUntil([&] { return CountTo("u1") == 2; });
  ASSERT_EQ(CountTo("u1"), 2u) << tg->Transcript();
  EXPECT_EQ(tg->Sent()[1].text, "“score”: earlier work. done");
}

TEST_F(LiveChatsTest, AHeldChatsAutonomousTurnIsTextedAndTheAppEndsAwayModeOnly) {
  Make();
  auto holder = internals(*svc).peerFor("telegram:u2");
  Chat openings;
  ASSERT_TRUE(internals(*svc).chatInDir(chess, &openings));
  internals(*svc).hold(holder, openings);

  StartChat("auto-held", chess);
  svc->AutonomousStarted(chess, "s1", "auto-held");
  auto held = Followed("auto-held");
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->away);
  EXPECT_TRUE(held->bg);
  EXPECT_EQ(held->p, holder);
  // Nobody holds Pinball's chats: an autonomous turn there goes untexted.
  StartChat("auto-free", pinball);
  svc->AutonomousStarted(pinball, "s1", "auto-free");
  EXPECT_FALSE(IsFollowed("auto-free"));

  svc->UpdateSettings([](textchat::Settings& s) { s.LastTexted = 100; });
  internals(*svc).autoAway(internals(*svc).peerFor("telegram:u1"));
  auto away = Followed("auto-free");
  ASSERT_TRUE(away);
  EXPECT_TRUE(away->away);

  svc->AppChatStarted(root + "/Plain");
  EXPECT_FALSE(internals(*svc).awayOn());
  EXPECT_TRUE(away->dropped.Raised()) << "away mode's turns end";
  EXPECT_FALSE(IsFollowed("auto-free"));
  EXPECT_TRUE(IsFollowed("auto-held")) << "a held chat's turn goes on";
  EXPECT_EQ(TextTo("u1"), "You're using the Quenlor app, so your chats reply there until you text me again.");

  ASSERT_TRUE(deps.Sessions->WriteInput("auto-free", "never texted"));
  ASSERT_TRUE(deps.Sessions->WriteInput("auto-held", "castled"));
  EXPECT_EQ(TextTo("u2"), "earlier work. castled");
  for (const auto& t : tg->Sent()) EXPECT_EQ(t.text.find("never texted"), std::string::npos) << t.text;
}

// A new chat stays its sender's own copy until the sender texts again, also
// after its first turn has written it into the history: another chat's
// autonomous turn in the same folder must not be texted as the new chat's.
TEST_F(LiveChatsTest, ANewChatListedSinceItStartedTakesNoOtherChatsTurn) {
  Make();
  auto p = internals(*svc).peerFor("telegram:u2");
  internals(*svc).newChat(p, "Pinball", "");
  std::string id;
  {
    std::lock_guard lock(internals(*svc).mu);
    ASSERT_TRUE(p->fresh);
    id = p->fresh->ID;
  }
  Project("Pinball", {{"c-score", Entry("score", 200, {"s1"}, pinball)},
                      {"c-old", Entry("older", 100, {"s1"}, pinball)},
                      {id, Entry("new", 300, {"s-new"}, pinball)}});

  StartChat("auto-score", pinball);
  svc->AutonomousStarted(pinball, "s1", "auto-score");
  EXPECT_FALSE(IsFollowed("auto-score")) << "another chat's turn is not the held new chat's";
  StartChat("auto-new", pinball);
  svc->AutonomousStarted(pinball, "s-new", "auto-new");
  auto t = Followed("auto-new");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->p, p);
  EXPECT_EQ(t->chat.ID, id);
  EXPECT_EQ(t->chat.Resume, "s-new") << "the listed chat, not the fresh copy";
}

TEST_F(LiveChatsTest, TheAppTakesAHeldChatBackWithOneNoticeBetweenTexts) {
  Make();
  auto p = internals(*svc).peerFor("telegram:u1");
  Chat score;
  ASSERT_TRUE(internals(*svc).chatInDir(pinball, &score));
  internals(*svc).hold(p, score);
  internals(*svc).hold(internals(*svc).peerFor("telegram:u3"), Chat{.ID = "c-chess", .Project = chess});
  svc->UpdateSettings([](textchat::Settings& s) { s.LastTexted = 100; });

  const std::string notice =
      "You're using “score” in the Quenlor app now, so its replies stay there. Text me to bring it back here.";
  svc->AppChatStarted(pinball);
  auto cur = svc->GetSettings().Current;
  EXPECT_FALSE(cur["telegram:u1"].Held);
  EXPECT_EQ(cur["telegram:u1"].ChatID, "c-score") << "a released chat stays the current one";
  EXPECT_TRUE(cur["telegram:u3"].Held) << "another folder's hold stays";
  EXPECT_GE(svc->GetSettings().AppNoticeAt, 100);
  EXPECT_EQ(tg->Transcript(), "u1: " + notice);

  // Held again by a text to it, but no new text since the notice: nothing more.
  internals(*svc).hold(p, score);
  svc->AppChatStarted(pinball);
  EXPECT_FALSE(svc->GetSettings().Current["telegram:u1"].Held);
  EXPECT_EQ(tg->Sent().size(), 1u);

  // After the next text the user is told again.
  internals(*svc).hold(p, score);
  svc->UpdateSettings([](textchat::Settings& s) { s.LastTexted = s.AppNoticeAt + 1; });
  svc->AppChatStarted(pinball + "/");
  EXPECT_EQ(tg->Sent().size(), 2u) << tg->Transcript();
}

TEST_F(TextChatTest, HeldChatsOfAFolderAreToldApartByTheirResumeId) {
  json a = Entry("first", 300, {"s0", "r-a"}, root + "/Pinball");
  json b = Entry("second", 200, {"r-b"}, root + "/Pinball");
  json elsewhere = Entry("elsewhere", 100, {"r-c"}, root + "/Pinball/.quenlor/worktrees/w1");
  const std::string pinball = Project("Pinball", {{"a", a}, {"b", b}, {"w", elsewhere}});
  Make();
  auto hold = [&](const std::string& key, const std::string& id, const std::string& project) {
    internals(*svc).hold(internals(*svc).peerFor(key), Chat{.ID = id, .Project = project});
  };
  hold("telegram:A", "a", pinball);
  hold("telegram:B", "b", pinball);
  hold("telegram:W", "w", pinball);
  hold("telegram:X", "a", root + "/Other");  // same id, another project
  hold("telegram:N", "b", pinball);
  svc->UpdateSettings([](textchat::Settings& s) { s.Current["telegram:N"].Held = false; });
  // A chat made by "new chat" that the history doesn't list yet.
  auto f = internals(*svc).peerFor("telegram:F");
  internals(*svc).newChat(f, "Pinball", "");
  std::string freshID;
  {
    std::lock_guard lock(internals(*svc).mu);
    ASSERT_TRUE(f->fresh);
    freshID = f->fresh->ID;
  }

  auto keys = [](const std::map<std::string, Chat>& m) {
    std::vector<std::string> out;
    for (const auto& [k, c] : m) out.push_back(k + "=" + c.ID);
    return out;
  };
  struct Case {
    std::string folder, resume;
    std::vector<std::string> want;
  } cases[] = {
      {pinball, "", {"telegram:A=a", "telegram:B=b", "telegram:F=" + freshID}},
      {pinball + "/", "r-b", {"telegram:B=b", "telegram:F=" + freshID}},
      {root + "/./Pinball", "r-a", {"telegram:A=a", "telegram:F=" + freshID}},
      {pinball + "/.quenlor/worktrees/w1", "r-zzz", {"telegram:W=w"}},  // alone in its folder: any resume id
      {root + "/Chess", "", {}},
      {"", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder + " " + c.resume);
    EXPECT_EQ(keys(internals(*svc).heldChats(c.folder, c.resume)), c.want);
  }
}

TEST_F(TextChatTest, TheChatOfAFolderIsTheNewestWorkingThere) {
  // The newest chat has no folder: it works nowhere, not in its project.
  const std::string p = Project("Pinball", {{"nowhere", Entry("nowhere", 400)},
                                            {"new", Entry("new", 300, {"s"}, root + "/Pinball")},
                                            {"old", Entry("old", 100, {"s"}, root + "/Pinball")},
                                            {"wt", Entry("wt", 200, {"s"}, root + "/Pinball/.quenlor/worktrees/x/")}});
  Make();
  struct Case {
    std::string folder, want;
  } cases[] = {
      {p, "new"},
      {root + "//Pinball/", "new"},
      {root + "/Pinball/sub/..", "new"},
      {p + "/.quenlor/worktrees/x", "wt"},
      {p + "/.quenlor/worktrees", ""},
      {root, ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    Chat got;
    EXPECT_EQ(internals(*svc).chatInDir(c.folder, &got), !c.want.empty());
    EXPECT_EQ(got.ID, c.want);
  }
}

TEST_F(TextChatTest, AwayCommandsAndTheirAnswers) {
  struct Case {
    std::string cmd;
    bool away;
  } cases[] = {
      {"texting only", true}, {"texting only on", true}, {"texting only mode", true},
      {"turn on texting only", true}, {"away", true}, {"away mode", true}, {"away mode on", true},
      {"im away", true}, {"text only", true}, {"text only mode", true}, {"texting only off", true},
      {"turn off texting only", true}, {"away off", true}, {"away mode off", true}, {"im back", true},
      {"text only off", true}, {"away now", false}, {"im", false}, {"", false}, {"Away", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isAwayCmd(c.cmd), c.away) << c.cmd;
  Make();
  EXPECT_EQ(internals(*svc).awayInfo(internals(*svc).peerFor("telegram:u1#4")),
            "Texting only is always on here: every chat replies in its own topic. Using a chat in the Quenlor app "
            "pauses it until you text again.");
  EXPECT_EQ(internals(*svc).awayInfo(internals(*svc).peerFor("messenger:m1")),
            "Texting only is on Telegram, where each chat gets its own topic: text me there and your chats reply "
            "there.");
}

}  // namespace
}  // namespace quenlor::textchat
