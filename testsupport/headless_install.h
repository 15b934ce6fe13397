// Test helper: a throwaway headless install. A folder that holds a copy of
// the agent program under the name "quenlor" (a hard link when the folder
// lies on the program's file system), links to the modules it loads, and a
// stand-in of the maker's installer script, install.sh, that records each
// call, writes progress records to the file of --progress and leaves the
// toolchain files a real add leaves. An agent started from that folder
// finds it as its install folder.
#pragma once

#include <string>

#include "pkg/base/error.h"

namespace quenlor::testsupport {

/// What the stand-in installer does; written into the script, so a later
/// WriteInstallScript changes what the next call does.
struct InstallScriptOptions {
  /// "--add android" leaves the emulator program and the finished web
  /// mirror (both needed for an emulator entry); false leaves only the SDK.
  bool android_emulator = true;
  /// "--add ios" leaves an iossim program beside the script.
  bool iossim = true;
  /// Non-zero: "--add" prints fail_text and ends with this status.
  int fail_status = 0;
  std::string fail_text = "stand-in installer failed";
  /// When not empty, "--add" waits until this file exists before it ends
  /// (so a test can see a run under way).
  std::string hold_until;
};

struct HeadlessInstall {
  std::string dir;      ///< the install folder
  std::string program;  ///< dir/quenlor
  std::string script;   ///< dir/install.sh
  /// dir/install-calls.log: one line per call of the script, its arguments
  /// separated by blanks.
  std::string calls;
};

/// Makes the install in parent/install from the agent program agent_bin
/// (its modules are taken from the program's folder).
base::Result<HeadlessInstall> MakeHeadlessInstall(const std::string& parent, const std::string& agent_bin,
                                                  const InstallScriptOptions& options = {});

/// (Re)writes the stand-in installer of the install.
base::Status WriteInstallScript(const HeadlessInstall& install, const InstallScriptOptions& options);

}  // namespace quenlor::testsupport
