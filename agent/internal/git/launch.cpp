// Every git of the service starts here. A repository's configuration is
// a file that whoever may write into the files root can change, so the
// programs it names are not ours to run: the views never start its diff
// programs, text converters or file-system monitor; transfers never use its
// ssh command, askpass, proxy, credential helpers or pack programs (the
// user's own, or git's defaults, stand in); and unless the agent may run
// programs at all, no hook, filter, merge driver or signing program of its
// own runs either.
#include "agent/internal/git/launch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <set>

#include "agent/internal/git/git.h"
#include "agent/internal/git/pin.h"
#include "agent/internal/git/spawn.h"
#include "pkg/base/confine.h"
#include "pkg/base/file.h"
#include "pkg/base/platform.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::git {
namespace fs = std::filesystem;

namespace {
// The most hidden entries of the home folder that a repository's programs
// may change with programs on.
constexpr size_t kMaxHiddenEntries = 512;
}  // namespace

namespace {

/// The keys of git's configuration that name a program it may start, as
/// `git config --get-regexp` takes them (keys in git's lower-case form).
constexpr std::string_view kProgramKeys =
    "^(filter\\..+\\.(clean|smudge|process)|merge\\..+\\.driver|core\\.(sshcommand|askpass|gitproxy)|"
    "credential\\.(.+\\.)?helper|remote\\..+\\.(uploadpack|receivepack)|gpg\\.(.+\\.)?program)$";

/// git's own transports without local folders and file:// addresses.
constexpr std::string_view kNoLocalProtocols = "GIT_ALLOW_PROTOCOL=git:http:https:ssh";

/// A text merge done by git itself, for merge drivers that may not run.
constexpr std::string_view kTextMerge = "git merge-file --marker-size=%L %A %O %B";

/// What the configuration that git reads in a folder says about the
/// programs it may start. Keys are as git prints them: section and name in
/// lower case, the subsection as written.
struct ProgramConfig {
  /// Filter and merge drivers that have a command, wherever they are set.
  std::set<std::string> filters;
  std::set<std::string> merge_drivers;
  /// Keys that the repository's own configuration sets; every credential
  /// helper counts as "credential.helper", every pack program as
  /// "remote.uploadpack" or "remote.receivepack".
  std::set<std::string> repo;
  /// The last value of each key from outside the repository (the system,
  /// the user, the command line).
  std::map<std::string, std::string> user;
  /// The credential helpers from outside the repository, in order.
  std::vector<std::pair<std::string, std::string>> user_helpers;
};

/// Reads `git config --show-scope -z --get-regexp`: "scope\0key\nvalue\0".
ProgramConfig ParseProgramConfig(std::string_view out) {
  ProgramConfig cfg;
  const std::vector<std::string> parts = base::Split(out, '\0');
  for (size_t i = 0; i + 1 < parts.size(); i += 2) {
    const std::string& scope = parts[i];
    const std::string& entry = parts[i + 1];
    const size_t nl = entry.find('\n');
    const std::string key = entry.substr(0, nl);
    const std::string value = nl == std::string::npos ? std::string() : entry.substr(nl + 1);
    const size_t first = key.find('.'), last = key.rfind('.');
    const std::string section = key.substr(0, first);
    const std::string name = key.substr(last + 1);
    const std::string sub = last > first ? key.substr(first + 1, last - first - 1) : std::string();
    const bool own = scope == "local" || scope == "worktree";

    if (section == "filter" && !sub.empty()) {
      cfg.filters.insert(sub);
      continue;
    }
    if (section == "merge" && !sub.empty()) {
      cfg.merge_drivers.insert(sub);
      continue;
    }
    std::string what = key;
    if (section == "credential") what = "credential.helper";
    if (section == "remote") what = "remote." + name;
    if (own) {
      cfg.repo.insert(what);
    } else if (section == "credential") {
      cfg.user_helpers.emplace_back(key, value);
    } else if (section != "remote") {
      cfg.user[key] = value;
    }
  }
  return cfg;
}

bool IsTransfer(std::string_view sub) {
  return sub == "fetch" || sub == "pull" || sub == "push" || sub == "ls-remote";
}

/// Sub-commands whose output may go through an external diff or a text
/// converter.
bool ShowsDiffs(std::string_view sub) { return sub == "diff" || sub == "log" || sub == "show"; }

bool HasEnv(const std::vector<std::string>& env, std::string_view key) {
  for (const auto& e : env) {
    if (e.size() > key.size() && e[key.size()] == '=' && std::string_view(e).substr(0, key.size()) == key) return true;
  }
  return false;
}

std::string EnvValue(const std::vector<std::string>& env, std::string_view key) {
  for (const auto& e : env) {
    if (e.size() > key.size() && e[key.size()] == '=' && std::string_view(e).substr(0, key.size()) == key) {
      return e.substr(key.size() + 1);
    }
  }
  return {};
}

/// Whether the environment's own configuration entries (the sign-in's)
/// already empty the list of credential helpers.
bool HelpersEmptied(const std::vector<std::string>& env) {
  for (const auto& e : env) {
    if (!base::HasPrefix(e, "GIT_CONFIG_KEY_")) continue;
    const size_t eq = e.find('=');
    if (eq == std::string::npos || e.substr(eq + 1) != "credential.helper") continue;
    const std::string n = e.substr(15, eq - 15);
    if (HasEnv(env, "GIT_CONFIG_VALUE_" + n) && EnvValue(env, "GIT_CONFIG_VALUE_" + n).empty()) return true;
  }
  return false;
}

std::string ValueOr(const ProgramConfig& cfg, const std::string& key, std::string fallback) {
  auto it = cfg.user.find(key);
  return it != cfg.user.end() ? it->second : std::move(fallback);
}

bool Under(const std::string& path, const std::string& top) {
  if (top == "/") return true;
  return path.size() > top.size() && base::HasPrefix(path, top) && path[top.size()] == '/';
}

std::string Parent(const std::string& path) {
  std::string p = fs::path(path).parent_path().string();
  return p.empty() ? "/" : p;
}

}  // namespace

size_t subCommandAt(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-c" || a == "-C") {
      ++i;
      continue;
    }
    if (!a.empty() && a[0] == '-') continue;
    return i;
  }
  return args.size();
}

std::optional<std::pair<std::string, std::string>> requiredFilter(std::string_view message) {
  for (std::string_view line : base::Split(message, '\n')) {
    line = base::TrimSpace(line);
    for (std::string_view prefix : {"fatal: ", "error: "}) {
      if (base::HasPrefix(line, prefix)) line.remove_prefix(prefix.size());
    }
    // "<file>: clean filter '<name>' failed" and "<file>: smudge filter <name> failed".
    for (std::string_view kind : {": clean filter ", ": smudge filter "}) {
      const size_t at = line.rfind(kind);
      if (at == std::string_view::npos || !line.ends_with(" failed")) continue;
      std::string_view name = line.substr(at + kind.size());
      name.remove_suffix(std::string_view(" failed").size());
      if (name.size() >= 2 && name.front() == '\'' && name.back() == '\'') name = name.substr(1, name.size() - 2);
      if (name.empty()) continue;
      return std::pair{std::string(line.substr(0, at)), std::string(name)};
    }
  }
  return std::nullopt;
}

std::optional<std::string> Service::servedTop(const std::string& dir) const {
  auto root_abs = resolver_->Abs("/");
  if (!root_abs) return std::nullopt;
  const std::string root = canonPath(*root_abs);
  auto view = resolver_->Rel(dir);
  if (!view) return std::nullopt;
  std::string_view v = *view;
  while (!v.empty() && v.front() == '/') v.remove_prefix(1);
  const std::string first(v.substr(0, v.find('/')));
  if (first.empty()) return std::nullopt;
  auto top_abs = resolver_->Abs("/" + first);
  if (!top_abs) return std::nullopt;
  // A folder of the root by its name is never one served from elsewhere,
  // wherever a link in its place leads now.
  const std::string by_name = safepath::Clean(*top_abs), root_by_name = safepath::Clean(*root_abs);
  if (by_name == root_by_name || Under(by_name, root_by_name)) return std::nullopt;
  std::string top = canonPath(*top_abs);
  if (top == root || Under(top, root) || top == "/") return std::nullopt;
  return top;
}

std::vector<std::string> Service::ceilings(const std::string& dir) const {
  std::vector<std::string> out;
  auto root_abs = resolver_->Abs("/");
  if (!root_abs) return out;
  const std::string root = canonPath(*root_abs);
  if (root == "/") return out;
  out.push_back(Parent(root));
  // A folder served from elsewhere (a project opened from outside the
  // root) has its own boundary: the folder above it.
  if (auto top = servedTop(dir)) out.push_back(Parent(*top));
  return out;
}

base::Result<base::Fd> Service::confinement(const HeldFolder& held, const std::string& dir,
                                           const std::string& out_dir, bool scratch) const {
  // git goes back to its work tree and repository by name (it enters the
  // work tree's path and opens its index by path), so a folder swapped for a
  // link while it runs would lead it elsewhere whatever folder it started
  // in. The kernel holds it to the folder that was checked, and to the
  // files root, by their inodes.
  auto root = resolver_->Abs("/");
  if (!root) return base::Fail(root.error());
  base::Fd root_fd(::open(root->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd.valid()) return base::Fail(base::PathError("open", *root, errno));
  base::Fd null_fd(::open("/dev/null", O_PATH | O_CLOEXEC));
  if (!null_fd.valid()) return base::Fail(base::PathError("open", "/dev/null", errno));
  std::vector<int> dirs = {held.fd.get(), root_fd.get()};
  // A project served from elsewhere keeps its repository at its top, which
  // a git in one of its folders changes too.
  base::Fd top_fd;
  if (auto top = servedTop(dir)) {
    top_fd = base::Fd(::open(top->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (top_fd.valid()) dirs.push_back(top_fd.get());
  }
  base::Fd out_fd;
  // A relative one lies in the project, where git runs.
  if (!out_dir.empty() && out_dir.front() == '/') {
    out_fd = base::Fd(::open(out_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!out_fd.valid()) return base::Fail(base::PathError("open", out_dir, errno));
    dirs.push_back(out_fd.get());
  }
  // The user's signing program keeps its locks and its agent's sockets in
  // its own folders; the programs a repository may start (hooks, filters)
  // keep their scratch files in the temporary and cache folders, and their
  // tools' caches and settings in the home folder's hidden folders and files
  // (a package manager's cache, a tool's history). Those that are not there
  // are left out.
  const std::string home = base::HomeDir().value_or("");
  std::string gnupg = base::Getenv("GNUPGHOME");
  if (gnupg.empty() && !home.empty()) gnupg = base::JoinPath(home, ".gnupg");
  // gpg's sockets lie in /run/user/<uid>/gnupg where that folder exists.
  std::vector<std::string> extra = {gnupg, "/run/user/" + std::to_string(::getuid()) + "/gnupg"};
  if (scratch) {
    std::string cache = base::Getenv("XDG_CACHE_HOME");
    if (cache.empty() && !home.empty()) cache = base::JoinPath(home, ".cache");
    extra.push_back(base::TempDir());
    extra.push_back(cache);
  }
  std::vector<base::Fd> extra_fds;
  for (const std::string& d : extra) {
    if (d.empty() || d.front() != '/') continue;
    base::Fd fd(::open(d.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) continue;
    dirs.push_back(fd.get());
    extra_fds.push_back(std::move(fd));
  }
  std::vector<int> files = {null_fd.get()};
  if (scratch && !home.empty()) {
    // Each hidden entry as it is now, a link in its place not followed.
    std::error_code ec;
    size_t taken = 0;
    for (fs::directory_iterator it(home, ec), end; !ec && it != end && taken < kMaxHiddenEntries; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.size() < 2 || name[0] != '.' || name == "..") continue;
      base::Fd fd(::open(it->path().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!fd.valid()) continue;
      struct stat st;
      if (::fstat(fd.get(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        dirs.push_back(fd.get());
      } else if (S_ISREG(st.st_mode)) {
        files.push_back(fd.get());
      } else {
        continue;
      }
      extra_fds.push_back(std::move(fd));
      ++taken;
    }
  }
  return base::WriteConfinement(dirs, files);
}

RunOutcome Service::launch(const GitRun& run) const {
  const std::shared_ptr<const HeldFolder> held = pins_->Find(run.dir);
  const int dir_fd = held ? held->fd.get() : -1;

  std::vector<std::string> env = gitEnv();
  // git never looks for a repository above the files root (or above the
  // served folder the run is in): a repository that encloses the root, such
  // as a dotfiles repository in the home folder, is not found. Entries after
  // the empty one are taken as they are, being resolved already.
  if (const auto tops = run.look_above_root ? std::vector<std::string>() : ceilings(run.dir); !tops.empty()) {
    std::string value = EnvValue(env, "GIT_CEILING_DIRECTORIES");
    if (!value.empty()) value += ':';
    for (const auto& t : tops) value += ':' + t;
    SetEnv(env, "GIT_CEILING_DIRECTORIES=" + value);
  }
  if (run.no_local) SetEnv(env, std::string(kNoLocalProtocols));

  const size_t at = subCommandAt(run.args);
  const std::string_view sub = at < run.args.size() ? std::string_view(run.args[at]) : std::string_view();
  const bool transfer = IsTransfer(sub);

  // git changes only what lies beneath the folder that was checked (and the
  // files root), whatever its path leads to by the time git goes back to it
  // by name; with programs on, the programs it starts keep their scratch
  // folders too. Transfers are left out: ssh and the user's credential
  // helpers keep their files in the home folder.
  base::Fd confined;
  if (held && !transfer) {
    auto ruleset = confinement(*held, run.dir, run.out_dir, exec_allowed);
    if (!ruleset) {
      RunOutcome r;
      r.start_error = ruleset.error().message();
      return r;
    }
    confined = std::move(*ruleset);
  }
  const int confine_fd = confined.valid() ? confined.get() : -1;

  ProgramConfig cfg;
  if (!exec_allowed || transfer) {
    // Read in the same folder and with the same environment as the run.
    RunOutcome listed = SpawnCapture(run.program, {"config", "--show-scope", "-z", "--get-regexp", std::string(kProgramKeys)},
                                     run.dir, env, {}, std::chrono::nanoseconds::zero(), dir_fd, confine_fd);
    if (listed.ok()) cfg = ParseProgramConfig(listed.out);
  }

  std::vector<std::string> args;
  auto set = [&](std::string entry) {
    args.emplace_back("-c");
    args.push_back(std::move(entry));
  };
  set("core.fsmonitor=false");
  if (!exec_allowed) {
    set("core.hooksPath=/dev/null");
    // An empty command is no filter; one marked required then fails the
    // run instead of storing or writing the file unfiltered.
    for (const auto& f : cfg.filters) {
      set("filter." + f + ".clean=");
      set("filter." + f + ".smudge=");
      set("filter." + f + ".process=");
    }
    for (const auto& m : cfg.merge_drivers) set("merge." + m + ".driver=" + std::string(kTextMerge));
    if (cfg.repo.contains("gpg.program") || cfg.repo.contains("gpg.openpgp.program")) {
      set("gpg.program=" + ValueOr(cfg, "gpg.openpgp.program", ValueOr(cfg, "gpg.program", "gpg")));
    }
    if (cfg.repo.contains("gpg.x509.program")) set("gpg.x509.program=" + ValueOr(cfg, "gpg.x509.program", "gpgsm"));
    if (cfg.repo.contains("gpg.ssh.program")) set("gpg.ssh.program=" + ValueOr(cfg, "gpg.ssh.program", "ssh-keygen"));
  }

  std::vector<std::string> extra;  // options of the sub-command itself
  if (ShowsDiffs(sub)) extra = {"--no-ext-diff", "--no-textconv"};
  if (transfer) {
    // The environment's settings win over every configuration file.
    if (cfg.repo.contains("core.sshcommand") && !HasEnv(env, "GIT_SSH_COMMAND")) {
      const std::string ssh = HasEnv(env, "GIT_SSH") ? base::ShellQuote(EnvValue(env, "GIT_SSH")) : "ssh";
      SetEnv(env, "GIT_SSH_COMMAND=" + ValueOr(cfg, "core.sshcommand", ssh));
    }
    if (cfg.repo.contains("core.askpass") && !HasEnv(env, "GIT_ASKPASS")) {
      SetEnv(env, "GIT_ASKPASS=" + ValueOr(cfg, "core.askpass", ""));
    }
    if (cfg.repo.contains("core.gitproxy") && !HasEnv(env, "GIT_PROXY_COMMAND")) SetEnv(env, "GIT_PROXY_COMMAND=");
    if (cfg.repo.contains("credential.helper") && !HelpersEmptied(env)) {
      // An empty helper empties the list; the user's own come back after it.
      set("credential.helper=");
      for (const auto& [key, value] : cfg.user_helpers) set(key + "=" + value);
    }
    if (sub == "push") {
      if (cfg.repo.contains("remote.receivepack")) extra.emplace_back("--receive-pack=git-receive-pack");
    } else if (cfg.repo.contains("remote.uploadpack")) {
      extra.emplace_back("--upload-pack=git-upload-pack");
    }
  }

  for (size_t i = 0; i < run.args.size(); ++i) {
    args.push_back(run.args[i]);
    if (i == at) args.insert(args.end(), extra.begin(), extra.end());
  }
  return SpawnCapture(run.program, args, run.dir, env, run.input, run.limit, dir_fd, confine_fd);
}

}  // namespace quenlor::git
