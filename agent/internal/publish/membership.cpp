// The wait for Apple's developer program membership: an Apple ID that signs
// in without a team is remembered in the store ("apple_waiting"), and a
// watcher thread of the Manager asks Apple every 20 minutes, for up to 72
// hours, whether the membership came; when it has, it finishes the set-up
// where it can and tells the user.
#include <mutex>
#include <shared_mutex>

#include "agent/internal/publish/internal.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::publish {

namespace {

constexpr auto kCheckLimit = std::chrono::seconds(60);

int64_t unixOf(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

/// One look of the watcher of `mine`: the check's result, or nullopt when
/// the watcher is to stop (its Client replaced, a code pending, the wait
/// over, or the user signed in meanwhile).
struct Look {
  bool stop = false;
  std::optional<v1::PublishAppleSignInResult> result;
};

Look look(State& s, const std::shared_ptr<appleid::Client>& mine, const base::Stop& stop) {
  const auto deadline = std::chrono::steady_clock::now() + kCheckLimit;
  auto turn = SigninTurn::Take(s.signin, deadline, stop);
  if (!turn) return Look{stop.Raised(), std::nullopt};  // busy: looked at again next time
  {
    AppleSignin& a = s.signin;
    std::lock_guard l(a.mu);
    if (a.client != mine || a.challenge || s.now() > a.expires || a.session) return Look{true, std::nullopt};
  }
  return Look{false, finishSignin(s, mine, deadline)};
}

void watch(Manager& m, std::shared_ptr<appleid::Client> mine, int64_t until) {
  State& s = m.state();
  for (;;) {
    if (!s.sleep(s.own, kEnrollPoll)) break;
    Look l = look(s, mine, s.own);
    if (l.stop) break;
    if (!l.result || !l.result->signed_in() || l.result->no_membership()) continue;
    clearWaiting(s);
    membershipActive(m, *l.result);
    break;
  }
  // A newer watcher's value stays.
  s.signin.watchingUntil.compare_exchange_strong(until, 0);
}

}  // namespace

bool State::sleep(const base::Stop& stop, std::chrono::milliseconds d) const {
  if (deps.sleep) return deps.sleep(stop, d);
  return !stop.WaitFor(d);
}

void markWaiting(State& s, const std::string& email) {
  std::string e(base::TruncateUTF8(base::TrimSpace(email), kMaxStoreText));
  std::unique_lock l(s.mu);
  if (s.stored.Waiting && (e.empty() || base::EqualFold(e, s.stored.Waiting->Email))) return;
  s.stored.Waiting = AppleWaiting{std::move(e), s.nowUnix()};
  (void)s.save();  // the record stays in memory when the file can't be written
}

void clearWaiting(State& s) {
  std::unique_lock l(s.mu);
  if (!s.stored.Waiting) return;
  s.stored.Waiting.reset();
  (void)s.save();
}

void fillWaiting(const State& s, v1::PublishAppleSetupCheckResult& r) {
  std::optional<AppleWaiting> w;
  {
    std::shared_lock l(s.mu);
    w = s.stored.Waiting;
  }
  if (!w) return;
  r.set_waiting_email(w->Email);
  r.set_waiting_since_unix(w->Since);
  r.set_waiting_watched(s.nowUnix() < s.signin.watchingUntil.load());
}

void watchMembership(Manager& m) {
  State& s = m.state();
  AppleSignin& a = s.signin;
  std::lock_guard l(a.mu);
  if (!a.client || a.watched == a.client || s.own.Raised()) return;
  a.watched = a.client;
  const int64_t until = unixOf(a.expires);
  a.watchingUntil.store(until);
  // Threads of watchers that have ended are joined here; the others when
  // the Manager goes.
  std::erase_if(a.watchers, [](AppleSignin::Watcher& w) {
    if (!w.done->load()) return false;
    if (w.thread.joinable()) w.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  a.watchers.push_back(AppleSignin::Watcher{std::thread([&m, mine = a.client, until, done] {
                                              watch(m, mine, until);
                                              done->store(true);
                                            }),
                                            done});
}

void membershipActive(Manager& m, const v1::PublishAppleSignInResult& r) {
  State& s = m.state();
  const std::string team = r.team_name().empty() ? "your team" : r.team_name();
  std::string body = "Open Publish in Quenlor to finish setting up " + team + ".";
  if (!s.apple() && r.admin()) {
    v1::PublishAppleSetupResult set = m.AppleSetup({});
    if (set.error().empty() && !set.needs_admin()) body = "Quenlor connected " + team + ". Open Publish to send your app.";
  }
  s.notify("Apple approved your developer account", body);
}

void stopAppleWatchers(State& s) {
  s.own.Raise();
  std::vector<AppleSignin::Watcher> watchers;
  {
    std::lock_guard l(s.signin.mu);
    watchers.swap(s.signin.watchers);
  }
  for (AppleSignin::Watcher& w : watchers) {
    if (w.thread.joinable()) w.thread.join();
  }
}

}  // namespace quenlor::publish
