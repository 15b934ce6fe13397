// Package cloudplan keeps what the service says about a managed cloud
// computer's plan, as the desktop heartbeat hands it on: its storage size,
// kept in the small record file ~/.quenlor/cloud-plan.json. On such a
// computer (QUENLOR_MANAGED=1) it also estimates, before each Android build,
// the space the build will take, and refuses a build that would not fit.
// It depends on base and sysinfo only.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "pkg/base/error.h"

namespace quenlor::cloudplan {

/// The plan record (JSON key "storage_gb").
struct Plan {
  int64_t storage_gb = 0;  ///< the cloud computer's storage size in GB of 10^9 bytes; 0 when unknown
  bool operator==(const Plan&) const = default;
};

/// A record kept in one JSON file: read at the first use, written whenever
/// it changes; after the first read the record in memory is the truth.
/// Thread-safe.
class Store {
 public:
  /// path: the record file; empty keeps the record in memory only.
  explicit Store(std::string path) : path_(std::move(path)) {}

  /// Records a new storage size. A size of 0 or less keeps the stored one;
  /// an unchanged record writes nothing. A failed write is ignored: the
  /// record in memory stays.
  void Set(int64_t storage_gb);
  /// A copy of the record; empty when the file is missing or unreadable.
  Plan Current();

 private:
  void LoadLocked();

  std::mutex mu_;
  std::string path_;
  bool loaded_ = false;
  Plan current_;
};

/// The record file of the home folder: ~/.quenlor/cloud-plan.json; empty
/// (the record then lives in memory only) without a home folder.
std::string DefaultPath();

/// True on a managed cloud computer: QUENLOR_MANAGED is exactly "1".
bool Managed();

/// A volume's size and the bytes in use (the size less what this user may
/// still write).
struct Usage {
  uint64_t total = 0;
  uint64_t used = 0;
};
using DiskFunc = std::function<base::Result<Usage>(const std::string& folder)>;
/// The volume that holds the folder, as the system reports it.
base::Result<Usage> VolumeOf(const std::string& folder);

/// Room that must stay free beyond a build's estimate.
inline constexpr int64_t kMargin = 1073741824;

/// The estimated bytes an Android build of the project will write, from
/// what is missing under the home folder and the project.
int64_t Need(const std::string& home, const std::string& project, bool release);

/// The space check before an Android build: off a managed cloud computer
/// always an empty note. Otherwise a note about the space the build takes
/// (empty when it takes none), or the refusal when the build would leave
/// less than kMargin free. A volume that cannot be queried skips the check.
/// plan: what the service last said (Store::Current); an empty one leaves
/// the volume's own size. disk: the volume query.
base::Result<std::string> AndroidCheck(const Plan& plan, const std::string& project, bool release,
                                       const DiskFunc& disk = VolumeOf);

/// AndroidCheck's verdict on a managed computer, from a given record, home
/// folder and volume query.
base::Result<std::string> Check(const Plan& plan, const std::string& home, const std::string& project, bool release,
                                const DiskFunc& disk);

// ---- Helpers of the estimate, exposed for their own tests. ----

/// The JDK (JAVA_HOME, else ~/.quenlor/jdk-17) has bin/javac and the Android
/// SDK under the home folder has platform-tools/adb.
bool hasTools(const std::string& home);
/// The folder can be read and holds a subfolder whose name does not begin
/// with ".".
bool hasAny(const std::string& folder);
/// Bytes in GB of 10^9: "12 GB" from 10 GB on, "2.5 GB" below.
std::string human(int64_t bytes);

}  // namespace quenlor::cloudplan
