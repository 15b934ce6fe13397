// The chat catalogue over real project folders and history files, the
// project list, finding a project by a texted name, and new chats.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "agent/internal/textchat/fixture_test.h"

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
  EXPECT_EQ(cs[2].Cwd, games) << "a chat without a folder of its own works in its project";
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

TEST_F(TextChatTest, TheProjectListPutsProjectsWithChatsFirst) {
  Project("Zeta", {{"z", Entry("z", 50)}});
  Project("Alpha");
  Project("Mid", {{"m", Entry("m", 90)}, {"m2", Entry("m2", 10)}});
  std::filesystem::create_directories(root + "/.git");
  std::filesystem::create_directories(root + "/Beta");
  writeFile(root + "/notes.txt", "not a folder");
  auto s = Make();

  const auto cat = listChats({root});
  EXPECT_EQ(s->projects(cat), (std::vector<std::string>{root + "/Mid", root + "/Zeta", root + "/Alpha",
                                                          root + "/Beta"}));
  // The root is a project only through its own chats.
  writeFile(root + "/.quenlor/chats/history.json", json{{"chats", {{"r", Entry("r", 70)}}}}.dump());
  EXPECT_EQ(s->projects(listChats({root})),
            (std::vector<std::string>{root + "/Mid", root, root + "/Zeta", root + "/Alpha", root + "/Beta"}));

  deps.Roots = nullptr;
  EXPECT_TRUE(Make()->projects({}).empty());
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

}  // namespace
}  // namespace quenlor::textchat
