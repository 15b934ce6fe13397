// Package hosting publishes a project folder as a website on the maker's
// hosting service: it classifies the folder (static site, server-rendered
// Worker, container or unknown), runs the project's build, filters and
// packages the output, sets very large files aside, uploads the package and
// the large files, shares the code of home-screen apps, and reports every
// step as an Event. It also reads and records the website a project
// publishes to in its quenlor.json, and finds a chat worktree's main
// checkout.
//
// Everything here is called by the control channel, the assistants' hosting
// tool and the daemon's busy report; none of it keeps state between calls
// except the Deployer, which the daemon makes once: it runs the deploys and
// keeps the registry of the running ones.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/hosting/deployfile.h"
#include "pkg/base/error.h"
#include "pkg/base/stop.h"

namespace quenlor::hosting {

/// What the caller allows for one deploy.
struct Caps {
  bool SSR = false;        ///< server-rendered sites (kind "ssr") may be deployed
  bool Container = false;  ///< containers (kind "container") may be deployed
};

/// The result of the decision table.
struct Classification {
  std::string Mode;  ///< "static", "dynamic" or "unknown"
  std::string Kind;  ///< "static", "ssr", "container" or "unknown"
  std::string Framework;
  std::string BuildCommand;  ///< empty when there is no build step
  std::string Install;       ///< empty when nothing is installed first
  std::string OutputDir;     ///< relative to the project; "." for the folder itself
  std::string Reason;        ///< one sentence for the user
  bool Deployable = false;
};

/// How one server-rendered site is built.
struct SSRSpec {
  std::string Framework;
  std::string Install;
  std::string BuildCommand;
  std::string WorkerDir;
  std::string MainModule;
  std::string AssetsDir;
  std::vector<std::string> CompatFlags;
  std::string Note;
  std::string EntryFile;
  std::string EntrySource;
};

/// The result of Detect: the classification and, for kind "ssr" when one
/// could be made, the build recipe.
struct Plan : Classification {
  std::shared_ptr<SSRSpec> SSR;
};

/// The project file's hosting settings, handed to classification.
struct Override {
  bool Static = false;
  std::string Build;
  bool BuildSet = false;  ///< Build was given (possibly empty: no build step)
  std::string Output;
  bool OutputSet = false;
  std::string Kind;  ///< "" or "ssr"
  std::string Main;
  std::string Assets;
};

/// The compatibility date server-rendered sites are deployed with.
inline constexpr std::string_view kCompatDate = "2025-04-01";

/// Classifies the folder. With no override the project file's settings
/// apply (the nearest quenlor.json). Never fails.
Plan Detect(const std::string& dir, Caps caps, const Override* override = nullptr);

/// The plan as the hosting tool answers it: keys "Mode", "Kind",
/// "Framework", "BuildCommand", "Install", "OutputDir", "Reason",
/// "Deployable" and "SSR" (null or an object of the SSRSpec's field names).
std::string PlanJSON(const Plan& plan);

/// What one deploy is given.
struct Options {
  std::string Path;  ///< absolute project folder
  std::string Slug;
  std::string Env;  ///< "preview", or anything else for production
  hosting::Caps Caps;
  std::string APIURL;
  std::string DeviceToken;  ///< a secret: never logged
  std::string DeployTicket;
  /// The build's environment; nullopt means the agent's own.
  std::optional<std::vector<std::string>> BuildEnv;
};

/// One progress record of a deploy.
struct Event {
  std::string Type{};  ///< "phase", "log", "error" or "done"
  std::string Phase{};
  std::string Label{};
  std::string Data{};
  std::string URL{};
  int64_t FileCount = 0;
  int64_t Bytes = 0;
  std::vector<std::string> Warnings{};
  std::string Message{};
  std::string Code{};
};

/// The event as one compact JSON object, keys in the record's order and
/// every key but "type" left out when empty.
std::string EventJSON(const Event& e);

/// Receives the events of one deploy, in order and never twice at once, but
/// not always on the deploy's own thread.
using EventFunc = std::function<void(const Event&)>;

/// Runs deploys and keeps the registry of the running ones, which the busy
/// report reads. Made once by the daemon and shared by everything that
/// deploys (the control channels, the assistants' hosting tool) and by the
/// busy report. Thread-safe: deploys run on many threads at once.
class Deployer {
 public:
  /// What the daemon hands the Deployer.
  struct Deps {
    /// Writes the packages' tar streams, the site's and the shared copy of
    /// its code (WriteTarGz of deploypack.h).
    TarPacker pack;
  };

  explicit Deployer(Deps deps);
  ~Deployer();
  Deployer(const Deployer&) = delete;
  Deployer& operator=(const Deployer&) = delete;

  /// Runs one deploy to its end; the last event is exactly one "done" or
  /// one "error". Raising stop ends the build and the request in flight,
  /// and the deploy then ends with an "error". Two deploys of one folder
  /// through this object take turns from borrowing the env files on.
  void Deploy(const base::Stop& stop, const Options& opts, const EventFunc& emit);

  /// How many deploys run now, and the folder of each (a folder deployed
  /// twice at once is listed twice).
  int Active() const;
  std::vector<std::string> ActiveDirs() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// The env files borrowed from a worktree's main checkout, in order.
extern const std::vector<std::string> DotenvFiles;

/// The folder of the main checkout at the same place as dir inside its
/// linked git worktree; "" when dir is not in a linked worktree, the layout
/// can't be read or the folder is missing there.
std::string MainCheckoutDir(const std::string& dir);

/// The website recorded for dir (a folder at or below the chat's folder
/// root); "" when none.
std::string RecordedSite(const std::string& root, const std::string& dir);

struct RecordResult {
  bool wrote = false;
};
/// Records slug as the website of dir; gives whether a file was written.
base::Result<RecordResult> RecordSite(const std::string& root, const std::string& dir, const std::string& slug);

/// Whether the slug has the form of a generated home-screen app address
/// ("app-" and ten lower-case letters or digits).
bool IsHomeAppSlug(std::string_view slug);
/// A new random home-screen app address of that form.
std::string NewHomeAppSlug();

}  // namespace quenlor::hosting
