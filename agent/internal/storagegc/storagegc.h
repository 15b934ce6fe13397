// Package storagegc: the agent's long-running guard of disk space. The
// collector (GC) sweeps idle chat workspaces, helper copies and leftovers,
// builds and applies clean-up suggestions, warns when the home volume fills
// up, remembers which local models were loaded lately, relieves disk
// pressure step by step, and on a managed cloud computer keeps a space
// reserve that is released when the disk is completely full.
//
// The collector decides when things run; the workspaces service does the
// work on chat workspaces, helper copies and project folders, and the
// clean-up engine (tool caches, leftovers, local models) is reached through
// the optional functions of Engine. Its small state lives in storage-gc.json.
//
// Thread-safety: every public operation may be called from any thread. mu
// guards the state and the suggestion cache and is never held across a
// workspaces or engine call; sweepMu lets one sweep or relief run at a time
// (lock order: sweepMu before mu).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/internal/sysinfo/sysinfo.h"
#include "agent/internal/telemetry/event.h"
#include "agent/internal/workspaces/workspaces.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"

namespace quenlor::storagegc {

inline constexpr uint64_t kMiB = 1024ull * 1024;
inline constexpr uint64_t kGiB = 1024ull * kMiB;

/// The warning percentage used while none is stored, and the bounds of a stored one.
inline constexpr int kDefaultWarnPercent = 85;
inline constexpr int kMinWarnPercent = 50;
inline constexpr int kMaxWarnPercent = 95;
/// The smallest helper copy that is suggested.
inline constexpr uint64_t kHelperMinBytes = 50 * kMiB;
/// The cap of the npm cache on a managed computer.
inline constexpr uint64_t kNpmCacheCap = 2 * kGiB;
/// The space reserve's size, and the free-space marks of the disk-full pause.
inline constexpr uint64_t kReserveBytes = 200 * kMiB;
inline constexpr uint64_t kFullBelow = 64 * kMiB;
inline constexpr uint64_t kRoomAgain = 512 * kMiB;
/// What MakeRoom aims for when asked for no particular amount.
inline constexpr uint64_t kDefaultNeed = 1536 * kMiB;

/// The cache kinds cleaned when a relief needs room, in the order of cleaning.
extern const std::vector<std::string> downloadCaches;
extern const std::vector<std::string> buildCaches;

/// One thing a sweep or relief did.
struct Action {
  std::string what;  ///< a sentence for the user
  uint64_t freed = 0;
  std::string error;  ///< left out of JSON when empty
  bool operator==(const Action&) const = default;
};

/// The outcome of a sweep or a relief, stored and sent to clients as is.
struct SweepReport {
  int64_t at = 0;  ///< Unix ms when the run started
  bool manual = false;
  std::string reason;  ///< "low-space" or "make-room" for reliefs, empty for sweeps
  bool met = false;    ///< reliefs only: the free-space goal was reached
  uint64_t freeAfter = 0;
  uint64_t freed = 0;
  std::vector<Action> actions;
};

/// One clean-up the user or an assistant may pick.
struct Suggestion {
  std::string id;
  std::string group;
  std::string label;
  std::string detail;
  uint64_t bytes = 0;
  int64_t lastUsed = 0;
  std::string inUse;  ///< what is using it; empty when it may go
  bool partial = false;
  bool optional = false;
};

/// The outcome of applying one suggestion.
struct Result {
  std::string id;
  uint64_t freed = 0;
  std::string error;
};

/// One result of the engine cleaning a cache kind.
struct CleanResult {
  uint64_t freed = 0;
  std::string skipped;  ///< why nothing was done
  std::string error;
};

nlohmann::ordered_json ToJSON(const Action& a);
nlohmann::ordered_json ToJSON(const SweepReport& r);
nlohmann::ordered_json ToJSON(const Suggestion& s);
nlohmann::ordered_json ToJSON(const std::vector<Suggestion>& s);
nlohmann::ordered_json ToJSON(const Result& r);
nlohmann::ordered_json ToJSON(const std::vector<Result>& r);
/// A report from its JSON; nullopt when it is not an object.
std::optional<SweepReport> ReportFromJSON(const nlohmann::json& j);

/// When a local model was last seen loaded (Unix ms), 0 when never.
using ModelUsedFunc = std::function<int64_t(const std::string& name)>;

/// The clean-up engine of tool caches, leftovers and local models. Every
/// function may be absent; the step that needs it then does nothing. Each
/// call stands for a fresh clean-up environment whose model-use test is the
/// given function.
struct Engine {
  /// Leftover files under the files root (empty without one).
  std::function<std::vector<Action>(const base::Stop& ctx, const std::string& root, const ModelUsedFunc& used)>
      SweepLeftovers;
  /// The engine's own suggestions.
  std::function<std::vector<Suggestion>(const base::Stop& ctx, const ModelUsedFunc& used)> Suggest;
  /// Applies one of the engine's suggestions; the bytes freed.
  std::function<base::Result<uint64_t>(const base::Stop& ctx, const std::string& id, const ModelUsedFunc& used)>
      Apply;
  /// Cleans one cache kind.
  std::function<std::vector<CleanResult>(const base::Stop& ctx, const std::string& kind, const ModelUsedFunc& used)>
      CleanKind;
  /// The label of a cache kind that exists and applies to this system; nullopt otherwise.
  std::function<std::optional<std::string>(const std::string& kind)> KindLabel;
  /// The names of the models the local model server has loaded.
  std::function<base::Result<std::vector<std::string>>(const base::Stop& ctx)> LoadedModels;
  /// The names of the running processes.
  std::function<std::set<std::string>()> Running;
};

/// The error of an id that only the engine could apply, while there is none.
inline constexpr std::string_view kNoEngine = "clean-up of tool caches isn't available on this computer";
/// The error of a workspace suggestion without a workspaces service.
inline constexpr std::string_view kNoProjects = "projects aren't available on this computer";

/// The periods of the timer loop.
struct Timers {
  std::chrono::milliseconds lowFirst = std::chrono::minutes(12);
  std::chrono::milliseconds lowEvery = std::chrono::minutes(30);
  std::chrono::milliseconds sweepFirst = std::chrono::minutes(10);
  std::chrono::milliseconds sweepEvery = std::chrono::hours(6);
  std::chrono::milliseconds sweepIdle = std::chrono::minutes(15);
  std::chrono::milliseconds modelEvery = std::chrono::minutes(4);
  /// 0: every 2 minutes on a managed computer, else every 10 minutes.
  std::chrono::milliseconds pressureEvery{0};
  std::chrono::milliseconds reserveEvery = std::chrono::seconds(15);
};

/// The free bytes a relief aims to keep on a volume of this size.
uint64_t pressureFloor(uint64_t total, bool managed);

/// Allocates size bytes of disk blocks for path (zero bytes written where
/// the file system offers no allocation) through "<path>.tmp" (0600),
/// flushed to the disk, then renamed over path.
base::Status writeReserve(const std::string& path, uint64_t size);

/// The bytes of the regular files below the folder; unreadable entries are
/// skipped and the walk stops when ctx is raised.
uint64_t dirBytes(const base::Stop& ctx, const std::string& folder);

/// The collector's stored state (storage-gc.json).
struct State {
  std::map<std::string, int64_t> models;
  std::optional<SweepReport> lastSweep;
  int64_t lastNotify = 0;
  std::optional<SweepReport> lastRelieve;
  int64_t warnPercent = 0;
  bool full = false;
};
/// The file's text: two-space indented JSON in the file's key order.
std::string EncodeState(const State& st);
/// The state of a file's text; an empty state when it is not a JSON object.
/// Members of the wrong type are left out.
State DecodeState(std::string_view text);

/// What the storage collector is given: its collaborators, settings and
/// hooks, every one optional. The daemon hands them to the constructor.
struct Deps {
  Engine Env;  ///< the clean-up engine; every part optional
  std::shared_ptr<workspaces::Service> Workspaces;  ///< may be absent
  std::string StatePath;                           ///< empty: the state is kept in memory only
  /// Sends a user notification (title, body, link); absent: none is sent.
  std::function<void(const std::string& title, const std::string& body, const std::string& link)> Notify;
  std::string DeviceID;
  std::optional<base::Logger> Log;  ///< the default logger when absent
  std::function<std::chrono::system_clock::time_point()> Now;  ///< the system clock when absent
  std::function<base::Result<sysinfo::Disk>()> Disk;           ///< sysinfo::HomeDisk when absent
  bool Managed = false;
  /// One pass of dependency-folder sharing; the bytes it freed.
  std::function<uint64_t(const base::Stop& ctx)> Share;
  std::string NpmCache;
  std::string ReservePath;  ///< empty: no reserve
  std::function<void(bool full)> OnFull;
  /// Moves a folder to the trash (its name there); the trash without an
  /// index of other disks' items when absent.
  workspaces::Service::MoveFunc Trash;
  /// Reports a telemetry event; telemetry::Track when absent.
  std::function<void(std::string_view name, telemetry::Props props)> Track;
  Timers Periods;
};

/// The storage collector. Create it with make_shared from its Deps, which
/// are its own from then on (nobody changes a collaborator or hook once it
/// is made), then use it from any number of threads.
class GC : private Deps {
 public:
  explicit GC(Deps deps) : Deps(std::move(deps)) {}
  GC(const GC&) = delete;
  GC& operator=(const GC&) = delete;

  /// What the collector was made with, to read.
  const Deps& deps() const { return *this; }

  // ---- The collector --------------------------------------------------

  /// The timer loop; returns soon after ctx is raised.
  void Run(const base::Stop& ctx);
  /// One sweep; nullopt without doing anything when not manual and
  /// automatic clean-up is off.
  std::optional<SweepReport> Sweep(const base::Stop& ctx, bool manual);
  std::optional<SweepReport> LastSweep();
  /// The suggestions, largest first; the cached list when under 10 minutes old and not fresh.
  std::vector<Suggestion> Suggestions(const base::Stop& ctx, bool fresh);
  /// Applies suggestions by id: one result per id, in order.
  std::vector<Result> Apply(const base::Stop& ctx, const std::vector<std::string>& ids);
  int WarnPercent();
  /// Stores the percentage clamped to 50..95; the value stored.
  int SetWarnPercent(int64_t percent);
  bool Low(uint64_t total, uint64_t free);
  void MarkModels(const std::vector<std::string>& names);
  int64_t modelUsed(const std::string& name);
  void SetActive(std::function<bool()> test);
  bool IsActive() const;
  /// The workspaces service's automatic clean-up switch; true without one.
  bool AutoEnabled();

  // ---- Pressure relief and the reserve ----------------------------------

  /// One relief run aiming at need more bytes; nullopt when there was nothing to do.
  std::optional<SweepReport> Relieve(const base::Stop& ctx, uint64_t need, const std::string& reason);
  /// Room before a big job: need 0 asks for 1.5 GiB.
  std::optional<SweepReport> MakeRoom(const base::Stop& ctx, uint64_t need);
  bool Full();
  /// Re-applies a disk-full pause that was in force when the agent stopped.
  void ApplyFull();

  // ---- The loop's jobs (exposed for the tests) ----------------------------

  void checkLow(const base::Stop& ctx);
  void notifyLow(const base::Stop& ctx, uint64_t free);
  void checkPressure(const base::Stop& ctx);
  /// True only when it has just switched to full.
  bool checkReserve();
  void capNpmCache(const base::Stop& ctx);
  void pollModels(const base::Stop& ctx);
  std::chrono::milliseconds pressureEvery() const;

 private:
  using Adder = std::function<void(Action)>;
  struct DiskNow {
    uint64_t total = 0, free = 0;
    bool ok = false;
  };
  DiskNow disk();
  int64_t nowMs() const;
  base::Logger log() const;
  ModelUsedFunc usedFunc();
  State& load();  ///< call with mu held
  void save();    ///< call with mu held
  void setFull(bool on);
  void dropCache();
  void track(const SweepReport& r, bool met);
  std::vector<Suggestion> extraSuggestions(const base::Stop& ctx, const std::string& busy);
  void cleanKinds(const base::Stop& ctx, const std::vector<std::string>& kinds, const std::function<bool()>& enough,
                  const Adder& add);
  Result applyOne(const base::Stop& ctx, const std::string& id);

  std::mutex mu;
  std::unique_ptr<State> state_;
  std::optional<std::vector<Suggestion>> cache_;
  int64_t cacheAt_ = 0;  ///< Unix ms
  std::mutex sweepMu;
  std::atomic<std::shared_ptr<const std::function<bool()>>> active_;
};

}  // namespace quenlor::storagegc
