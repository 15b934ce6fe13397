// The follow table: one turn per session, the finished sessions it keeps,
// and the claims of followers being set up.
#include "agent/internal/textchat/following.h"

#include <gtest/gtest.h>

#include "agent/internal/textchat/internal.h"

namespace quenlor::textchat {
namespace {

TEST(FollowTable, OneTurnPerSessionAndOnlyThatTurnTakesItOut) {
  followTable ft;
  auto first = std::make_shared<turn>(), second = std::make_shared<turn>();
  EXPECT_TRUE(ft.add("s1", first));
  EXPECT_FALSE(ft.add("s1", second)) << "the first follower stays";
  EXPECT_EQ(ft.find("s1"), first);
  EXPECT_EQ(ft.replace("s1", second), first);
  EXPECT_EQ(ft.replace("s2", first), nullptr);
  ft.remove("s1", first);
  EXPECT_EQ(ft.find("s1"), second) << "a turn that was replaced takes nothing out";
  ft.remove("s1", second);
  EXPECT_FALSE(ft.has("s1"));
  EXPECT_EQ(ft.turns(), std::vector<std::shared_ptr<turn>>{first});
  ft.clear();
  EXPECT_TRUE(ft.empty());
}

TEST(FollowTable, AClaimWaitsForItsReleaseAndNeverTakesAFollowedOrFinishedSession) {
  followTable ft;
  ASSERT_TRUE(ft.add("followed", std::make_shared<turn>()));
  ft.finish("done");
  EXPECT_FALSE(ft.claim("followed"));
  EXPECT_FALSE(ft.claim("done"));
  EXPECT_TRUE(ft.claim("new"));
  EXPECT_FALSE(ft.claim("new")) << "one follower is set up at a time";
  ft.release("new");
  EXPECT_TRUE(ft.claim("new"));
}

TEST(FollowTable, TheFinishedSessionsKeptAreBoundedOldestFirst) {
  followTable ft;
  ft.finish("s0");
  ft.finish("s0");  // noted once
  for (size_t i = 1; i < followTable::kFinishedKept; i++) ft.finish("s" + std::to_string(i));
  EXPECT_TRUE(ft.finished("s0")) << "the record holds exactly kFinishedKept";
  ft.finish("last");
  EXPECT_FALSE(ft.finished("s0"));
  EXPECT_TRUE(ft.finished("s1"));
  EXPECT_TRUE(ft.finished("last"));
}

}  // namespace
}  // namespace quenlor::textchat
