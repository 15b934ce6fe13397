// The self-test of package sharing on a real managed computer: a throw-away
// project with two chat worktrees, real npm installs and git worktrees, real
// passes through the share daemon, and checks after each step.
#include <sys/stat.h>


#include "agent/internal/pkgshare/pkgshare.h"
#include "agent/internal/trash/tree.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"

extern char** environ;

namespace quenlor::pkgshare {

namespace {


/// Deletes the tree without following links; nothing there is success.
base::Status removeTree(const std::string& path) {
  if (!base::FileExists(base::DirName(path))) return base::Ok();
  auto parent = trash::OpenPathNoFollow(base::DirName(path));
  if (!parent) return base::Fail(parent.error());
  return trash::RemoveTree(parent->get(), base::PathBase(path), path);
}

/// The test's project and its chat worktrees in the test folder.
std::string projectIn(const std::string& dir) { return base::JoinPath(dir, "proj"); }
std::string chatIn(const std::string& dir, const std::string& name) {
  return dir + "/.quenlor/worktrees/proj/" + name;
}

struct SelfTestRun {
  const base::Stop& ctx;
  Sharer& s;
  std::string socket;
  std::string dir;
  const std::function<void(const std::string&)>& logf;

  std::string proj() const { return projectIn(dir); }
  std::string wt(const std::string& name) const { return chatIn(dir, name); }

  base::Result<std::string> run(const std::string& in, const std::string& program, std::vector<std::string> args) {
    base::Command c;
    c.program = program;
    c.args = args;
    c.dir = in;
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    for (const char* kv : {"GIT_AUTHOR_NAME=selftest", "GIT_COMMITTER_NAME=selftest",
                           "GIT_AUTHOR_EMAIL=selftest@quenlor.invalid", "GIT_COMMITTER_EMAIL=selftest@quenlor.invalid",
                           "npm_config_audit=false", "npm_config_fund=false", "npm_config_update_notifier=false"})
      env.emplace_back(kv);
    c.env = env;
    auto out = base::RunCapture(c, std::chrono::nanoseconds(0), &ctx);
    const std::string joined = base::Join(args, ' ');
    if (!out) return base::Fail(base::Format("%s %s in %s: %s\n", program, joined, in, out.error().message()));
    const std::string text = std::string(base::TrimSpace(out->out + out->err));
    if (!out->status.ok())
      return base::Fail(base::Format("%s %s in %s: %s\n%s", program, joined, in, out->status.ToString(), text));
    return text;
  }
  std::string version(const std::string& in) {
    auto v = run(in, "node", {"-p", "require(\"pkg-a/package.json\").version"});
    return v ? *v : "error: " + v.error().message();
  }
  std::optional<Mount> mounted(const std::string& nm) {
    for (const Mount& m : s.mounts())
      if (m.Target == nm) return m;
    return std::nullopt;
  }
  base::Status check(bool ok, const std::string& text) {
    if (!ok) return base::Fail("FAIL: " + text);
    logf("ok: " + text);
    return base::Ok();
  }

#define TRY(expr)                                 \
  do {                                            \
    if (auto r_ = (expr); !r_) return base::Fail(r_.error()); \
  } while (0)

  base::Status prepare() {
    if (!s.Available()) return base::Fail(base::Format("FAIL: the share daemon isn't running (%s)", socket));
    (void)cleanup();
    for (const char* v : {"1.0.0", "2.0.0"}) {
      const std::string pkg = dir + "/src/pkg-a-" + v;
      TRY(base::MkdirAll(pkg, 0755));
      TRY(base::WriteFileAtomic(pkg + "/package.json",
                                base::Format("{\"name\":%q,\"version\":%q,\"main\":\"index.js\"}", "pkg-a", v), 0644));
      std::string pad;
      for (int i = 0; i < 20000; ++i) pad += "// padding\n";
      TRY(base::WriteFileAtomic(pkg + "/index.js", base::Format("module.exports = %q;\n", v) + pad, 0644));
      TRY(base::MkdirAll(proj() + "/vendor", 0755));
      TRY(run(pkg, "npm", {"pack", "--pack-destination", proj() + "/vendor"}));
    }
    TRY(base::WriteFileAtomic(proj() + "/package.json",
                              R"({"name":"proj","version":"1.0.0","dependencies":{"pkg-a":"file:vendor/pkg-a-1.0.0.tgz"}})",
                              0644));
    TRY(base::WriteFileAtomic(proj() + "/.gitignore", "node_modules/\n", 0644));
    TRY(run(proj(), "npm", {"install", "--prefer-offline"}));
    TRY(run(proj(), "git", {"init", "-q", "-b", "main"}));
    TRY(run(proj(), "git", {"add", "-A"}));
    TRY(run(proj(), "git", {"commit", "-qm", "init"}));
    TRY(run(proj(), "git", {"worktree", "add", "-q", "-b", "selftest-c1", wt("c1")}));
    Report r = s.Pass(ctx);
    TRY(check(r.Promoted == 1 && r.Mounted == 1 && r.Errors.empty(),
              base::Format("a new chat shares the project's install (promoted %d, mounted %d, errors %v)", r.Promoted,
                           r.Mounted, "[" + base::Join(r.Errors, ' ') + "]")));
    auto mp = mounted(proj() + "/node_modules"), mc = mounted(wt("c1") + "/node_modules");
    TRY(check(mp && mc && mp->Lower == mc->Lower && base::HasPrefix(mp->Lower, s.store() + "/"),
              "project and chat are overlays of the same stored install"));
    TRY(check(version(wt("c1")) == "1.0.0", base::Format("the chat resolves pkg-a 1.0.0 (got %s)", version(wt("c1")))));
    TRY(run(wt("c1"), "npm", {"install", "--prefer-offline", "pkg-a@file:vendor/pkg-a-2.0.0.tgz"}));
    const std::string stored = base::ReadFile(mp->Lower + "/pkg-a/package.json").value_or("");
    TRY(check(version(wt("c1")) == "2.0.0" && version(proj()) == "1.0.0" &&
                  stored.find("\"1.0.0\"") != std::string::npos,
              base::Format("an upgrade inside the chat stays in the chat (chat %s, project %s)", version(wt("c1")),
                           version(proj()))));
    TRY(run(proj(), "git", {"worktree", "add", "-q", "-b", "selftest-c2", wt("c2")}));
    TRY(run(wt("c2"), "npm", {"install", "--prefer-offline"}));
    TRY(check(!mounted(wt("c2") + "/node_modules"), "a chat's own install is a plain folder"));
    r = s.Pass(ctx);
    TRY(check(r.Replaced == 1 && r.Freed > 0 && r.Errors.empty() && mounted(wt("c2") + "/node_modules") &&
                  version(wt("c2")) == "1.0.0",
              base::Format("its copy is replaced by the share (replaced %d, freed %d bytes, errors %v)", r.Replaced,
                           static_cast<long long>(r.Freed), "[" + base::Join(r.Errors, ' ') + "]")));
    if (auto st = s.UnmountUnder(wt("c2")); !st) return base::Fail(st.error().Wrap("FAIL: unmount"));
    TRY(run(proj(), "git", {"worktree", "remove", "--force", wt("c2")}));
    TRY(check(!base::IsDir(wt("c2")) && !mounted(wt("c2") + "/node_modules"), "a removed chat leaves no share behind"));
    r = s.Pass(ctx);
    TRY(check(r.Promoted == 0 && r.Mounted == 0 && r.Replaced == 0 && r.Errors.empty(),
              base::Format("a second pass changes nothing ({Mounted:%d Replaced:%d Promoted:%d Freed:%d Errors:[%s]})",
                           r.Mounted, r.Replaced, r.Promoted, static_cast<long long>(r.Freed),
                           base::Join(r.Errors, ' '))));
    return base::Ok();
  }

  base::Status afterRestart() {
    if (!s.Available()) return base::Fail(base::Format("FAIL: the share daemon isn't running (%s)", socket));
    TRY(check(mounted(proj() + "/node_modules") && mounted(wt("c1") + "/node_modules"),
              "the shares are mounted again after the restart"));
    TRY(check(version(wt("c1")) == "2.0.0" && version(proj()) == "1.0.0",
              base::Format("each kept its own changes (chat %s, project %s)", version(wt("c1")), version(proj()))));
    return base::Ok();
  }

  base::Status cleanup() {
    std::vector<std::string> entries;
    if (auto lock = base::ReadFile(proj() + "/package-lock.json"))
      entries.push_back(base::JoinPath(s.store(), LockKey(*lock)));
    for (const Mount& m : s.mounts())
      if (base::HasPrefix(m.Target, dir + "/") && base::HasPrefix(m.Lower, s.store() + "/"))
        entries.push_back(base::DirName(m.Lower));
    if (s.Available())
      if (auto st = s.UnmountUnder(dir); !st) return base::Fail(st.error().Wrap("cleanup"));
    if (auto st = removeTree(dir); !st) return base::Fail(st.error().Wrap("cleanup"));
    for (const std::string& e : entries) (void)removeTree(e);
    return base::Ok();
  }
#undef TRY
};

}  // namespace

base::Status SelfTest(const base::Stop& ctx, Deps deps, const std::string& dir, const std::string& phase,
                      const std::function<void(const std::string&)>& logf) {
  // The sharer of the run considers the test's project and its chats only.
  deps.Dirs = [dir] {
    std::vector<std::string> d{projectIn(dir)};
    for (const char* n : {"c1", "c2"})
      if (base::IsDir(chatIn(dir, n))) d.push_back(chatIn(dir, n));
    return d;
  };
  const std::string socket = deps.Socket;
  Sharer s(std::move(deps));
  SelfTestRun t{ctx, s, socket, dir, logf};
  if (phase == "prepare") return t.prepare();
  if (phase == "after-restart") return t.afterRestart();
  if (phase == "cleanup") return t.cleanup();
  if (phase == "all") {
    auto prepared = t.prepare();
    auto cleaned = t.cleanup();
    if (!prepared) return prepared;
    return cleaned;
  }
  return base::Fail(base::Format("unknown phase %q (prepare, after-restart, cleanup, all)", phase));
}

}  // namespace quenlor::pkgshare
