#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/internal/git/git_test_support.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "testsupport/scoped_env.h"
#include "testsupport/standin.h"

extern char** environ;

namespace quenlor::git::testing {
namespace {
namespace fs = std::filesystem;
using testsupport::StandIn;

class GitRemotes : public GitTest {
 protected:
  /// Where Bare puts a bare repository: a folder of the files root.
  std::string BarePath(const std::string& name) { return root_ + "/remotes/" + name; }
  /// A bare repository in the files root and its file:// address.
  std::string Bare(const std::string& name) {
    const std::string path = BarePath(name);
    fs::create_directories(path);
    Git(path, {"init", "-q", "--bare"});
    return "file://" + path;
  }
  std::string Head(const std::string& dir, const std::string& rev = "HEAD") {
    return Trim(Git(dir, {"rev-parse", rev}));
  }
  /// Commits a file with the content in dir.
  void CommitFile(const std::string& dir, const std::string& file, const std::string& content) {
    WriteFile(dir + "/" + file, content);
    Git(dir, {"add", "--", file});
    Git(dir, {"commit", "-q", "-m", "edit " + file});
  }
};

TEST_F(GitRemotes, ListAddRemove) {
  const std::string repo = Folder("p", true);
  // An address with a blank (a folder path) is listed whole.
  const std::string origin = Bare("origin.git"), backup = Bare("back up.git");
  ASSERT_TRUE(svc_->RemoteAdd("p", "origin", origin));
  ASSERT_TRUE(svc_->RemoteAdd("p", "backup", backup));
  Git(repo, {"remote", "set-url", "--push", "backup", "file:///elsewhere.git"});

  auto list = svc_->RemoteList("p");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->remotes_size(), 2);
  EXPECT_EQ(list->remotes(0).name(), "backup");
  EXPECT_EQ(list->remotes(0).url(), backup);
  EXPECT_EQ(list->remotes(1).name(), "origin");
  EXPECT_EQ(list->remotes(1).url(), origin);

  auto dup = svc_->RemoteAdd("p", "origin", backup);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(base::HasPrefix(dup.error().message(), "git remote: ")) << dup.error().message();

  ASSERT_TRUE(svc_->RemoteRemove("p", "backup"));
  list = svc_->RemoteList("p");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->remotes_size(), 1);
  EXPECT_EQ(list->remotes(0).name(), "origin");
  EXPECT_FALSE(svc_->RemoteRemove("p", "backup"));

  Folder("plain");
  list = svc_->RemoteList("plain");
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->remotes_size(), 0);

  // Names and addresses that git could read as options.
  const std::string config = Git(repo, {"config", "--local", "--list"});
  for (const std::string bad : {"-D", "--upload-pack=touch x", "-v"}) {
    SCOPED_TRACE(bad);
    auto a = svc_->RemoteAdd("p", bad, origin);
    ASSERT_FALSE(a);
    EXPECT_TRUE(base::HasPrefix(a.error().message(), "git: not a valid remote name")) << a.error().message();
    EXPECT_FALSE(svc_->RemoteAdd("p", "other", bad));
    EXPECT_FALSE(svc_->RemoteRemove("p", bad));
  }
  EXPECT_EQ(Git(repo, {"config", "--local", "--list"}), config);
  EXPECT_FALSE(fs::exists(repo + "/x"));
}

TEST_F(GitRemotes, ExtAddressesAreRefusedWhenUsed) {
  const std::string repo = Folder("p", true);
  Git(repo, {"config", "protocol.allow", "always"});
  const std::string marker = tmp_.Join("marker");
  const std::string url = "ext::sh -c touch% " + marker;
  // Adding only writes configuration; using it must run nothing.
  ASSERT_TRUE(svc_->RemoteAdd("p", "evil", url));
  EXPECT_FALSE(svc_->Fetch("p", "evil"));
  EXPECT_FALSE(svc_->Pull("p", "evil", "main"));
  EXPECT_FALSE(svc_->Push("p", "evil", "main", false, false));
  EXPECT_FALSE(svc_->Fetch("p", url));
  EXPECT_FALSE(svc_->Push("p", url, "main", false, false));
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(GitRemotes, FoldersOutsideTheFilesRootAreNoRemotes) {
  const std::string repo = Folder("p", true);
  // Another repository of the computer, and the ways a remote can name it.
  const std::string outside = tmp_.Join("outside.git");
  Git(tmp_.path(), {"init", "-q", "--bare", outside});
  Git(repo, {"push", "-q", outside, "main"});
  const std::string refs = Git(outside, {"for-each-ref"});
  fs::create_directory_symlink(outside, root_ + "/link.git");
  WriteFile(root_ + "/pointer/.git", "gitdir: " + outside + "\n");
  Git(repo, {"config", "url." + outside + ".insteadOf", "elsewhere:"});
  struct Case {
    const char* what;
    std::string url;
  };
  const Case cases[] = {
      {"a path", outside},
      {"a file address", "file://" + outside},
      {"a relative path", "../../outside.git"},
      {"a path git completes with .git", tmp_.Join("outside")},
      {"an address the configuration rewrites", "elsewhere:"},
      {"a link in the root", root_ + "/link.git"},
      {"a path with a closing slash that git completes to a link in the root", root_ + "/link/"},
      {"a .git file in the root", root_ + "/pointer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Git(repo, {"remote", "add", "x", c.url});
    const std::string refused = "git: the remote \"x\" is a folder outside the files root";
    auto f = svc_->Fetch("p", "x");
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), refused);
    auto pl = svc_->Pull("p", "x", "main");
    ASSERT_FALSE(pl);
    EXPECT_EQ(pl.error().message(), refused);
    auto pu = svc_->Push("p", "x", "side", false, false);
    ASSERT_FALSE(pu);
    EXPECT_EQ(pu.error().message(), refused);
    // The address itself in place of a remote's name.
    EXPECT_FALSE(svc_->Fetch("p", c.url));
    EXPECT_FALSE(svc_->Push("p", c.url, "main", false, false));
    // A push address of its own is checked too.
    Git(repo, {"remote", "set-url", "x", Bare("fine.git")});
    Git(repo, {"remote", "set-url", "--push", "x", c.url});
    EXPECT_TRUE(svc_->Fetch("p", "x"));
    EXPECT_FALSE(svc_->Push("p", "x", "main", false, false));
    // A plain git does reach the other repository each way.
    base::Command ls;
    ls.program = "git";
    ls.args = {"ls-remote", "--exit-code", c.url, "main"};
    ls.dir = repo;
    auto listed = base::RunCapture(ls, std::chrono::seconds(60));
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->status.ok()) << listed->err;
    Git(repo, {"remote", "remove", "x"});
  }
  EXPECT_EQ(Git(outside, {"for-each-ref"}), refs);
  EXPECT_EQ(Git(repo, {"for-each-ref", "refs/remotes/x"}), "");
}

TEST_F(GitRemotes, FetchPullPushThroughAFileRemote) {
  const std::string repo = Folder("p", true);
  const std::string url = Bare("origin.git");
  const std::string bare = BarePath("origin.git");
  ASSERT_TRUE(svc_->RemoteAdd("p", "origin", url));
  EXPECT_FALSE(svc_->hasUpstream(repo));
  auto pushed = svc_->Push("p", "origin", "main", true, false);
  ASSERT_TRUE(pushed) << pushed.error().message();
  EXPECT_EQ(Head(bare, "main"), Head(repo));
  EXPECT_TRUE(svc_->hasUpstream(repo));

  // Another clone moves the remote on.
  const std::string other = tmp_.Join("other");
  Git(tmp_.path(), {"clone", "-q", url, other});
  CommitFile(other, "from-other.txt", "x\n");
  Git(other, {"push", "-q", "origin", "main"});

  ASSERT_TRUE(svc_->Fetch("p", ""));  // origin
  EXPECT_EQ(Head(repo, "origin/main"), Head(other));
  auto pulled = svc_->Pull("p", "", "");
  ASSERT_TRUE(pulled) << pulled.error().message();
  EXPECT_FALSE(pulled->has_conflicts());
  EXPECT_NE(pulled->summary().find("Fast-forward"), std::string::npos) << pulled->summary();
  EXPECT_EQ(Head(repo), Head(other));

  // A rewritten commit: a plain push is refused, a forced one holds to the
  // lease, so it fails while our view of the remote is stale.
  Git(repo, {"commit", "-q", "--amend", "-m", "rewritten"});
  auto plain = svc_->Push("p", "origin", "main", false, false);
  ASSERT_FALSE(plain);
  EXPECT_TRUE(base::HasPrefix(plain.error().message(), "git push: ")) << plain.error().message();
  CommitFile(other, "more.txt", "y\n");
  Git(other, {"push", "-q", "origin", "main"});
  auto stale = svc_->Push("p", "origin", "main", false, true);
  ASSERT_FALSE(stale);
  EXPECT_NE(stale.error().message().find("stale info"), std::string::npos) << stale.error().message();
  EXPECT_EQ(Head(bare, "main"), Head(other));
  ASSERT_TRUE(svc_->Fetch("p", "origin"));
  auto forced = svc_->Push("p", "origin", "main", false, true);
  ASSERT_TRUE(forced) << forced.error().message();
  EXPECT_EQ(Head(bare, "main"), Head(repo));

  // Names that git could read as options, and refspecs in place of a branch.
  const std::string refs = Git(bare, {"for-each-ref"});
  const std::string local = Git(repo, {"for-each-ref"});
  for (const std::string bad : {"--upload-pack=touch x", "--receive-pack=touch x", "-D"}) {
    SCOPED_TRACE(bad);
    auto f = svc_->Fetch("p", bad);
    ASSERT_FALSE(f);
    EXPECT_TRUE(base::HasPrefix(f.error().message(), "git: not a valid remote name")) << f.error().message();
    EXPECT_FALSE(svc_->Pull("p", bad, ""));
    EXPECT_FALSE(svc_->Pull("p", "origin", bad));
    EXPECT_FALSE(svc_->Push("p", bad, "", false, false));
    EXPECT_FALSE(svc_->Push("p", "origin", bad, false, false));
  }
  for (const std::string refspec : {":main", "+main", "main:other"}) {
    SCOPED_TRACE(refspec);
    auto p = svc_->Push("p", "origin", refspec, false, false);
    ASSERT_FALSE(p);
    EXPECT_TRUE(base::HasPrefix(p.error().message(), "git: not a valid branch name")) << p.error().message();
    EXPECT_FALSE(svc_->Pull("p", "origin", refspec));
  }
  EXPECT_EQ(Git(bare, {"for-each-ref"}), refs);
  EXPECT_EQ(Git(repo, {"for-each-ref"}), local);
  EXPECT_FALSE(fs::exists(repo + "/x"));
}

TEST_F(GitRemotes, PullFindsItsTargetOnlyWhenAskedForNone) {
  const std::string repo = Folder("p", true);
  const std::string origin = Bare("origin.git");
  const std::string backup = Bare("backup.git");
  ASSERT_TRUE(svc_->RemoteAdd("p", "backup", backup));
  ASSERT_TRUE(svc_->RemoteAdd("p", "origin", origin));
  Git(repo, {"push", "-q", "origin", "main"});
  Git(repo, {"push", "-q", "backup", "main"});
  const std::string other = tmp_.Join("other");
  Git(tmp_.path(), {"clone", "-q", origin, other});
  Git(other, {"checkout", "-q", "-b", "topic"});
  CommitFile(other, "topic.txt", "t\n");
  Git(other, {"push", "-q", "origin", "topic"});

  // A new branch without upstream: pulled from origin (not the first-listed
  // backup), and then tracking it.
  ASSERT_TRUE(svc_->Checkout("p", "topic", true));
  auto pulled = svc_->Pull("p", "", "");
  ASSERT_TRUE(pulled) << pulled.error().message();
  EXPECT_EQ(Head(repo), Head(other));
  EXPECT_EQ(Trim(Git(repo, {"rev-parse", "--abbrev-ref", "topic@{upstream}"})), "origin/topic");

  // With the remote named nothing is looked for and no upstream is set.
  ASSERT_TRUE(svc_->Checkout("p", "side", true));
  auto named = svc_->Pull("p", "origin", "topic");
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_FALSE(svc_->hasUpstream(repo));

  // A detached head with no remote: git's own complaint.
  Git(repo, {"checkout", "-q", "--detach"});
  auto detached = svc_->Pull("p", "", "");
  ASSERT_FALSE(detached);
  EXPECT_TRUE(base::HasPrefix(detached.error().message(), "git pull: ")) << detached.error().message();
}

TEST_F(GitRemotes, PullThatStopsOnConflictsAnswersTheSummary) {
  struct Case {
    int files;
    const char* summary;
  };
  const Case cases[] = {
      {1, "Pulled — 1 file has conflicts to resolve"},
      {2, "Pulled — 2 files have conflicts to resolve"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files);
    const std::string name = "p" + std::to_string(c.files);
    const std::string repo = Folder(name, true);
    CommitFile(repo, "a.txt", "base\n");
    CommitFile(repo, "b.txt", "base\n");
    const std::string url = Bare(name + ".git");
    Git(repo, {"remote", "add", "origin", url});
    Git(repo, {"push", "-q", "-u", "origin", "main"});
    const std::string other = tmp_.Join(name + "-other");
    Git(tmp_.path(), {"clone", "-q", url, other});
    CommitFile(other, "a.txt", "theirs\n");
    if (c.files > 1) CommitFile(other, "b.txt", "theirs\n");
    Git(other, {"push", "-q", "origin", "main"});
    CommitFile(repo, "a.txt", "ours\n");
    CommitFile(repo, "b.txt", "ours\n");

    auto r = svc_->Pull(name, "", "");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->has_conflicts());
    EXPECT_EQ(r->summary(), c.summary);
    EXPECT_TRUE(svc_->mergeInProgress(repo));
  }
}

/// The proxy settings of the environment, cleared for loopback HTTP.
struct NoProxy {
  testsupport::ScopedEnv a{"http_proxy", nullptr}, b{"HTTP_PROXY", nullptr}, c{"all_proxy", nullptr},
      d{"ALL_PROXY", nullptr};
};

/// git http-backend (CGI) behind the stand-in server, asking for Basic
/// credentials user:secret.
StandIn::Reply Backend(const StandIn::Request& req, const std::string& project_root, const std::string& scratch) {
  if (req.Header("Authorization") != "Basic dXNlcjpzZWNyZXQ=") {
    return StandIn::Reply(401, "", {{"WWW-Authenticate", "Basic realm=\"git\""}});
  }
  static std::atomic<int> seq{0};
  const std::string body_path = scratch + "/body-" + std::to_string(seq++);
  WriteFile(body_path, req.body);
  base::Command cmd;
  cmd.program = Trim(ReadFile(scratch + "/exec-path")) + "/git-http-backend";
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  env.push_back("GIT_PROJECT_ROOT=" + project_root);
  env.push_back("GIT_HTTP_EXPORT_ALL=1");
  env.push_back("REQUEST_METHOD=" + req.method);
  env.push_back("PATH_INFO=" + req.path);
  env.push_back("QUERY_STRING=" + req.query);
  env.push_back("CONTENT_TYPE=" + req.Header("Content-Type"));
  env.push_back("CONTENT_LENGTH=" + std::to_string(req.body.size()));
  env.push_back("REMOTE_USER=user");
  env.push_back("REMOTE_ADDR=127.0.0.1");
  if (!req.Header("Content-Encoding").empty()) env.push_back("HTTP_CONTENT_ENCODING=" + req.Header("Content-Encoding"));
  if (!req.Header("Git-Protocol").empty()) env.push_back("GIT_PROTOCOL=" + req.Header("Git-Protocol"));
  cmd.env = env;
  const int in = ::open(body_path.c_str(), O_RDONLY | O_CLOEXEC);
  cmd.in = base::Stdio::Fd(in);
  auto out = base::RunCapture(cmd, std::chrono::seconds(60));
  ::close(in);
  if (!out) return StandIn::Reply(500, out.error().message());
  const std::string& text = out->out;
  size_t end = text.find("\r\n\r\n");
  size_t skip = 4;
  if (end == std::string::npos) {
    end = text.find("\n\n");
    skip = 2;
  }
  if (end == std::string::npos) return StandIn::Reply(500, "bad CGI answer: " + out->err);
  StandIn::Reply reply(200, text.substr(end + skip));
  for (std::string line : base::Split(text.substr(0, end), '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = line.substr(0, colon);
    const std::string value = Trim(line.substr(colon + 1));
    if (name == "Status") {
      reply.status = std::stoi(value);
    } else if (name != "Content-Length") {
      reply.headers.emplace_back(name, value);
    }
  }
  return reply;
}

/// The sign-in as git gets it from the store: a credential helper set for
/// the run through the environment.
struct HelperAuth : git::Auth {
  std::vector<std::string> EnvForGit() const override {
    return {"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=credential.helper",
            "GIT_CONFIG_VALUE_0=!f() { test \"$1\" = get && printf 'username=user\\npassword=secret\\n'; }; f"};
  }
};

TEST_F(GitRemotes, AuthenticatedSmartHTTPPush) {
  NoProxy no_proxy;
  const std::string repo = Folder("p", true);
  const std::string served = tmp_.Join("served");
  fs::create_directories(served);
  Git(served, {"init", "-q", "--bare", served + "/repo.git"});
  const std::string scratch = tmp_.Join("cgi");
  fs::create_directories(scratch);
  WriteFile(scratch + "/exec-path", Git(repo, {"--exec-path"}));

  StandIn server;
  server.Route("*", "/repo.git/*", [&](const StandIn::Request& req) { return Backend(req, served, scratch); });
  Git(repo, {"remote", "add", "origin", server.URL() + "/repo.git"});

  auto anonymous = svc_->Push("p", "origin", "main", false, false);
  ASSERT_FALSE(anonymous);
  EXPECT_TRUE(Is(anonymous.error(), ErrAuthRequired)) << anonymous.error().message();
  EXPECT_EQ(Git(served + "/repo.git", {"for-each-ref"}), "");

  Service signed_in(resolver_, std::make_shared<HelperAuth>());
  auto pushed = signed_in.Push("p", "origin", "main", true, false);
  ASSERT_TRUE(pushed) << pushed.error().message();
  EXPECT_EQ(Head(served + "/repo.git", "main"), Head(repo));
  EXPECT_FALSE(server.RequestsTo("POST", "/repo.git/git-receive-pack").empty());
  ASSERT_TRUE(signed_in.Fetch("p", "origin"));
  auto pulled = signed_in.Pull("p", "", "");
  ASSERT_TRUE(pulled) << pulled.error().message();
}

/// Whether a process still runs whose command line holds the text.
bool Running(const std::string& text) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = ReadFile(entry.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(text) == std::string::npos) continue;
    const std::string stat = ReadFile(entry.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
    return true;
  }
  return false;
}

TEST_F(GitRemotes, StalledRemoteIsKilledAtTheNetworkLimit) {
  NoProxy no_proxy;
  const std::string repo = Folder("p", true);
  // A listener that takes connections (the kernel completes them) and never answers.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string host = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  Git(repo, {"remote", "add", "origin", "http://" + host + "/stall.git"});

  Service svc(resolver_, std::make_shared<HelperAuth>());
  svc.network_timeout = std::chrono::seconds(3);
  const auto start = std::chrono::steady_clock::now();
  base::Status r;
  std::atomic<bool> done{false};
  std::thread fetch([&] {
    r = svc.Fetch("p", "origin");
    done = true;
  });
  // git's HTTP helper is up and waiting on the silent server...
  const bool seen = testsupport::WaitUntil([&] { return done || Running(host); }, std::chrono::seconds(30));
  const bool helper_ran = Running(host);
  fetch.join();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(seen && helper_ran);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "git fetch: timed out after 3s");
  EXPECT_GE(took, std::chrono::seconds(3));
  auto p = svc.Push("p", "origin", "main", false, false);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "git push: timed out after 3s");
  // A pull runs fetch and the HTTP helper below itself; the whole tree goes.
  auto pulled = svc.Pull("p", "origin", "main");
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().message(), "git pull: timed out after 3s");
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !Running(host); }, std::chrono::seconds(30)));
  ::close(fd);
}

}  // namespace
}  // namespace quenlor::git::testing
