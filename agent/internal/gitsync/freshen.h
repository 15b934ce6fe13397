// Keeping a project's base branch fresh from the user's other computers:
// the records of one freshen run, the pull refs that branch pulls and
// online fetches leave behind, and the settings of the timings involved.
//
// A freshen asks up to four of the user's online computers for newer
// commits of the base branch (a branch pull each), falls back to the
// project's online repository, and moves the base only by a fast-forward.
// Callers for one project share one run; a caller whose wait runs out
// before the run's fast-forward began marks the run late, and a late run
// never moves the base (its commits stay in the pull refs for the next
// chat).
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quenlor::gitsync {

/// The prefix of every pull ref: "refs/quenlor-pull/" + source + "/" + branch.
inline constexpr std::string_view kPullRefPrefix = "refs/quenlor-pull/";
/// The form of a source that a freshen's online fallback found.
inline constexpr std::string_view kRemoteSourcePrefix = "remote:";

/// Outcome words of a freshen that are not the fast-forward's own.
inline constexpr std::string_view kFreshenDetached = "skipped: base is not on a branch";
inline constexpr std::string_view kFreshenLowDisk = "skipped: low disk";
inline constexpr std::string_view kFreshenUpToDate = "up-to-date";
inline constexpr std::string_view kFreshenDeferred = "deferred";
inline constexpr std::string_view kFreshenDiverged = "diverged";

/// How long a caller waits for a freshen before a chat branches from the base
/// when "QUENLOR_FRESHEN_WAIT" does not say (or says something unreadable or
/// negative).
inline constexpr std::chrono::seconds kDefaultFreshenWait{3};
/// The wait that "QUENLOR_FRESHEN_WAIT" gives: a duration such as "3s" or
/// "500ms"; empty, unreadable or negative gives kDefaultFreshenWait.
std::chrono::nanoseconds FreshenWait(std::string_view setting);
/// The waits of the automation worktree set-up and of the catch-up pass.
inline constexpr std::chrono::seconds kAutomationFreshenWait{8};
inline constexpr std::chrono::seconds kCatchUpFreshenWait{40};

/// The limits of one run: all pulls and the computer list together, each
/// pull, the online fetch; and the number of computers asked at most.
inline constexpr std::chrono::seconds kFreshenRunLimit{30};
inline constexpr std::chrono::seconds kFreshenPullLimit{15};
inline constexpr std::chrono::seconds kFreshenOnlineLimit{15};
inline constexpr int kFreshenMaxComputers = 4;
/// The limit of the push of the base to the online repository.
inline constexpr std::chrono::seconds kPushOnlineLimit{60};

/// The limits of save hints: all together, each, and the prefetch they start.
inline constexpr std::chrono::seconds kHintAllLimit{25};
inline constexpr std::chrono::seconds kHintEachLimit{20};
inline constexpr std::chrono::seconds kPrefetchLimit{90};

/// A pull's answers: the wait for each when the caller gave no deadline, the
/// server's wait for the requester's bundle channel and for "ready".
inline constexpr std::chrono::seconds kPullAnswerWait{30};
inline constexpr std::chrono::seconds kPullReadyWait{30};
/// Free space a pull needs beside twice the bundle's size.
inline constexpr uint64_t kPullSpareBytes = 1ull << 30;

/// Timings that tests shorten: how long an ended run is reused, and the
/// pause of the catch-up pass before it starts.
extern std::chrono::milliseconds freshenReuseFor;  // 60 s
extern std::chrono::milliseconds catchUpDelay;     // 5 s
/// Multiplies the time limits of the freshens' pulls, the hints and the
/// prefetches (1); tests on a loaded machine widen them.
extern int syncLimitScale;
/// A limit as syncLimitScale widens it.
inline std::chrono::seconds scaledLimit(std::chrono::seconds limit) { return limit * (syncLimitScale < 1 ? 1 : syncLimitScale); }

/// The result of one freshen run; kept in memory only.
struct FreshenResult {
  /// When the run ended; zero while running and for a deferred run.
  std::chrono::steady_clock::time_point At{};
  std::string Branch;
  /// Where the newer commits came from: a computer's device id (with "_"
  /// for "/"), or "remote:" + the online remote's name.
  std::string Source;
  std::string Outcome;
  /// Commits the base moved forward in this run.
  int Ahead = 0;
  /// One line per computer or remote whose pull failed, and one when the
  /// computer list failed.
  std::vector<std::string> Notes;
};

/// One freshen of one project, shared by every caller that waits on it.
class freshenRun {
 public:
  /// Stores the result and wakes every waiter; once.
  void finish(FreshenResult res);
  /// Waits until the run ended or the time passed; true when it ended.
  bool waitDone(std::chrono::nanoseconds d);
  void waitDone();
  bool ended();
  /// The result; meaningful once ended.
  FreshenResult result();

  /// The run may move the base: false when a waiter already gave up on it;
  /// otherwise marks the fast-forward started.
  bool mayFastForward();
  void ffFinished();
  /// A waiter's wait ran out: true when the fast-forward has already begun
  /// (the waiter then waits for the end); otherwise marks the run late.
  bool giveUp();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  FreshenResult res_;
  bool late_ = false;
  bool ffStarted_ = false;
};

/// Every project's latest run, by project path. Entries are replaced, never
/// removed.
struct freshenState {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<freshenRun>, std::less<>> runs;
};

/// The pull ref of a branch fetched from another computer: the device id
/// with every "/" turned into "_".
std::string peerPullRef(std::string_view device_id, std::string_view branch);
/// The source part of a pull ref: the prefix and the "/" + branch suffix
/// removed, each only when present.
std::string pullRefSource(std::string_view ref, std::string_view branch);

}  // namespace quenlor::gitsync
