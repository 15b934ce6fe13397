// The providers' sign-in status and sign-out, from the files that other
// programs own: the Pi coding agent's auth.json (entries "anthropic",
// "openai-codex", "github-copilot"; an entry whose "type" is "oauth" is a
// subscription sign-in) and Claude's credentials files, whose content is
// never read.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <string>

#include "pkg/base/error.h"

namespace quenlor::desktop::login {

struct AuthPaths {
  /// The Pi coding agent's credential file.
  std::string pi_auth;
  /// Claude's credentials files, in the order they are tested.
  std::string claude_credentials[2];
};

/// $PI_CODING_AGENT_DIR/auth.json when that is set, valid UTF-8 and not
/// empty, else ~/.pi/agent/auth.json; ~/.claude/.credentials.json and
/// ~/.config/claude/.credentials.json. Without a home folder the paths are
/// relative to the current folder.
AuthPaths DefaultAuthPaths();

/// Thread-safe: a sign-out's read and rewrite of auth.json run under one lock.
class ProviderAuth {
 public:
  /// paths is asked anew for each call; DefaultAuthPaths when empty.
  explicit ProviderAuth(std::function<AuthPaths()> paths = {});

  /// {"claude", "claudeSub", "codex", "codexSub", "copilot", "copilotSub"}.
  nlohmann::ordered_json Status() const;
  /// Removes the provider's entry from auth.json (rewritten atomically,
  /// 0600, pretty with sorted keys) and, for "claude", deletes Claude's
  /// credentials files. "unknown provider: <name>" for another name.
  base::Status SignOut(const std::string& provider);

 private:
  std::function<AuthPaths()> paths_;
  std::mutex mu_;
};

}  // namespace quenlor::desktop::login
