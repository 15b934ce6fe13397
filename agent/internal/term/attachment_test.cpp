#include "agent/internal/term/attachment.h"

#include <gtest/gtest.h>

#include <chrono>

#include "agent/internal/term/testchan_test.h"
#include "testsupport/tempdir.h"

namespace quenlor::term {
namespace {

// What is handed to a screen while the pump writes a claimed piece itself
// follows the piece, and a finish asked for meanwhile still closes the
// screen once all of it went: the sender, which waited out the claim, picks
// the work up when the claimed write ends.
TEST(Attachment, WorkHandedOverDuringAClaimedWriteFollowsIt) {
  struct Case {
    const char* name;
    std::vector<std::string> sent_meanwhile;
    bool finish_meanwhile;
    std::string want;
  };
  const Case cases[] = {
      {"pieces queued meanwhile", {"b", "cd"}, false, "0abcd"},
      {"a finish meanwhile", {}, true, "0a"},
      {"pieces, then a finish", {"b"}, true, "0ab"},
  };
  // The fault this guards against, a sender left asleep, shows when the
  // sender was already waiting as the claim began: each round hands the work
  // over at that moment.
  constexpr int kRounds = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < kRounds; ++round) {
      Tasks tasks;
      auto ch = std::make_shared<TestChannel>();
      auto a = Attachment::Make(ch, "computer", 80, 24, tasks);
      // The sender has written a piece and goes back to wait for the next.
      ASSERT_TRUE(a->Send("0"));
      ASSERT_TRUE(ch->WaitFor("0"));
      ASSERT_TRUE(testsupport::WaitUntil([&] { return a->SenderWaits(); }, std::chrono::seconds(30)));
      ASSERT_TRUE(a->Claim(1));
      for (const auto& p : c.sent_meanwhile) ASSERT_TRUE(a->Send(p));
      if (c.finish_meanwhile) a->Finish();
      a->WriteClaimed("a");
      ASSERT_TRUE(ch->WaitFor(c.want)) << "round " << round << ", got " << ch->Got();
      if (c.finish_meanwhile) {
        ASSERT_TRUE(ch->WaitClosed()) << "round " << round;
      }
      EXPECT_EQ(ch->Got(), c.want);
      a->Close();
      tasks.Wait();
    }
  }
}

}  // namespace
}  // namespace quenlor::term
