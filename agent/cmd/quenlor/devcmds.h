// The dev server commands that the Run button's task scripts call through
// QUENLOR_AGENT: dev-watch (reports when the dev server is ready, live
// reload of websites) and metro (keeps a phone app's dev server running
// between Runs); and android-warm, which the desktop application runs once
// to download what a first Android build needs. All are hidden.
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace quenlor::cmd {

/// Adds `dev-watch`, `metro` and `android-warm` to the root command.
void addDevCommands(CLI::App& root);

/// Adds `metro` with `check`, `follow`, `start`, `lock` and `unlock`.
void addMetroCommand(CLI::App& root);

/// The base entries ("KEY=value") with each extra entry put in place of the
/// first entry of the same key (compared exactly or without regard to
/// letter case), or appended; extra entries without "=" are skipped.
std::vector<std::string> mergeEnv(const std::vector<std::string>& base, const std::vector<std::string>& extra);

}  // namespace quenlor::cmd
