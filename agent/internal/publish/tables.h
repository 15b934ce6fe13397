// The fixed tables of the App Store listing: which version states count as
// editable or released, the screenshot and app-preview slots by image size,
// the age-rating words, the territory names, the collector of uploads that
// arrive in pieces and the pattern of safe file names. Every table is
// matched exactly (bytes, case, whole sizes); all but the collector are
// built before the first request and never change, so they are read without
// a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "pkg/base/fd.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace quenlor::publish {

/// A set of store words, looked up with any string type.
using WordSet = std::set<std::string, std::less<>>;

/// Version states in which the version in preparation can be changed (5).
extern const WordSet editableStates;
/// Version states of a version that is or was on the store (8).
extern const WordSet releasedStates;

/// (shorter side, longer side) in pixels to a screenshot display type (20)
/// and to an app preview type (5).
using SizeTable = std::map<std::pair<int64_t, int64_t>, std::string>;
extern const SizeTable screenSlots;
extern const SizeTable previewSlots;
/// The screenshot display type of an image of either orientation, "" when
/// the size has no slot.
std::string displayType(int64_t width, int64_t height);
/// The app preview type of a video of either orientation, "" when none.
std::string previewSlot(int64_t width, int64_t height);

/// App Store territory code (ISO 3166-1 alpha-3, and XKS) to its English
/// name (175).
extern const std::unordered_map<std::string, std::string> territoryNames;
/// The name of a territory code, the code itself when it has none.
std::string territoryName(std::string_view code);

/// The answers of a level question of the age-rating declaration (5), the
/// values of its override (6), and the kids age bands (3).
extern const WordSet ageRatingLevels;
extern const WordSet ageRatingOverrides;
extern const WordSet kidsAgeBands;

/// One upload arriving in pieces: the temporary file that collects them.
/// Its own lock guards f and gone while a piece is written, so pieces of
/// different uploads are written at the same time.
struct PendingShot {
  std::mutex mu;
  base::Fd f;
  std::string path;  ///< the temporary file, removed when the upload is dropped
  bool gone = false;  ///< dropped: the file is closed and removed (under mu)
  // Under the table's lock:
  int64_t counted = 0;  ///< bytes taken into PendingShots::held: those written and pieces being written
  std::chrono::system_clock::time_point seen;  ///< when the last piece came
  bool appUnchecked = false;  ///< the app look-up of its last piece failed: the next piece looks again
};
/// The uploads in pieces by upload id. Its lock is held only to find, enter
/// or remove an upload and for the fields below; never across a disk write.
struct PendingShots {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<PendingShot>> shots;
  int64_t held = 0;       ///< bytes across every pending upload
  bool sweeping = false;  ///< the idle sweep runs on State::tasks
  /// At most this many uploads pending at once, holding at most heldLimit
  /// bytes between them (tests lower them).
  size_t pendingLimit = 16;
  int64_t heldLimit = 1024 * 1048576LL;
};

/// "[^A-Za-z0-9._ -]+": a run of characters not safe in a file name.
extern const re2::RE2& safeName;
/// The text with every match of safeName replaced by "-".
std::string safeFileName(std::string_view name);

}  // namespace quenlor::publish
