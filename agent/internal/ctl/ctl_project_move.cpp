// Moving an app's folder to another folder ("project_move"): across file
// systems by copying, with its chat copies carried along when its list
// name changes and their git links repaired, and the stored list of extra
// apps updated. A move that fails part way leaves one whole copy of the app
// and a list entry that points at it.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "agent/internal/ctl/ctl.h"
#include "agent/internal/ctl/projects.h"
#include "agent/internal/exec/sessions.h"
#include "agent/internal/files/files.h"
#include "agent/internal/git/git.h"
#include "pkg/base/fd.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"

namespace quenlor::ctl {

namespace fs = std::filesystem;

namespace {

using nlohmann::ordered_json;

constexpr const char* kInUse =
    "couldn't move it: something on the computer is using its files (a running app, a terminal or an editor). Close "
    "it and try again";

struct MoveReq {
  std::string path;
  std::string to;
};

base::Result<MoveReq> parseMoveReq(std::string_view body) {
  auto j = base::ParseJSON(body);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail(std::string("invalid JSON: cannot read ") + j->type_name() + " as an object");
  MoveReq r;
  for (auto [key, out] : {std::pair{"path", &r.path}, std::pair{"to", &r.to}}) {
    const auto* m = base::GetMember(*j, key);
    if (!m || m->is_null()) continue;
    if (!m->is_string())
      return base::Fail(std::string("invalid JSON: \"") + key + "\" must be text, not " + m->type_name());
    *out = m->get_ref<const std::string&>();
  }
  return r;
}

}  // namespace

bool isCrossDevice(const base::Error& err) {
  const std::string& m = err.message();
  return err.code() == EXDEV || m.find("cross-device") != std::string::npos ||
         m.find("Invalid cross-device link") != std::string::npos ||
         m.find("different disk drive") != std::string::npos;
}

base::Status copyFile(const std::string& src, const std::string& dst, mode_t perm) {
  base::Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return base::Fail(base::PathError("open", src, errno));
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perm);
  if (out < 0) return base::Fail(base::PathError("open", dst, errno));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(out);
      return base::Fail(base::PathError("read", src, e));
    }
    if (n == 0) break;
    if (!base::WriteFull(out, std::string_view(buf, static_cast<size_t>(n)))) {
      const int e = errno;
      ::close(out);
      return base::Fail(base::PathError("write", dst, e));
    }
  }
  if (::close(out) != 0) return base::Fail(base::PathError("close", dst, errno));
  return base::Ok();
}

base::Status copyTree(const std::string& src, const std::string& dst, const std::string& rel) {
  const std::string from = rel.empty() ? src : src + "/" + rel;
  const std::string to = rel.empty() ? dst : dst + "/" + rel;
  struct stat st{};
  if (::lstat(from.c_str(), &st) != 0) return base::Fail(base::PathError("lstat", from, errno));
  const mode_t perm = st.st_mode & 07777;
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    ssize_t n;
    while ((n = ::readlink(from.c_str(), target.data(), target.size())) >= static_cast<ssize_t>(target.size()))
      target.resize(target.size() * 2);
    if (n < 0) return base::Fail(base::PathError("readlink", from, errno));
    target.resize(static_cast<size_t>(n));
    if (::symlink(target.c_str(), to.c_str()) != 0) return base::Fail(base::PathError("symlink", to, errno));
    return base::Ok();
  }
  if (S_ISDIR(st.st_mode)) {
    if (::mkdir(to.c_str(), perm | 0700) != 0 && errno != EEXIST) return base::Fail(base::PathError("mkdir", to, errno));
    if (::chmod(to.c_str(), perm | 0700) != 0) return base::Fail(base::PathError("chmod", to, errno));
    return base::Ok();
  }
  if (S_ISREG(st.st_mode)) return copyFile(from, to, perm);
  return base::Ok();
}

base::Status copyAll(const std::string& src, const std::string& dst, const std::string& rel) {
  if (auto s = copyTree(src, dst, rel); !s) return s;
  const std::string here = rel.empty() ? src : src + "/" + rel;
  struct stat st{};
  if (::lstat(here.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::Ok();
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(here, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) return base::Fail(base::PathError("read", here, ec.value()));
  std::sort(names.begin(), names.end());
  for (const std::string& n : names)
    if (auto s = copyAll(src, dst, rel.empty() ? n : rel + "/" + n); !s) return s;
  return base::Ok();
}

base::Status moveDir(const std::string& src, const std::string& dst, const UnshareFunc& unshare) {
  if (::rename(src.c_str(), dst.c_str()) == 0) return base::Ok();
  const int err = errno;
  const base::Error renameErr = base::PathError("rename", src, err);
  if (!isCrossDevice(renameErr)) return base::Fail(kInUse);
  // The source goes only after a whole copy sits at the target; the copy is
  // made under a temporary name, so the target's name never holds a part.
  // A source that could not then be removed is refused before copying.
  if (::access(base::DirName(src).c_str(), W_OK) != 0) return base::Fail(kInUse);
  std::string part = dst + ".quenlor-tmp-XXXXXX";
  if (!::mkdtemp(part.data()))
    return base::Fail("couldn't copy it to the other drive: " + base::PathError("mkdir", part, errno).message());
  std::error_code ec;
  auto copied = copyAll(src, part, "");
  if (copied && ::rename(part.c_str(), dst.c_str()) != 0) copied = base::Fail(base::PathError("rename", part, errno));
  if (!copied) {
    fs::remove_all(part, ec);
    return base::Fail("couldn't copy it to the other drive: " + copied.error().message());
  }
  return removeTree(src, unshare);
}

void repairChatCopies(const std::string& app, const std::string& copies, const base::Logger& log) {
  std::error_code ec;
  fs::directory_iterator it(copies, ec);
  if (ec) return;
  struct stat st{};
  if (::lstat((app + "/.git").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::vector<std::string> dirs;
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec)) dirs.push_back(it->path().string());
  std::sort(dirs.begin(), dirs.end());
  if (dirs.empty()) return;
  if (auto s = git::RepairWorktrees(app, dirs); !s)
    log.Warn("project move: repairing chat copies", {{"repo", app}, {"err", s.error()}});
}

base::Result<std::string> Ctl::projectMoveOp(std::string_view body) {
  if (!Files) return base::Fail("files aren't available on this computer");
  auto req = parseMoveReq(body);
  if (!req) return base::Fail(req.error());
  auto toDir = cleanAbsDir(req->to);
  if (!toDir) return base::Fail(toDir.error());
  const std::string to = *toDir;
  const std::string name = appName(req->path);
  if (name.empty() || name.find('/') != std::string::npos || name.front() == '.')
    return base::Fail("pick an app to move");
  const std::string kind = appKind(*Files, name);
  auto abs = Files->Abs("/" + name);
  if (!abs) return base::Fail(abs.error());
  const std::string src = cleanPath(*abs);
  const std::string root = cleanPath(Files->Root());
  if (!base::IsDir(src))
    return base::Fail(
        "this app's folder isn't where Quenlor last saw it: it may have been moved or deleted on the computer");
  if (kind.empty() && base::DirName(src) != root) return base::Fail("only an app on your list can be moved");
  if (to == src || pathInside(to, src)) return base::Fail("an app can't go inside its own folder; pick another one");
  if (to == base::DirName(src)) return base::Fail("it's already in that folder");
  const std::string own = root + "/.quenlor";
  if (to == own || pathInside(to, own)) return base::Fail("that folder is Quenlor's own; pick another one");
  const std::string folder = base::PathBase(src);
  const std::string dest = base::JoinPath(to, folder);
  if (base::ExistsNoFollow(dest))
    return base::Fail("a folder named " + folder + " is already there; pick another folder or rename that one first");
  const std::string newName = to == root ? folder : name;
  const std::string curCopies = chatCopiesDir(root, kind, name, src);
  const std::string newCopies = root + "/.quenlor/worktrees/" + newName;
  if (Sessions && Sessions->ChatsWorkingIn({src, curCopies}) > 0)
    return base::Fail("a chat is still working in this app; move it once the chat is done");

  stopWarmIn(StopWarmIn, {src, curCopies});
  releaseApp(*Files, Term.get(), src);
  const UnshareFunc unshare = unshareStep(Workspaces.get());
  // A failed removal of the source after a whole copy reached dest leaves
  // the app at dest: the list follows it there, and the error is told.
  base::Status moved = moveDir(src, dest, unshare);
  if (!moved && !base::ExistsNoFollow(dest)) {
    reopenApps(*Files);
    return base::Fail(moved.error());
  }
  bool copiesMoved = false;
  if (curCopies != newCopies && base::IsDir(curCopies) && !base::ExistsNoFollow(newCopies) &&
      base::MkdirAll(base::DirName(newCopies), 0755)) {
    if (auto s = moveDir(curCopies, newCopies, unshare); !s)
      Log.Warn("project move: chat copies stayed behind", {{"from", curCopies}, {"err", s.error()}});
    else
      copiesMoved = true;
  }
  const std::string copiesNow = copiesMoved ? newCopies : curCopies;
  repairChatCopies(dest, copiesNow, Log);

  std::lock_guard lock(openedListMu());
  const std::vector<files::OpenedApp> before = Files->Opened();
  std::vector<files::OpenedApp> list = before;
  std::erase_if(list, [&](const files::OpenedApp& o) { return o.Path == src; });
  if (to != root) list.push_back({dest, newName, kind != "opened"});
  const base::Status saved = updateFilesConfig(ConfigPath, setLinked(list));
  if (!saved && moved) {
    // The stored list still names the old place: the app goes back there,
    // so that the list and the one whole copy agree.
    if (auto back = moveDir(dest, src, unshare); !back) {
      Log.Warn("project move: couldn't move the app back", {{"from", dest}, {"err", back.error()}});
      Files->SetOpened(list);  // serve it where it is until the list is next rebuilt
      return base::Fail(saved.error());
    }
    if (copiesMoved) {
      if (auto back = moveDir(newCopies, curCopies, unshare); !back)
        Log.Warn("project move: chat copies stayed behind", {{"from", newCopies}, {"err", back.error()}});
    }
    repairChatCopies(src, base::IsDir(curCopies) ? curCopies : newCopies, Log);
    Files->SetOpened(before);
    return base::Fail(saved.error());
  }
  Files->SetOpened(list);
  if (!saved) return base::Fail(saved.error());
  if (!moved) {
    Log.Warn("project move: the old folder couldn't be removed", {{"from", src}, {"err", moved.error()}});
    return base::Fail(moved.error());
  }
  ordered_json j = ordered_json::object();
  j["path"] = "/" + newName;
  j["dir"] = dest;
  return base::EncodeJSON(j);
}

}  // namespace quenlor::ctl
