// Test fixture of the preview tasks: recording fakes (see
// recording_fakes_test.h) and a home folder of the test's own, for runs of a
// task's command or of a script.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "agent/internal/tasks/recording_fakes_test.h"
#include "pkg/base/file.h"
#include "testsupport/tempdir.h"

namespace quenlor::tasks::testing {

class Fakes : public RecordingFakes {
 public:
  Fakes()
      : RecordingFakes({"CI", "BROWSER", "EXPO_NO_TELEMETRY", "QUENLOR_FRAME_PREVIEW", "EXPO_OVERRIDE_METRO_CONFIG"},
                       {"QUENLOR_", "CI=", "ANDROID_"}) {
    base::MkdirAll(home_.path());
  }

  const std::string& home() const { return home_.path(); }

  /// Runs sh -c script in dir with HOME the fixture's home, no QUENLOR_
  /// variables but the given ones.
  Run Script(const std::string& script, const std::string& dir, const std::map<std::string, std::string>& vars = {},
             std::vector<std::string> extraEnv = {}) const {
    return Start("sh", {"-c", script}, dir, WithHome(vars), std::move(extraEnv));
  }

  /// Runs the task's command as a background (or terminal) caller would.
  Run Task(const std::string& name, const std::string& opts, const std::string& dir,
           const std::map<std::string, std::string>& vars = {}, bool terminal = false) const {
    return RunTask(TaskArgv(name, opts), dir, WithHome(vars), terminal);
  }

 private:
  Env WithHome(Env vars) const {
    vars.emplace("HOME", home());
    return vars;
  }

  testsupport::TempDir home_;
};

/// A folder name that a script must carry as one literal word.
inline const std::string kHostile = "my 'app' $(touch pwned) \"q\" `x`\nline two";

}  // namespace quenlor::tasks::testing
