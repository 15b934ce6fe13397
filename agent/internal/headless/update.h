// The updaters. Updater serves a headless install: it reads the maker's
// update manifests now and then and, when a newer agent is offered for this
// system, downloads and checks the package, unpacks it and, once the
// computer has been idle for a while, starts the package's installer
// detached. ManagedUpdater serves a managed cloud computer: it prepares the
// new version in a folder beside the running one and, once idle, ends the
// agent so that the computer's launcher starts the new one.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"

namespace quenlor::httpc {
class Client;
}

namespace quenlor::headless {

struct Package {
  std::string url;
  std::string sha256;
};

/// One channel's update manifest.
struct Manifest {
  std::string version;
  std::map<std::string, Package> packages;  ///< by platform key
};

/// Parses a manifest's JSON.
base::Result<Manifest> ParseManifest(std::string_view json);

/// A version's four numbers: blanks trimmed, one leading "v" dropped, three
/// or four decimal parts, no "-" or "+". Nullopt for anything else.
std::optional<std::array<uint64_t, 4>> ParseVersion(std::string_view v);
/// True only when both are versions and a is greater than b.
bool Newer(std::string_view a, std::string_view b);
/// The platform key: "linux-x64", "linux-arm64", "macos-x64", "macos-arm64",
/// else "".
std::string Label();
/// The base address of the manifests: QUENLOR_UPDATE_BASE when set, else
/// the maker's download service.
std::string DefaultBase();

using BusyFn = std::function<std::vector<std::string>()>;

/// Limits of an unpack. A file over max_file, a package over max_total bytes
/// or over max_entries entries fails the unpack; nothing is cut short.
struct ExtractLimits {
  uint64_t max_file = uint64_t{1} << 30;
  uint64_t max_total = uint64_t{4} << 30;
  uint64_t max_entries = 200000;
};

/// Unpacks a .tar.gz whose entries all lie under one top folder holding
/// install.sh into dest; gives dest/<top folder>. Only regular files and
/// folders are made (links and the rest are skipped).
base::Result<std::string> ExtractTarGz(const std::string& archive, const std::string& dest,
                                       const ExtractLimits& limits = {});

/// Downloads the platform's package of the manifest into folder (streaming
/// it to disk and through SHA-256 at once), checks its digest and unpacks
/// it into folder/x; gives the package's top folder. client may be null.
base::Result<std::string> FetchPackage(const base::Stop& stop, const std::shared_ptr<httpc::Client>& client,
                                       const Manifest& m, const std::string& folder,
                                       const ExtractLimits& limits = {});

/// Removes quenlor-update-* folders in the temporary folder that are more
/// than an hour old (links are never followed).
void CleanOldUpdates();
/// True when folder/.ready exists and folder/.bad does not.
bool IsReady(const std::string& folder);
/// True when both are non-empty and a, links resolved, equals b (both cleaned).
bool SameDir(const std::string& a, const std::string& b);
/// The npm of the PATH in env (its first PATH= entry, the one the npm
/// started with env reads; ours without one).
base::Result<std::string> NpmOnPath(const std::vector<std::string>& env);
/// The last count lines of the text, blanks trimmed at both ends.
std::string LastLines(std::string_view text, size_t count);

/// What the updater is given: its settings and hooks. The daemon hands
/// them to the constructor.
struct UpdaterOptions {
  std::string Version;
  BusyFn Busy;
  std::string CfgDir;
  base::Logger Log;
  std::string Base;  ///< empty: DefaultBase()
  std::vector<std::string> Channels;
  std::shared_ptr<httpc::Client> Client;
  std::chrono::milliseconds Every{0};     ///< 0: 6 hours
  std::chrono::milliseconds QuietFor{0};  ///< 0: 15 minutes
  std::chrono::milliseconds FirstWait{std::chrono::minutes(5)};
  /// Runs an unpacked package; empty: its install.sh --no-power, detached.
  std::function<base::Status(const std::string& top)> Install;
};

/// The self-update of a headless install. Made from its options, which are
/// its own from then on: nobody changes them once it is made.
class Updater : private UpdaterOptions {
 public:
  explicit Updater(UpdaterOptions o) : UpdaterOptions(std::move(o)) {}

  /// Checks, waits for idle and applies, until the stop.
  void Run(const base::Stop& stop);
  /// The newest applicable manifest of the channels, or nullopt.
  base::Result<std::optional<Manifest>> Check(const base::Stop& stop);
  /// True once idle for QuietFor; false when the stop came first.
  bool WaitIdle(const base::Stop& stop);
  base::Status Apply(const base::Stop& stop, const Manifest& m);

 private:
  base::Result<std::optional<Manifest>> Fetch(const base::Stop& stop, const std::string& channel);
};

/// What the managed updater is given: its settings and hooks. The daemon
/// hands them to the constructor.
struct ManagedUpdaterOptions {
  std::string Version;
  std::string AppDir;
  std::string CfgDir;
  BusyFn Busy;
  std::vector<std::string> Env;
  std::function<void()> Restart;
  base::Logger Log;
  std::string Base;
  std::shared_ptr<httpc::Client> Client;
  std::chrono::milliseconds Every{0};     ///< 0: 3 hours
  std::chrono::milliseconds QuietFor{0};  ///< 0: 60 seconds
  std::chrono::milliseconds FirstWait{std::chrono::seconds(60)};
  /// Prepares a version folder; empty: Prepare.
  std::function<base::Status(const base::Stop&, const Manifest&)> PrepareFn;
};

/// The self-update of a managed cloud computer's agent. Made from its
/// options, which are its own from then on: nobody changes them once it is
/// made.
class ManagedUpdater : private ManagedUpdaterOptions {
 public:
  explicit ManagedUpdater(ManagedUpdaterOptions o) : ManagedUpdaterOptions(std::move(o)) {}

  /// Passes until the stop or a requested restart.
  void Run(const base::Stop& stop);
  /// One pass; true when it requested the restart.
  bool Once(const base::Stop& stop);
  base::Status Prepare(const base::Stop& stop, const Manifest& m);
  /// Removes old version folders and stale incoming ones, keeping keep, the
  /// running one, those marked .bad and the newest other version (to roll
  /// back to).
  void Prune(const std::string& keep);
};

}  // namespace quenlor::headless
