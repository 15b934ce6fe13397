// Adding a remote MCP server that uses the computer's GitHub sign-in: at
// once with the git service's token, or after GitHub's device sign-in,
// which a background task waits for.
#include "agent/internal/integrationtool/tool.h"
#include "pkg/base/format.h"

namespace quenlor::integrationtool {

using namespace std::chrono_literals;

namespace {
constexpr auto kGitHubPoll = 3s;
constexpr auto kDefaultExpiry = 900s;
}  // namespace

base::Result<nlohmann::json> Tool::addGitHub(const std::string& cwd, const std::string& name, const std::string& label,
                                             nlohmann::json spec) {
  if (!GitHub) {
    return base::Fail("GitHub sign-in isn't available on this computer: use auth key with a GitHub token instead");
  }
  spec["auth"] = {{"type", "bearer"}, {"field", "token"}, {"header", "Authorization"}, {"valueTemplate", "Bearer {token}"}};

  if (auto token = GitHub->Token(); !token.empty()) {
    if (auto st = saveRemote(cwd, name, label, spec, token); !st) return base::Fail(st.error());
    return nlohmann::json{{"name", name},
                          {"added", true},
                          {"where", "this project"},
                          {"note", "Connected with the computer's GitHub sign-in. Its tools appear in this chat from "
                                   "the next message."}};
  }

  auto started = GitHub->StartDeviceFlow();
  if (!started) return base::Fail(base::Errorf("couldn't start the GitHub sign-in: %v", started.error()));

  const std::chrono::nanoseconds expiry =
      started->expires_in() > 0 ? std::chrono::nanoseconds(std::chrono::seconds(started->expires_in())) : kDefaultExpiry;
  const auto deadline = std::chrono::steady_clock::now() + expiry;
  auto link = std::make_shared<LinkState>();
  link->URL = started->verification_uri();
  link->Started = std::chrono::system_clock::now();
  link->cancel = linkStop();
  {
    std::lock_guard lock(mu_);
    auto& slot = pending_[name];
    if (slot) slot->cancel.Raise();
    slot = link;
  }
  const std::chrono::nanoseconds poll = Poll > 0ms ? std::chrono::nanoseconds(Poll) : kGitHubPoll;
  spawn([this, cwd, name, label, spec, link, deadline, poll] {
    std::optional<std::string> failure;
    for (;;) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= 0ns || link->cancel.WaitFor(std::min<std::chrono::nanoseconds>(poll, left)) ||
          std::chrono::steady_clock::now() >= deadline) {
        std::lock_guard lock(mu_);
        if (!link->Done && link->Err.empty()) link->Err = "the GitHub sign-in code expired; add it again for a new one";
        link->cancel.Raise();
        return;
      }
      auto r = GitHub->PollDeviceFlow();
      if (!r.complete() && r.error().empty()) continue;
      if (!r.complete()) {
        failure = r.error();
      } else if (auto token = GitHub->Token(); token.empty()) {
        failure = "GitHub signed in but no token was saved";
      } else if (auto st = saveRemote(cwd, name, label, spec, token); !st) {
        failure = st.error().message();
      }
      break;
    }
    {
      std::lock_guard lock(mu_);
      if (failure) {
        link->Err = *failure;
      } else {
        link->Done = true;
      }
    }
    link->cancel.Raise();
  });

  return nlohmann::json{
      {"name", name},
      {"link", started->verification_uri()},
      {"code", started->user_code()},
      {"note", "The user already approved adding it. Share the link as a plain tappable markdown link and the code in "
               "backticks: they open it, type the code and tap Authorize (this also connects GitHub for saving code). "
               "Then call status {name} to see it connected."}};
}

}  // namespace quenlor::integrationtool
