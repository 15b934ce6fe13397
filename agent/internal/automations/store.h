// The automations store: automations.json with its in-memory copy, the run
// history (JSON lines, one rotated generation, read from the end), the list
// of unsorted inbound items, and the two file primitives every state file of
// the package goes through (the atomic write and the retry on a file that
// another program holds for a moment). It knows nothing of the engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/internal/automations/clock.h"
#include "agent/internal/automations/records.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"

namespace quenlor::automations {

inline constexpr std::string_view automationsFileName = "automations.json";
inline constexpr std::string_view runsFileName = "automations-runs.jsonl";
inline constexpr std::string_view unsortedFileName = "automations-unsorted.jsonl";
/// The longest unsorted line that is read; a longer one is skipped alone.
inline constexpr size_t unsortedLineMax = 4u << 20;

/// The question put to the run history.
struct RunQuery {
  std::string AutomationID;  ///< only this automation's runs; empty: all
  int64_t Before = 0;        ///< only runs with At earlier than this (ms); 0 or less: no bound
  int64_t Limit = 0;         ///< at most this many; below 1 means 50
  std::function<bool(const Run&)> Match;  ///< only runs for which it holds; empty: all
};

/// What TakeUnsorted found; Err is the error of rewriting the list, which
/// may come with the item.
struct TakenUnsorted {
  std::optional<UnsortedItem> Item;
  base::Status Err;
};

/// Runs op; while it fails with anything but a missing file, runs it again
/// up to 20 more times, sleeping 50 ms before each. Returns the last result.
/// sleep replaces the wait (tests); empty: the thread sleeps.
base::Status retryLocked(const std::function<base::Status()>& op,
                         const std::function<void(std::chrono::milliseconds)>& sleep = {});

/// Replaces path with bytes: the folder is created 0700, and the bytes are
/// written through base::WriteFileVia (0600) by way of path + ".tmp" + a
/// random suffix; a refused rename is tried again through retryLocked. On
/// failure the temporary file is gone and the target is untouched.
base::Status writeAtomic(const std::string& path, std::string_view bytes);

/// The event cut to the sizes the history and the unsorted list keep: a Text
/// above eventTextCap bytes cut before the character that crosses it, with
/// "…[truncated]" added; a Data above eventDataCap dropped.
Event capEvent(Event ev);

/// Adds runs and the active time to the counters of now's local month,
/// rolling the previous calendar month's counters into the Prev fields (or
/// clearing them after a gap). ActiveMs never goes below 0.
void addUsage(Usage& u, Time now, int64_t runs, std::chrono::milliseconds active);

/// Thread-safe; every operation may come from any task. The function given
/// to Update runs under the file lock and must not call the store.
class Store {
 public:
  /// Reads dir/automations.json once. A missing file starts from the
  /// default file (nothing written until the first Update); one that does
  /// not parse is moved to automations.json.corrupt and the store starts
  /// empty; any other read failure is the error.
  static base::Result<std::unique_ptr<Store>> Open(std::string dir, base::Logger log);

  const std::string& Dir() const { return dir_; }

  /// A copy of the whole file.
  File Snapshot() const;
  /// A copy of one automation; nullopt when there is none with the id.
  std::optional<Automation> Get(std::string_view id) const;
  /// Hands a copy of the file to fn; when fn succeeds the copy is written
  /// (even when unchanged) and becomes the file. fn's error, or the write's,
  /// leaves memory and disk as they were and is returned unchanged.
  base::Status Update(const std::function<base::Status(File&)>& fn);

  /// Appends the run (its event cut to size) to the history, moving the
  /// current file to ".1" first when the line would take it past
  /// runsRotateBytes.
  base::Status AppendRun(const Run& run);
  /// Runs that answer the query, newest first across both files; missing or
  /// unreadable files and broken lines are skipped.
  std::vector<Run> Runs(const RunQuery& q) const;
  /// The event of the newest run of the automation whose ID is eventID and
  /// that holds one.
  std::optional<Event> FindRunEvent(const std::string& automationID, const std::string& eventID) const;

  /// Appends the item (its event cut to size), keeping the newest unsortedCap.
  base::Status AddUnsorted(UnsortedItem item);
  /// The unsorted items, newest first.
  std::vector<UnsortedItem> Unsorted() const;
  /// Removes and returns the oldest item whose event has the id; nothing is
  /// written when there is none.
  TakenUnsorted TakeUnsorted(const std::string& eventID);

 private:
  Store(std::string dir, base::Logger log) : dir_(std::move(dir)), log_(std::move(log)) {}
  void setFile(File f);
  std::vector<UnsortedItem> readUnsorted() const;
  base::Status writeUnsorted(const std::vector<UnsortedItem>& items) const;

  std::string dir_;
  base::Logger log_;

  mutable std::mutex fmu_;  // automations.json, file_ and index_
  File file_;
  std::unordered_map<std::string, size_t> index_;  // automation id -> position in file_

  mutable std::mutex mu_;  // the run history and the unsorted list
};

}  // namespace quenlor::automations
