#include "agent/internal/hostingops/ops_env.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "agent/internal/hosting/hosting.h"
#include "agent/internal/hostingops/internal.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::hostingops {

namespace {

constexpr size_t kMaxDotenvLine = 64 * 1024;

/// dir made absolute and cleaned as ProjectDir cleans; "" when it can't be.
std::string AbsDir(const std::string& dir) {
  if (dir.empty()) return "";
  std::error_code ec;
  auto abs = std::filesystem::absolute(dir, ec);
  if (ec) return "";
  return safepath::Clean(abs.string());
}

/// Reads the secret after the checks every vault read shares: a vault to
/// read, and the user's approval of this chat's change in the form of a
/// deploy ticket (the vault is not touched without one).
base::Result<std::optional<std::string>> ReadVault(const Runner& r, const Args& a, const std::string& name) {
  if (!r.Secret) return base::Fail("this PC has no Quenlor vault to read " + name + " from");
  if (a.Ticket.empty()) return base::Fail(kTicketRefusal);
  return r.Secret(name);
}

}  // namespace

std::optional<std::string> ReadDotenvKey(const std::string& path, const std::string& key) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return std::nullopt;
  std::optional<std::string> found;
  auto take = [&](std::string_view raw) {
    std::string_view line = base::TrimSpace(raw);
    if (line.size() > 6 && base::HasPrefix(line, "export ")) line.remove_prefix(7);
    if (base::HasPrefix(line, "#")) return;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    if (base::TrimSpace(line.substr(0, eq)) != key) return;
    std::string_view v = base::TrimSpace(line.substr(eq + 1));
    if (v.size() >= 2 && ((v.front() == '"' && v.back() == '"') || (v.front() == '\'' && v.back() == '\''))) {
      v = v.substr(1, v.size() - 2);
    }
    found = std::string(v);
  };
  // Lines are gathered from fixed-size reads so that a file without line
  // breaks is never held whole.
  std::string line;
  char buf[16 * 1024];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
    std::string_view chunk(buf, n);
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      line.append(chunk.substr(0, nl));
      if (line.size() > kMaxDotenvLine) return found;
      if (nl == std::string_view::npos) break;
      take(line);
      line.clear();
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!line.empty()) take(line);
  return found;
}

base::Result<std::string> LookupDotenv(const std::string& cwd, const std::string& sub, const std::string& key) {
  std::string root = AbsDir(cwd);
  std::vector<std::string> candidates;
  if (auto project = ProjectDir(cwd, sub)) {
    candidates = {*project, root, hosting::MainCheckoutDir(*project), root.empty() ? "" : hosting::MainCheckoutDir(root)};
  } else {
    candidates = {root, root.empty() ? "" : hosting::MainCheckoutDir(root)};
  }
  std::vector<std::string> folders;
  for (auto& c : candidates) {
    if (c.empty() || std::find(folders.begin(), folders.end(), c) != folders.end()) continue;
    folders.push_back(std::move(c));
  }
  for (const auto& folder : folders) {
    std::optional<std::string> value;
    for (const auto& name : hosting::DotenvFiles) {
      if (auto v = ReadDotenvKey(folder + "/" + name, key)) value = std::move(v);
    }
    if (value) return *value;
  }
  std::vector<std::string> names(hosting::DotenvFiles.begin(), hosting::DotenvFiles.end());
  std::string files;
  for (size_t i = 0; i < names.size(); ++i) files += (i ? " / " : "") + names[i];
  return base::Fail(base::Format(
      "%s not found in the project's %s (also checked the deployed folder and, in a worktree, the main checkout). "
      "If the user stored it with request_user_secret, use from_secret instead",
      key, files));
}

base::Result<EnvValue> ReadEnvValue(const Runner& r, const std::string& cwd, const Args& a) {
  if (!a.FromSecret.empty()) {
    if (!a.FromDotenv.empty()) return base::Fail("env_set takes from_secret or from_dotenv, not both");
    std::string name(base::TrimSpace(a.FromSecret));
    auto value = ReadVault(r, a, name);
    if (!value) return std::unexpected(value.error());
    if (!*value) {
      return base::Fail(base::Format(
          "no secret named %s in this PC's vault — ask the user for it with request_user_secret (name %q), then retry",
          name, name));
    }
    return EnvValue{std::move(**value), true};
  }
  if (!a.FromDotenv.empty()) {
    auto value = LookupDotenv(cwd, a.Path, a.FromDotenv);
    if (!value) return std::unexpected(value.error());
    return EnvValue{std::move(*value), true};
  }
  if (a.Value) return EnvValue{*a.Value, false};
  return base::Fail(
      "env_set needs value, from_secret (a vault secret from request_user_secret) or from_dotenv (a key in the "
      "project's .env files)");
}

base::Result<std::optional<std::string>> ReadReviewerPassword(const Runner& r, const Args& a) {
  std::string name(base::TrimSpace(a.PasswordSecret));
  if (name.empty() || base::TrimSpace(a.Login).empty()) return std::optional<std::string>();
  auto value = ReadVault(r, a, name);
  if (!value) return std::unexpected(value.error());
  if (!*value) {
    return base::Fail(base::Format(
        "no secret named %s in this PC's vault — ask the user for the reviewer's password with request_user_secret "
        "(name %q), then retry",
        name, name));
  }
  return value;
}

}  // namespace quenlor::hostingops
