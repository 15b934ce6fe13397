// Package framework: the two guide documents that tell the coding assistants
// what this system offers them (written once into a guides folder outside
// every project), and the lines the system keeps in a project's .gitignore.
// Before an assistant works in a project, PrepareProject removes what older
// versions wrote into it and keeps the managed .gitignore blocks current;
// Cleanup does the same once over the whole workspace root.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"

namespace quenlor::framework {

/// Sets the folder the guide documents are written into. Thread-safe.
void SetGuidesDir(std::string dir);

/// Writes the platform guide "QUENLOR.md" and the app guide
/// "QUENLOR-APP-GUIDE.md" into the guides folder when their bytes differ and
/// gives both paths; a path is empty when its file could not be written, both
/// are empty when no folder is set or it cannot be made. Serialised.
std::pair<std::string, std::string> Guides();

/// "QUENLOR_GUIDE=<platform guide>" and "QUENLOR_APP_GUIDE=<app guide>", each
/// only when that guide's path is not empty.
std::vector<std::string> GuideEnv();

/// Removes guide documents and blocks that older versions wrote into the
/// project and keeps its .gitignore's managed blocks current. Gives whether
/// anything changed; the error is that of the .gitignore write. An empty
/// folder does nothing. log may be null.
base::Result<bool> PrepareProject(const std::string& dir, const base::Logger* log);

/// Walks the workspace root once and removes the leftovers of older versions
/// from every project found; gives the number of folders where something was
/// removed. Never fails. log may be null.
int Cleanup(const std::string& root, const base::Logger* log);
/// Cleanup that ends the walk early once stop is raised, so that a shutdown
/// does not wait for a walk over a large tree; the count covers the folders
/// done by then.
int Cleanup(const std::string& root, const base::Logger* log, const base::Stop& stop);

/// True when the project's CLAUDE.local.md holds the project-local agent block
/// and ".quenlor/agents/QUENLOR.md" exists in it.
bool ProjectHasAgentGuide(const std::string& dir);

/// For tests: replaces the app guide text held in the program (an empty
/// text restores the built-in one), as a new version of the program would.
void SetAppGuideForTest(std::string text);

}  // namespace quenlor::framework
