#include "agent/internal/chats/turnlog.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "testsupport/tempdir.h"

namespace quenlor::chats {
namespace {

using testsupport::TempDir;

autonomousPendingTurn Turn(const std::string& session, const std::string& resume) {
  autonomousPendingTurn t;
  t.Session = session;
  t.Resume = resume;
  return t;
}

TEST(AutonomousSettings, FileShapes) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file
    autonomousState want;
  } cases[] = {
      {"missing", nullptr, {}},
      {"both", R"({"disabled":true,"autoApprove":true})", {true, true}},
      {"garbage", "not json", {}},
      {"array", "[1,2]", {}},
      {"string flag", R"({"disabled":"yes","autoApprove":true})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.text) dir.Write("autonomous.json", c.text);
    autonomousState got = readAutonomousState(dir.path());
    EXPECT_EQ(got.disabled, c.want.disabled);
    EXPECT_EQ(got.autoApprove, c.want.autoApprove);
  }
}

TEST(AutonomousSettings, AutoApproveKeepsDisabledAndRefusesAFileOfAnotherShape) {
  TempDir dir;
  dir.Write("autonomous.json", R"({"disabled":true})");
  ASSERT_TRUE(setAutonomousAutoApprove(dir.path(), true));
  EXPECT_EQ(*base::ReadFile(dir.Join("autonomous.json")), R"({"disabled":true,"autoApprove":true})");
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join("autonomous.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A hand edit gone wrong is left for the user to mend.
  dir.Write("autonomous.json", R"({"disabled":"yes"})");
  auto refused = setAutonomousAutoApprove(dir.path(), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "autonomous.json is not a settings object");
  EXPECT_EQ(*base::ReadFile(dir.Join("autonomous.json")), R"({"disabled":"yes"})");
}

TEST(AutonomousLog, CapKeepsNewestAndNumbersKeepRising) {
  TempDir dir;
  for (int i = 1; i <= 65; ++i) recordAutonomousTurn(dir.path(), Turn("auto-" + std::to_string(i), "r"));
  auto all = listAutonomousPendingAfter(dir.path(), "", 0);
  ASSERT_EQ(all.turns.size(), autonomousPendingCap);
  EXPECT_EQ(all.turns.front().Session, "auto-2");
  EXPECT_EQ(all.turns.back().Seq, 65u);
  EXPECT_EQ(all.epoch.size(), 16u);
  // The same epoch asks only for what is new; another one gets everything.
  EXPECT_EQ(listAutonomousPendingAfter(dir.path(), all.epoch, 64).turns.size(), 1u);
  EXPECT_EQ(listAutonomousPendingAfter(dir.path(), "other", 64).turns.size(), 64u);
  // Without a resume or automation id nothing is logged.
  recordAutonomousTurn(dir.path(), Turn("auto-x", ""));
  EXPECT_EQ(listAutonomousPendingAfter(dir.path(), all.epoch, 65).turns.size(), 0u);
}

TEST(AutonomousLog, ABareArrayGetsAnEpochAndNumbersInFileOrder) {
  TempDir dir;
  dir.Write("autonomous-pending.json", R"([{"sessionId":"a","resume":"r1","seq":7},{"sessionId":"b","resume":"r2"}])");
  auto got = listAutonomousPendingAfter(dir.path(), "old", 5);
  ASSERT_EQ(got.turns.size(), 2u);
  EXPECT_EQ(got.turns[0].Seq, 1u);
  EXPECT_EQ(got.turns[1].Seq, 2u);
  recordAutonomousTurn(dir.path(), Turn("c", "r3"));
  auto disk = base::ParseJSON(*base::ReadFile(dir.Join("autonomous-pending.json")));
  ASSERT_TRUE(disk);
  EXPECT_EQ((*disk)["epoch"], got.epoch);
  EXPECT_EQ((*disk)["next"], 3);
  EXPECT_EQ((*disk)["turns"][2]["seq"], 3);
}

TEST(AutonomousLog, AnUnreadableLogIsKeptAsideNotOverwritten) {
  TempDir dir;
  dir.Write("autonomous-pending.json", "{\"turns\": 12}");
  recordAutonomousTurn(dir.path(), Turn("auto-1", "r"));
  EXPECT_EQ(*base::ReadFile(dir.Join("autonomous-pending.json.unreadable")), "{\"turns\": 12}");
  EXPECT_EQ(listAutonomousPendingAfter(dir.path(), "", 0).turns.size(), 1u);
}

TEST(AutonomousLog, ResumeUpdateSetsEveryTurnOfTheSession) {
  TempDir dir;
  autonomousPendingTurn t;
  t.Session = "auto-a";
  t.AutomationID = "daily";
  recordAutonomousTurn(dir.path(), t);
  setAutonomousTurnResume(dir.path(), "auto-a", "");
  EXPECT_EQ(listAutonomousPendingAfter(dir.path(), "", 0).turns.at(0).Resume, "");
  setAutonomousTurnResume(dir.path(), "auto-a", "res-9");
  EXPECT_EQ(listAutonomousPendingAfter(dir.path(), "", 0).turns.at(0).Resume, "res-9");
}

}  // namespace
}  // namespace quenlor::chats
