#include "agent/internal/placeholdericon/writer.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::placeholdericon {

namespace {

std::optional<std::string> RealPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return std::nullopt;
  std::string out(real);
  free(real);
  return out;
}

base::Error Outside(const std::string& rel) {
  return base::Errorf("write %s: a link leads outside the project folder", rel);
}

}  // namespace

Writer::Writer(std::string dir, const Art& art) : dir_(std::move(dir)), art_(art) {
  root_ = RealPath(dir_).value_or("");
}

void Writer::Fail(base::Error err) {
  if (out_.err) out_.err = base::Fail(std::move(err));
}

base::Result<std::optional<std::string>> Writer::Resolve(const std::string& rel, bool create, bool followLast) {
  if (root_.empty()) return base::Fail(base::Errorf("write %s: the project folder %s can't be opened", rel, dir_));
  const std::vector<std::string> parts = base::Split(rel, '/');
  std::string cur = root_;
  for (size_t i = 0; i + 1 < parts.size(); i++) {
    const std::string next = cur + "/" + parts[i];
    struct stat st;
    if (lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT) return base::Fail(base::PathError("lstat", next, errno));
      if (!create) return std::nullopt;
      if (mkdir(next.c_str(), 0755) != 0 && errno != EEXIST) return base::Fail(base::PathError("mkdir", next, errno));
    }
    // Whatever is there now, link or folder, must resolve to a folder of
    // the project.
    auto real = RealPath(next);
    if (!real) return base::Fail(base::PathError("open", next, errno));
    if (!safepath::RelInside(root_, *real)) return base::Fail(Outside(rel));
    if (stat(real->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return base::Fail(base::PathError("mkdir", next, ENOTDIR));
    cur = *real;
  }
  std::string target = cur + "/" + parts.back();
  struct stat st;
  if (!followLast || lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
  // A linked file is written where it lives, when that is in the project.
  auto linked = base::FollowLinks(target);
  if (!linked) return base::Fail(linked.error());
  auto folder = RealPath(base::DirName(*linked));
  if (!folder || !safepath::RelInside(root_, *folder)) return base::Fail(Outside(rel));
  return *folder + "/" + base::PathBase(*linked);
}

void Writer::File(const std::string& rel, std::string_view data) {
  auto target = Resolve(rel, true, true);
  if (!target) return Fail(target.error());
  if (auto s = base::WriteFileAtomic(**target, data, 0644); !s) return Fail(s.error());
  out_.wrote.push_back(rel);
}

void Writer::PNG(const std::string& rel, const std::optional<Image>& img) {
  if (!img) return;
  auto png = picture::EncodePNG(*img);
  if (!png) return Fail(base::Errorf("encode %s: %w", rel, png.error()));
  File(rel, *png);
}

void Writer::Rewrite(const std::string& rel, std::string_view data) {
  auto target = Resolve(rel, false, true);
  if (!target) return Fail(target.error());
  if (!*target) return Fail(base::PathError("write", dir_ + "/" + rel, ENOENT));
  if (auto s = base::WriteFileAtomic(**target, data, 0644); !s) Fail(s.error());
}

bool Writer::RemoveAll(const std::string& rel) {
  auto target = Resolve(rel, false, false);
  if (!target) {
    Fail(target.error());
    return false;
  }
  if (!*target) return true;  // a folder on the way is missing: nothing to remove
  // remove_all removes a link itself and never follows links inside.
  std::error_code ec;
  std::filesystem::remove_all(**target, ec);
  if (ec) {
    Fail(base::Errorf("remove %s: %s", rel, ec.message()));
    return false;
  }
  return true;
}

Applied Writer::Done() && { return std::move(out_); }

}  // namespace quenlor::placeholdericon
