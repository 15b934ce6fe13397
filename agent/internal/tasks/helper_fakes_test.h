// Test fixture of the helper and chat task tests: recording fakes (see
// recording_fakes_test.h) that report the outer and inner session variables.
#pragma once

#include <string>
#include <vector>

#include "agent/internal/tasks/recording_fakes_test.h"

namespace quenlor::tasks::testing {

/// The variables every fake reports when they are set.
inline const std::vector<std::string> kWatched = {
    "CLAUDECODE",          "CLAUDE_CODE_ENTRYPOINT",      "CLAUDE_CODE_CHILD_SESSION",
    "CLAUDE_CODE_SESSION_ID", "CLAUDE_CODE_SESSION_ATTENDED", "CLAUDE_CODE_MESSAGING_SOCKET",
    "CLAUDE_CODE_MESSAGING_TOKEN", "CLAUDE_CODE_EXECPATH", "CLAUDE_PID",
    "QUENLOR_DESK_ALLOWED", "QUENLOR_CHAT_ID", "WITH_QUOTE"};

class Fakes : public RecordingFakes {
 public:
  Fakes() : RecordingFakes(kWatched) {}
};

}  // namespace quenlor::tasks::testing
