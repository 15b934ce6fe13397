// The file upload actions: a project file, confined to the project once its
// links are followed, sent to the AppStore operation in pieces of 4 MiB. The
// file is never held whole: one buffer is read per piece, and a one-byte
// look-ahead tells the last piece without asking the file's size.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <vector>

#include "pkg/base/fd.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "quenlor/v1/publish.pb.h"

#include "agent/internal/publishtool/internal.h"

namespace quenlor::publishtool::detail {

namespace {

base::Result<std::string> resolve(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return base::Fail(base::PathError("lstat", path, errno));
  return std::string(buf);
}

bool inside(const std::string& dir, const std::string& path) {
  if (dir == "/") return true;
  return path == dir || base::HasPrefix(path, dir + "/");
}

std::string outside(std::string_view name) {
  return base::Format("%s is outside the project; save the file in the project (e.g. ./recordings/) first", name);
}

// The path of what fd has open, as the kernel names it.
base::Result<std::string> openedPath(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n < 0) return base::Fail(base::PathError("readlink", link, errno));
  return std::string(buf, static_cast<size_t>(n));
}

// Reads until the buffer is full or the file ends. *ended tells the end.
base::Result<size_t> readPiece(int fd, const std::string& path, std::vector<char>& buf, bool* ended) {
  size_t n = 0;
  *ended = false;
  while (n < buf.size()) {
    ssize_t r = ::read(fd, buf.data() + n, buf.size() - n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("read", path, errno));
    }
    if (r == 0) {
      *ended = true;
      break;
    }
    n += static_cast<size_t>(r);
  }
  return n;
}

// Whether a byte follows; the file's offset stays where it was.
base::Result<bool> moreFollows(int fd, const std::string& path) {
  char b;
  for (;;) {
    ssize_t r = ::read(fd, &b, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::Fail(base::PathError("read", path, errno));
    if (r == 0) return false;
    if (::lseek(fd, -1, SEEK_CUR) < 0) return base::Fail(base::PathError("seek", path, errno));
    return true;
  }
}

v1::AppStoreScreenshotUpload* pieceOf(v1::PublishAppStore& req, std::string_view action) {
  if (action == "upload_preview") return req.mutable_upload_preview();
  if (action == "upload_attachment") return req.mutable_upload_attachment();
  return req.mutable_upload_screenshot();
}

}  // namespace

base::Result<std::string> ProjectFile(const std::string& cwd, std::string_view file) {
  const std::string name(base::TrimSpace(file));
  if (name.empty()) return base::Fail("pass file: the project path of the image, video or document to upload");
  auto dir = resolve(cwd);
  if (!dir) return base::Fail(dir.error());
  const std::string joined = name.front() == '/' ? name : base::JoinPath(*dir, name);
  auto path = resolve(joined);
  if (!path) return base::Fail(base::Errorf("can't read %s: %w", name, path.error()));
  if (!inside(*dir, *path)) return base::Fail(outside(name));
  return *path;
}

base::Result<std::string> Upload(const base::Stop& stop, Service& service, const std::string& cwd,
                                 const std::string& bundle_id, const Args& args) {
  auto path = ProjectFile(cwd, args.file);
  if (!path) return base::Fail(path.error());
  // Without blocking, so that a FIFO planted in the project cannot hold the
  // request; and not through a link that replaced the file just now.
  base::Fd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!fd.valid()) return base::Fail(base::PathError("open", *path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::PathError("stat", *path, errno));
  if (!S_ISREG(st.st_mode)) {
    return base::Fail(base::Format("can't read %s: not a regular file", base::TrimSpace(args.file)));
  }
  // A folder on the way may have been swapped for a link since the path was
  // resolved: what is open must still lie inside the project.
  auto dir = resolve(cwd);
  if (!dir) return base::Fail(dir.error());
  auto opened = openedPath(fd.get());
  if (!opened) return base::Fail(opened.error());
  if (!inside(*dir, *opened)) return base::Fail(outside(base::TrimSpace(args.file)));

  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::string upload_id =
      "tool-" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  const std::string file_name = base::PathBase(*path);
  std::vector<char> buf(kPieceSize);
  for (;;) {
    if (stop.Raised()) return base::Fail(base::Error("context canceled").WithKind("canceled"));
    bool ended = false;
    auto n = readPiece(fd.get(), *path, buf, &ended);
    if (!n) return base::Fail(n.error());
    bool last = ended;
    if (!ended) {
      auto more = moreFollows(fd.get(), *path);
      if (!more) return base::Fail(more.error());
      last = !*more;
    }
    v1::PublishAppStore req;
    req.set_bundle_id(bundle_id);
    req.set_locale(args.locale);
    v1::AppStoreScreenshotUpload* piece = pieceOf(req, args.action);
    piece->set_upload_id(upload_id);
    piece->set_chunk(buf.data(), *n);
    piece->set_last(last);
    piece->set_file_name(file_name);
    v1::PublishAppStoreResult res = service.AppStore(req);
    if (last || !res.error().empty()) return Encode(res);
  }
}

}  // namespace quenlor::publishtool::detail
