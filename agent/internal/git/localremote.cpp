// Remotes on this computer: a transfer may fetch from or push to a folder
// only when the files root serves it, never any repository of the
// computer that a remote's address (or a rewrite of it) names.
#include <filesystem>
#include <system_error>

#include "agent/internal/git/git.h"
#include "agent/internal/git/internal.h"
#include "agent/internal/git/launch.h"
#include "agent/internal/git/spawn.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::git {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFileScheme = "file://";

/// The folder of a local address, absolute (a relative one is read from
/// dir, as git does); nullopt for a file:// address that names a host or
/// escapes its characters, which is refused rather than decoded.
std::optional<std::string> LocalPath(const std::string& dir, std::string_view url) {
  std::string path(url);
  if (base::HasPrefix(url, kFileScheme)) {
    path = std::string(url.substr(kFileScheme.size()));
    if (path.empty() || path.front() != '/' || path.find('%') != std::string::npos) return std::nullopt;
  }
  if (path.empty()) return std::nullopt;
  if (path.front() != '/') path = dir + "/" + path;
  // Cleaned as git reads it: "x/" is the folder "x", which git completes to "x.git".
  return safepath::Clean(path);
}

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : SplitN(base::TrimSpace(text), '\n', SIZE_MAX)) {
    line = base::TrimSpace(line);
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

}  // namespace

bool isLocalURL(std::string_view url) {
  if (base::HasPrefix(url, kFileScheme)) return true;
  // Any other "<scheme>://" is a network address; "<host>:<path>" with no
  // "/" before the colon is ssh's short form; everything else is a path.
  if (url.find("://") != std::string_view::npos) return false;
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos) return true;
  const size_t slash = url.find('/');
  return slash != std::string_view::npos && slash < colon;
}

base::Result<bool> Service::checkRemotes(const std::string& dir, const std::vector<std::string>& remotes,
                                         bool push) const {
  bool local = false;
  for (const auto& remote : remotes) {
    if (remote.empty()) continue;
    // The addresses git will use: a configured remote's, with every
    // rewrite of the configuration applied, or the address as given.
    std::vector<std::string> urls;
    auto fetch_urls = run(dir, {"remote", "get-url", "--all", remote});
    if (fetch_urls) {
      urls = Lines(*fetch_urls);
      if (push) {
        if (auto push_urls = run(dir, {"remote", "get-url", "--push", "--all", remote})) {
          for (auto& u : Lines(*push_urls)) urls.push_back(std::move(u));
        }
      }
    } else {
      urls.push_back(remote);
      if (auto expanded = run(dir, {"ls-remote", "--get-url", remote})) {
        for (auto& u : Lines(*expanded)) urls.push_back(std::move(u));
      }
    }
    for (const auto& url : urls) {
      if (!isLocalURL(url)) continue;
      local = true;
      auto refused = [&] {
        return base::Fail(base::Format("git: the remote %q is a folder outside the files root", Utf8(remote)));
      };
      const auto path = LocalPath(dir, url);
      if (!path) return refused();
      // git also takes "<path>.git" for "<path>", and follows a ".git"
      // file to the repository it names.
      for (const std::string& candidate : {*path, *path + ".git"}) {
        std::error_code ec;
        if (!fs::exists(candidate, ec) && candidate != *path) continue;
        if (!served(candidate)) return refused();
      }
      GitRun where;
      where.dir = canonPath(*path);
      where.args = {"rev-parse", "--path-format=absolute", "--git-dir", "--git-common-dir"};
      const RunOutcome r = launch(where);
      if (r.ok()) {
        for (const auto& place : Lines(r.out)) {
          if (!served(place)) return refused();
        }
      }
    }
  }
  return local;
}

}  // namespace quenlor::git
