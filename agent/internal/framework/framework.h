// Package framework: the two guide documents that tell the coding assistants
// what this system offers them (written once into a guides folder outside
// every project), and the lines the system keeps in a project's .gitignore.
// Before an assistant works in a project, PrepareProject removes what older
// versions wrote into it and keeps the managed .gitignore blocks current;
// Cleanup does the same once over the whole workspace root.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"

namespace quenlor::framework {

/// The guide documents of one guides folder: the platform guide
/// "QUENLOR.md" and the app guide "QUENLOR-APP-GUIDE.md". The daemon's
/// start-up makes one over the folder in its configuration folder and
/// hands it to what starts the assistants. Thread-safe.
class Guides {
 public:
  struct Options {
    /// The folder the guides are written into; empty: none are.
    std::string Dir = {};
    /// The app guide's text; empty: the one built into the program (tests
    /// give another, as a new version of the program would).
    std::string AppGuide = {};
  };

  explicit Guides(Options options);
  Guides(const Guides&) = delete;
  Guides& operator=(const Guides&) = delete;

  const std::string& Dir() const { return options_.Dir; }

  /// Writes both guides into the folder when their bytes differ and gives
  /// both paths (platform, app); a path is empty when its file could not be
  /// written, both are empty when there is no folder or it cannot be made.
  /// Serialised, also with the agent's other processes.
  std::pair<std::string, std::string> Write() const;

  /// "QUENLOR_GUIDE=<platform guide>" and "QUENLOR_APP_GUIDE=<app guide>"
  /// after Write, each only when that guide's path is not empty.
  std::vector<std::string> Env() const;

  /// Cleanup that leaves the guides folder alone and ends the walk early
  /// once stop is raised, so that a shutdown does not wait for a walk over
  /// a large tree; the count covers the folders done by then.
  int Cleanup(const std::string& root, const base::Logger* log, const base::Stop& stop) const;

 private:
  const Options options_;
  mutable std::mutex mu_;  // one Write at a time
};

/// Removes guide documents and blocks that older versions wrote into the
/// project and keeps its .gitignore's managed blocks current. Gives whether
/// anything changed; the error is that of the .gitignore write. An empty
/// folder does nothing. log may be null.
base::Result<bool> PrepareProject(const std::string& dir, const base::Logger* log);

/// Walks the workspace root once and removes the leftovers of older versions
/// from every project found; gives the number of folders where something was
/// removed. Never fails. log may be null.
int Cleanup(const std::string& root, const base::Logger* log);

/// True when the project's CLAUDE.local.md holds the project-local agent block
/// and ".quenlor/agents/QUENLOR.md" exists in it.
bool ProjectHasAgentGuide(const std::string& dir);

}  // namespace quenlor::framework
