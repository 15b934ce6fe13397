// The wait for program membership: the waiting record and the watcher,
// with the watcher's 20-minute waits let through one at a time.
#include "agent/internal/publish/apple_fixture.h"
#include "pkg/base/file.h"

namespace quenlor::publish::appletest {
namespace {

TEST_F(AppleTest, TheWaitingRecordIsWrittenOncePerAppleID) {
  State& s = m->state();
  struct Step {
    std::string email;
    int64_t advance;
    std::string wantEmail;
    int64_t wantSince;
  } steps[] = {
      {" Dev@Example.com ", 0, "Dev@Example.com", kStart},
      {"dev@example.COM", 60, "Dev@Example.com", kStart},
      {"", 60, "Dev@Example.com", kStart},
      {"other@example.com", 60, "other@example.com", kStart + 180},
  };
  for (const auto& st : steps) {
    waits.Advance(std::chrono::seconds(st.advance));
    markWaiting(s, st.email);
    auto r = m->AppleSetupCheck();
    EXPECT_EQ(r.waiting_email(), st.wantEmail) << st.email;
    EXPECT_EQ(r.waiting_since_unix(), st.wantSince) << st.email;
  }
  Open();  // the record outlives the Manager
  EXPECT_EQ(m->AppleSetupCheck().waiting_email(), "other@example.com");
  clearWaiting(m->state());
  EXPECT_EQ(m->AppleSetupCheck().waiting_email(), "");
  EXPECT_EQ(base::ReadFile(dir.Join("publish-credentials.json")).value_or("?").find("apple_waiting"),
            std::string::npos);
}

class MembershipTest : public AppleTest {
 protected:
  /// Signs in an Apple ID of no team: the no-membership answer.
  void SignInWithoutTeam(const std::string& email = "dev@example.com") {
    store.AddAppleID("dev@example.com", "pw-1", {.noTeamStatus = 401});
    auto r = Password(email, "pw-1");
    ASSERT_TRUE(r.signed_in()) << r.ShortDebugString();
    ASSERT_TRUE(r.no_membership()) << r.ShortDebugString();
  }
  /// Apple approves: the Apple ID gets its team.
  void Approve(std::vector<std::string> roles = {"ADMIN"}) {
    store.AddAppleID("dev@example.com", "pw-1",
                     {.teams = {Store::AppleTeam{.name = "Quill Labs", .roles = std::move(roles)}}});
  }
  /// Waits until the first watcher has ended on its own.
  bool WatcherEnded() {
    auto& ws = m->state().signin.watchers;
    if (ws.empty() || !ws[0].thread.joinable()) return false;
    ws[0].thread.join();
    return m->state().signin.watchingUntil.load() == 0;
  }
  std::vector<std::pair<std::string, std::string>> notices;
  std::mutex noticeMu;
  void Notices() {
    std::lock_guard l(m->state().tfMu);
    m->state().notifyFn = [this](const std::string& t, const std::string& b) {
      std::lock_guard n(noticeMu);
      notices.emplace_back(t, b);
    };
  }
};

TEST_F(MembershipTest, ANoMembershipSignInWaitsAndTheWatcherFinishesTheSetUpWhenApproved) {
  Notices();
  ASSERT_NO_FATAL_FAILURE(SignInWithoutTeam(" dev@example.com "));
  auto check = m->AppleSetupCheck();
  EXPECT_EQ(check.waiting_email(), "dev@example.com");
  EXPECT_EQ(check.waiting_since_unix(), kStart);
  EXPECT_TRUE(check.waiting_watched());
  ASSERT_TRUE(waits.WaitBlocked());

  // A status query while waiting keeps the record and starts no second watcher.
  waits.Advance(std::chrono::seconds(60));
  auto again = Status();
  EXPECT_TRUE(again.no_membership()) << again.ShortDebugString();
  EXPECT_EQ(m->AppleSetupCheck().waiting_since_unix(), kStart);
  EXPECT_EQ(m->state().signin.watchers.size(), 1u);

  waits.Pass();  // still no team: the watcher looks again later
  ASSERT_TRUE(waits.WaitBlocked());
  Approve();
  waits.Pass();
  ASSERT_TRUE(WatcherEnded());
  auto after = m->AppleSetupCheck();
  EXPECT_EQ(after.waiting_email(), "");
  EXPECT_FALSE(after.waiting_watched());
  ASSERT_EQ(store.AppleAPIKeys().size(), 1u) << testing::PrintToString(store.Refusals());
  EXPECT_TRUE(m->state().apple());
  std::lock_guard l(noticeMu);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].first, "Apple approved your developer account");
  EXPECT_EQ(notices[0].second, "Quenlor connected Quill Labs. Open Publish to send your app.");
}

TEST_F(MembershipTest, AnApprovalForANonAdminAsksToFinish) {
  Notices();
  ASSERT_NO_FATAL_FAILURE(SignInWithoutTeam());
  ASSERT_TRUE(waits.WaitBlocked());
  Approve({"DEVELOPER"});
  waits.Pass();
  ASSERT_TRUE(WatcherEnded());
  EXPECT_TRUE(store.AppleAPIKeys().empty());
  std::lock_guard l(noticeMu);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].second, "Open Publish in Quenlor to finish setting up Quill Labs.");
}

TEST_F(MembershipTest, AReplacedSignInStopsTheWatcherAndKeepsTheRecord) {
  ASSERT_NO_FATAL_FAILURE(SignInWithoutTeam());
  ASSERT_TRUE(waits.WaitBlocked());
  // A new password sign-in that awaits a code replaces the Client.
  store.AddAppleID("next@example.com", "pw-2", {.secondFactor = Store::AppleSecondFactor::TrustedDevices});
  ASSERT_TRUE(Password("next@example.com", "pw-2").needs_code());
  waits.Pass();
  ASSERT_TRUE(WatcherEnded());
  auto check = m->AppleSetupCheck();
  EXPECT_EQ(check.waiting_email(), "dev@example.com");
  EXPECT_FALSE(check.waiting_watched());
}

TEST_F(MembershipTest, TheWaitEndsAfterSeventyTwoHours) {
  ASSERT_NO_FATAL_FAILURE(SignInWithoutTeam());
  ASSERT_TRUE(waits.WaitBlocked());
  waits.Advance(std::chrono::seconds(72 * 3600 + 1));
  Approve();
  waits.Pass();
  ASSERT_TRUE(WatcherEnded());
  EXPECT_TRUE(store.AppleAPIKeys().empty());
  EXPECT_EQ(Status().ShortDebugString(), "") << "the sign-in expired with the wait";
  auto check = m->AppleSetupCheck();
  EXPECT_EQ(check.waiting_email(), "dev@example.com");
  EXPECT_FALSE(check.waiting_watched());
}

TEST_F(MembershipTest, TheManagerGoingEndsAWaitingWatcher) {
  ASSERT_NO_FATAL_FAILURE(SignInWithoutTeam());
  ASSERT_TRUE(waits.WaitBlocked());
  m.reset();  // joins the watcher: its wait ends with the Manager's stop
  SUCCEED();
}

}  // namespace
}  // namespace quenlor::publish::appletest
