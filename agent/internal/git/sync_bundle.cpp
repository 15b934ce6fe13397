// Sync bundles and fast-forward merges from sync refs: the source lists its
// branches and writes one bundle file of all of them, the target checks the
// file, fetches it into sync refs and moves its branches forward.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include "agent/internal/git/git.h"
#include "agent/internal/git/launch.h"
#include "agent/internal/git/pin.h"
#include "agent/internal/git/settle_internal.h"
#include "agent/internal/git/spawn.h"
#include "agent/internal/git/state.h"
#include "pkg/base/digest.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"


namespace quenlor::git {
namespace fs = std::filesystem;

std::chrono::nanoseconds settleAcquireTimeout = std::chrono::seconds(60);

namespace {

bool IsHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

/// A full object name (SHA-1 or SHA-256): never read as an option or a ref.
bool IsObjectId(std::string_view s) { return (s.size() == 40 || s.size() == 64) && IsHex(s); }

/// A bundle file argument: absolute, so that it never lands in the project
/// and is never read as an option.
base::Status CheckBundlePath(const std::string& file) {
  if (file.empty() || file.front() != '/') return base::Fail(base::Format("bundle file %q is not an absolute path", file));
  return base::Ok();
}

/// The file as a bundle: a v2 or v3 header ended by an empty line, then a
/// pack whose trailing checksum matches its data. Read in pieces, so a large
/// bundle is never held in memory. Catches a truncated or damaged file
/// before git is given it.
base::Status CheckBundleData(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathError("open", file, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(base::PathError("stat", file, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Format("the bundle %q is not a file", file));
  const uint64_t size = static_cast<uint64_t>(st.st_size);

  auto damaged = [](std::string_view why) {
    return base::Fail(base::Format("the bundle is damaged or incomplete (%s)", why));
  };

  std::array<char, 64 * 1024> buf{};
  uint64_t pos = 0;  // bytes consumed of the file
  // The header: lines up to the first empty one, at most 64 MiB of them.
  constexpr uint64_t kMaxHeader = 64ull << 20;
  std::string line;
  bool first = true, sha256 = false, ended = false;
  size_t have = 0, at = 0;
  while (!ended) {
    if (at == have) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(base::PathError("read", file, errno));
      if (n == 0) return damaged("it ends inside its header");
      have = static_cast<size_t>(n);
      at = 0;
    }
    const char c = buf[at++];
    ++pos;
    if (pos > kMaxHeader) return damaged("its header is too long");
    if (c != '\n') {
      line.push_back(c);
      continue;
    }
    if (first) {
      if (line != "# v2 git bundle" && line != "# v3 git bundle") {
        return base::Fail("not a git bundle: the file doesn't start like one");
      }
      first = false;
    } else if (line.empty()) {
      ended = true;
    } else if (line == "@object-format=sha256") {
      sha256 = true;
    }
    line.clear();
  }

  const size_t hash_len = sha256 ? 32 : 20;
  const uint64_t pack_start = pos;
  if (size < pack_start + 12 + hash_len) return damaged("its data is cut short");
  const uint64_t hashed_end = size - hash_len;

  base::Digester digest(sha256 ? base::DigestKind::kSha256 : base::DigestKind::kSha1);
  std::string trailer;
  bool head_checked = false;
  std::string head;  // the pack's first 12 bytes
  auto feed = [&](const char* p, size_t n) -> base::Status {
    while (n > 0) {
      if (pos < hashed_end) {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(n, hashed_end - pos));
        if (!head_checked) {
          head.append(p, std::min<size_t>(take, 12 - head.size()));
          if (head.size() == 12) {
            head_checked = true;
            const auto version = static_cast<unsigned char>(head[7]);
            if (head.compare(0, 4, "PACK") != 0 || head[4] || head[5] || head[6] || (version != 2 && version != 3)) {
              return damaged("its data is not a git pack");
            }
          }
        }
        digest.Add(std::string_view(p, take));
        p += take;
        n -= take;
        pos += take;
      } else {
        trailer.append(p, n);
        pos += n;
        n = 0;
      }
    }
    return base::Ok();
  };
  if (auto s = feed(buf.data() + at, have - at); !s) return s;
  while (pos < size) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::PathError("read", file, errno));
    if (n == 0) return damaged("the file shrank while it was read");
    if (auto s = feed(buf.data(), static_cast<size_t>(n)); !s) return s;
  }
  if (trailer != digest.Sum()) {
    return damaged("its checksum does not match its data");
  }
  return base::Ok();
}

}  // namespace

base::Result<bool> Service::EnsureRepo(std::string_view path) const {
  auto abs = resolver_->Abs(path);
  if (!abs) return base::Fail(abs.error());
  // The files root holds the projects; made a repository, every project
  // would become part of it.
  if (isWorkspaceRoot(*abs)) return base::Fail(ErrWorkspaceRoot);
  if (auto made = base::MkdirAll(*abs, 0755); !made) return base::Fail(made.error());
  FolderPin pin;
  auto dir = openFolder(path, pin);
  if (!dir) return base::Fail(dir.error());
  if (ownsRepo(*dir)) {
    auto top = run(*dir, {"rev-parse", "--show-toplevel"});
    if (top && canonPath(base::TrimSpace(*top)) == canonPath(*dir)) return true;
  }
  // A repository of the folder's own that is not the project's (its data
  // elsewhere, through a ".git" file) is never taken over.
  std::error_code ec;
  if (fs::exists(fs::path(*dir) / ".git", ec)) return base::Fail(ErrNotRepo);
  if (auto init = run(*dir, {"init", "-q", "-b", "main"}); !init) return base::Fail(init.error());
  return false;
}

base::Result<std::map<std::string, std::string>> Service::RefTips(std::string_view path) const {
  FolderPin pin;
  auto dir = openRepo(path, pin);
  if (!dir) return base::Fail(dir.error());
  // lstrip rather than short: a tag of the same name would make the short
  // form "heads/<name>", which is not the branch's name.
  auto out = run(*dir, {"for-each-ref", "--format=%(refname:lstrip=2) %(objectname)", "refs/heads"});
  if (!out) return base::Fail(out.error());
  std::map<std::string, std::string> tips;
  for (const auto& line : base::Split(base::TrimSpace(*out), '\n')) {
    const size_t sp = line.find(' ');
    if (sp == std::string::npos || sp == 0) continue;
    tips[line.substr(0, sp)] = std::string(base::TrimSpace(std::string_view(line).substr(sp + 1)));
  }
  return tips;
}

base::Result<std::string> Service::CurrentBranch(std::string_view path) const {
  FolderPin pin;
  auto dir = openRepo(path, pin);
  if (!dir) return base::Fail(dir.error());
  auto out = run(*dir, {"symbolic-ref", "--short", "HEAD"});
  if (!out) return base::Fail(out.error());
  return std::string(base::TrimSpace(*out));
}

base::Result<std::vector<std::string>> Service::HasObjects(std::string_view path,
                                                           const std::vector<std::string>& ids) const {
  FolderPin pin;
  auto dir = openRepo(path, pin);
  if (!dir) return base::Fail(dir.error());
  std::vector<std::string> present;
  for (const auto& id : ids) {
    // Ids come from the other computer: only full object names are asked
    // about, so that none is read as an option or resolved as a ref here.
    if (!IsObjectId(id)) continue;
    GitRun run;
    run.dir = *dir;
    run.args = {"cat-file", "-e", id};
    if (launch(run).ok()) {
      present.push_back(id);
    }
  }
  return present;
}

base::Result<bool> Service::IsDirty(std::string_view path) const {
  FolderPin pin;
  auto dir = openRepo(path, pin);
  if (!dir) return base::Fail(dir.error());
  auto out = run(*dir, {"status", "--porcelain"});
  if (!out) return base::Fail(out.error());
  return !base::TrimSpace(*out).empty();
}

std::vector<std::string> settleIdent(std::vector<std::string> args) {
  std::vector<std::string> all = {"-c", "user.name=" + std::string(Service::kSyncName), "-c",
                                  "user.email=" + std::string(Service::kSyncEmail)};
  all.insert(all.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return all;
}

base::Result<std::string> wipCommitAt(const Service& svc, const std::string& dir, std::string_view message) {
  if (auto add = svc.run(dir, {"add", "-A"}); !add) return base::Fail(add.error());
  if (auto commit = svc.run(dir, settleIdent({"commit", "--no-verify", "--no-gpg-sign", "-m", std::string(message)}));
      !commit) {
    return base::Fail(commit.error());
  }
  auto head = svc.run(dir, {"rev-parse", "HEAD"});
  if (!head) return base::Fail(head.error());
  return std::string(base::TrimSpace(*head));
}

base::Result<std::string> Service::WipCommit(std::string_view path, std::string_view message) const {
  FolderPin pin;
  auto dir = openRepo(path, pin);
  if (!dir) return base::Fail(dir.error());
  return wipCommitAt(*this, *dir, message);
}

base::Result<bool> Service::BundleCreate(std::string_view path, const std::string& bundle_file,
                                         const std::vector<std::string>& known) const {
  FolderPin pin;
  auto dir = openRepo(path, pin);
  if (!dir) return base::Fail(dir.error());
  if (auto ok = CheckBundlePath(bundle_file); !ok) return base::Fail(ok.error());
  std::vector<std::string> args = {"bundle", "create", bundle_file, "--branches"};
  // Only object names that are here: anything else would be read as an
  // option or a ref, and a commit this repository lacks (which can hold
  // back nothing of it) would fail the whole bundle.
  std::string ask;
  for (const auto& id : known) {
    if (IsObjectId(id)) ask += id + "\n";
  }
  if (!ask.empty()) {
    auto checked = runInput(*dir, ask, {"cat-file", "--batch-check=%(objectname) %(objecttype)"});
    if (!checked) return base::Fail(checked.error());
    bool first = true;
    for (const auto& line : base::Split(*checked, '\n')) {
      const size_t sp = line.find(' ');
      if (sp == std::string::npos || line.substr(sp + 1) != "commit") continue;
      if (first) args.emplace_back("--not");
      first = false;
      args.push_back(line.substr(0, sp));
    }
  }
  // git writes the bundle through a lock file and renames it into place,
  // so a failed run leaves no partial file.
  auto out = runWritingTo(*dir, base::DirName(bundle_file), args);
  if (out) return true;
  const std::string& msg = out.error().message();
  if (msg.find("empty bundle") != std::string::npos ||
      msg.find("Refusing to create empty bundle") != std::string::npos) {
    return false;
  }
  return base::Fail(out.error());
}

base::Status Service::BundleVerify(std::string_view path, const std::string& bundle_file) const {
  FolderPin pin;
  auto dir = openRepo(path, pin);
  if (!dir) return base::Fail(dir.error());
  if (auto ok = CheckBundlePath(bundle_file); !ok) return ok;
  if (auto data = CheckBundleData(bundle_file); !data) return data;
  auto out = run(*dir, {"bundle", "verify", bundle_file});
  if (out) return base::Ok();
  const std::string& msg = out.error().message();
  if (msg.find("lacks these prerequisite") != std::string::npos) {
    return base::Fail(base::Error(
        "the bundle doesn't fit this repository: it builds on commits that aren't here (is it from another project?)",
        out.error()));
  }
  return base::Fail(out.error());
}

base::Status Service::FetchBundle(std::string_view path, const std::string& bundle_file) const {
  FolderPin pin;
  auto dir = openRepo(path, pin);
  if (!dir) return base::Fail(dir.error());
  if (auto ok = CheckBundlePath(bundle_file); !ok) return ok;
  // git reads a bundle whose header is cut short as one with fewer
  // branches; checked here too, a damaged file never writes a sync ref.
  if (auto data = CheckBundleData(bundle_file); !data) return data;
  auto out = run(*dir, {"fetch", "--quiet", bundle_file, "+refs/heads/*:" + std::string(kSyncRefs) + "*"});
  if (!out) return base::Fail(out.error());
  return base::Ok();
}

base::Status Service::MarkSyncFrom(std::string_view path, std::string_view branch, std::string_view device) const {
  if (!validBranch(branch)) return base::Ok();
  if (device.empty() || device.find_first_of("/ \t\n") != std::string_view::npos ||
      device.find("..") != std::string_view::npos) {
    return base::Ok();
  }
  FolderPin pin;
  auto dir = openRepo(path, pin);
  if (!dir) return base::Fail(dir.error());
  const std::string b(branch);
  const std::string commit(
      base::TrimSpace(runOut(*dir, {"rev-parse", "--verify", "--quiet", std::string(kSyncRefs) + b})));
  if (commit.empty()) return base::Ok();
  const std::string listed = runOut(*dir, {"for-each-ref", "--format=%(refname)", std::string(kSyncFromRefs)});
  const size_t slashes = static_cast<size_t>(std::count(b.begin(), b.end(), '/'));
  for (const auto& ref : base::Split(listed, '\n')) {
    if (!base::HasPrefix(ref, kSyncFromRefs) || !base::HasSuffix(ref, "/" + b)) continue;
    const std::string_view rest = std::string_view(ref).substr(kSyncFromRefs.size());
    if (static_cast<size_t>(std::count(rest.begin(), rest.end(), '/')) != slashes + 1) continue;
    (void)run(*dir, {"update-ref", "-d", ref});
  }
  const std::string mark = std::string(kSyncFromRefs) + std::string(device) + "/" + b;
  if (auto r = run(*dir, {"update-ref", mark, commit}); !r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<Service::MergeOutcome> Service::MergeFfOnly(std::string_view path, std::string_view branch) const {
  FolderPin pin;
  auto dir = openRepo(path, pin);
  if (!dir) return base::Fail(dir.error());
  if (!validBranch(branch)) return base::Fail(base::Format("invalid branch %q", branch));
  const std::string b(branch);
  const std::string sync_ref = std::string(kSyncRefs) + b;

  // Every branch move of the package happens under the repository's merge
  // slot and cut lock, so that no merge to base, settle or worktree cut
  // sees the branch half-moved.
  auto key = commonDir(*dir);
  if (!key) return base::Fail(key.error());
  BranchMoveLocks locks(*key);
  if (!locks.Acquire(settleAcquireTimeout)) return base::Fail(std::string(kSettleBusy));

  MergeOutcome outcome;
  outcome.Branch = b;
  auto synced = run(*dir, {"rev-parse", "--verify", "--quiet", sync_ref});
  const std::string new_sha = synced ? std::string(base::TrimSpace(*synced)) : std::string();
  if (new_sha.empty()) {
    outcome.Outcome = "diverged";
    return outcome;
  }
  outcome.NewSha = new_sha;
  auto current = run(*dir, {"symbolic-ref", "--short", "HEAD"});
  const std::string checked_out = current ? std::string(base::TrimSpace(*current)) : std::string();
  auto local = run(*dir, {"rev-parse", "--verify", "--quiet", "refs/heads/" + b});
  const std::string old_sha = local ? std::string(base::TrimSpace(*local)) : std::string();

  if (old_sha.empty()) {
    base::Result<std::string> made =
        (isUnborn(*dir) || checked_out == b) ? run(*dir, {"checkout", "-q", "-B", b, sync_ref})
                                             : run(*dir, {"branch", b, new_sha});
    if (!made) return base::Fail(made.error());
    outcome.Outcome = "created";
    return outcome;
  }
  outcome.OldSha = old_sha;
  if (old_sha == new_sha) {
    outcome.Outcome = "up-to-date";
    return outcome;
  }
  if (isAncestor(*dir, old_sha, new_sha)) {
    // A branch open in another worktree of the repository moves there, so
    // that its files follow (git refuses to move it from here).
    std::string work = *dir;
    bool open_here = checked_out == b;
    if (!open_here) {
      if (auto wt = worktreeForBranch(*dir, b)) {
        std::error_code ec;
        if (fs::is_directory(*wt, ec)) {
          work = *wt;
          open_here = true;
        }
      }
    }
    auto moved = open_here ? run(work, {"merge", "--ff-only", "--quiet", sync_ref})
                           : run(*dir, {"branch", "-f", b, new_sha});
    if (!moved) return base::Fail(moved.error());
    outcome.Outcome = "updated";
    return outcome;
  }
  outcome.Outcome = "diverged";
  return outcome;
}

}  // namespace quenlor::git
