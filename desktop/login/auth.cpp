#include "desktop/login/auth.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/utf8.h"

namespace quenlor::desktop::login {

namespace {

// The entry key in auth.json of a page's provider name; none for another name.
std::optional<std::string> EntryKey(const std::string& provider) {
  if (provider == "claude") return "anthropic";
  if (provider == "codex") return "openai-codex";
  if (provider == "copilot") return "github-copilot";
  return std::nullopt;
}

// The entries of auth.json: none when it is missing, unreadable, not JSON or
// not an object.
nlohmann::json ReadEntries(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return nlohmann::json::object();
  auto j = base::ParseJSON(*text);
  if (!j || !j->is_object()) return nlohmann::json::object();
  return std::move(*j);
}

bool IsSubscription(const nlohmann::json& entries, const std::string& key) {
  auto it = entries.find(key);
  if (it == entries.end() || !it->is_object()) return false;
  auto type = it->find("type");
  return type != it->end() && type->is_string() && type->get<std::string>() == "oauth";
}

}  // namespace

AuthPaths DefaultAuthPaths() {
  std::string home = base::HomeDir().value_or("");
  auto under_home = [&home](const std::string& rel) { return home.empty() ? rel : base::JoinPath(home, rel); };
  AuthPaths p;
  const char* dir = std::getenv("PI_CODING_AGENT_DIR");
  if (dir && *dir && base::ValidUTF8(dir)) {
    p.pi_auth = base::JoinPath(dir, "auth.json");
  } else {
    p.pi_auth = under_home(".pi/agent/auth.json");
  }
  p.claude_credentials[0] = under_home(".claude/.credentials.json");
  p.claude_credentials[1] = under_home(".config/claude/.credentials.json");
  return p;
}

ProviderAuth::ProviderAuth(std::function<AuthPaths()> paths) : paths_(std::move(paths)) {
  if (!paths_) paths_ = DefaultAuthPaths;
}

nlohmann::ordered_json ProviderAuth::Status() const {
  const AuthPaths p = paths_();
  const nlohmann::json entries = ReadEntries(p.pi_auth);
  const bool claude_file = base::FileExists(p.claude_credentials[0]) || base::FileExists(p.claude_credentials[1]);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["claude"] = entries.contains("anthropic") || claude_file;
  out["claudeSub"] = IsSubscription(entries, "anthropic") || claude_file;
  out["codex"] = entries.contains("openai-codex");
  out["codexSub"] = IsSubscription(entries, "openai-codex");
  out["copilot"] = entries.contains("github-copilot");
  out["copilotSub"] = IsSubscription(entries, "github-copilot");
  return out;
}

base::Status ProviderAuth::SignOut(const std::string& provider) {
  auto key = EntryKey(provider);
  if (!key) return base::Fail("unknown provider: " + provider);
  const AuthPaths p = paths_();
  {
    // Another sign-out of ours never reads the file between this one's read
    // and its rename, so neither puts back an entry the other removed.
    std::lock_guard lock(mu_);
    nlohmann::json entries = ReadEntries(p.pi_auth);
    if (entries.erase(*key) > 0) {
      auto st = base::WriteFileAtomicUnique(p.pi_auth, base::EncodeJSON(entries, {.escape_html = false, .indent = 2}),
                                            0600);
      if (!st) return st;
    }
  }
  if (provider == "claude") {
    for (const auto& path : p.claude_credentials) ::unlink(path.c_str());
  }
  return base::Ok();
}

}  // namespace quenlor::desktop::login
