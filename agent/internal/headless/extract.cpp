// Unpacking an update package: a gzip-compressed tar archive read entry by
// entry with the store module's libarchive reader, each entry's name and
// kind checked here before anything is written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent/internal/headless/update.h"
#include "agent/internal/storecopy/targz.h"
#include "pkg/base/fd.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::headless {
namespace {

using storecopy::TarEntry;
using storecopy::TarGzReader;

/// Writes the entry's data to path: exactly its declared size.
base::Status WriteEntry(TarGzReader& in, const std::string& path, uint64_t size, mode_t mode) {
  if (auto st = base::MkdirAll(base::DirName(path), 0755); !st) return st;
  base::Fd fd(::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return base::Fail(base::PathError("open", path, errno));
  char buf[64 * 1024];
  uint64_t left = size;
  for (;;) {
    auto n = in.Read(buf, sizeof buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    if (*n > left) return base::Fail(base::Errorf("tar: %q holds more than its %d bytes", path, size));
    if (!base::WriteFull(fd.get(), std::string_view(buf, *n))) return base::Fail(base::PathError("write", path, errno));
    left -= *n;
  }
  if (left > 0) return base::Fail("tar: unexpected end of archive");
  if (::close(fd.release()) != 0) return base::Fail(base::PathError("close", path, errno));
  return base::Ok();
}

}  // namespace

base::Result<std::string> ExtractTarGz(const std::string& archive, const std::string& dest,
                                       const ExtractLimits& limits) {
  auto in = TarGzReader::FromFile(archive, 0);
  if (!in) return base::Fail(in.error());

  std::string top;
  uint64_t entries = 0, total = 0;
  for (;;) {
    auto next = (*in)->Next();
    if (!next) return base::Fail(next.error());
    if (!*next) break;
    const TarEntry& e = **next;
    const std::string& name = e.path;

    if (++entries > limits.max_entries)
      return base::Fail(base::Errorf("package has more than %d entries", limits.max_entries));
    const std::string clean = safepath::Clean(name);
    if (name.empty() || clean == "." || clean == ".." || clean.front() == '/' || base::HasPrefix(clean, "../"))
      return base::Fail(base::Errorf("unsafe path %q", name));
    std::string slashed = clean;
    for (char& c : slashed)
      if (c == '\\') c = '/';
    const std::string first = slashed.substr(0, slashed.find('/'));
    if (top.empty()) {
      top = first;
    } else if (first != top) {
      return base::Fail("package has more than one top-level folder");
    }

    const std::string target = base::JoinPath(dest, clean);
    if (e.kind == TarEntry::Kind::kFile) {
      if (e.size > limits.max_file)
        return base::Fail(base::Errorf("file %q is larger than %d bytes", name, limits.max_file));
      total += e.size;
      if (total > limits.max_total)
        return base::Fail(base::Errorf("package unpacks to more than %d bytes", limits.max_total));
      if (auto st = WriteEntry(**in, target, e.size, static_cast<mode_t>((e.perm & 0755) | 0600)); !st)
        return base::Fail(st.error());
    } else if (e.kind == TarEntry::Kind::kDir) {
      if (auto st = base::MkdirAll(target, 0755); !st) return base::Fail(st.error());
    }
    // Links (hard links too, whatever data they carry), devices and pipes
    // are not made.
  }
  if (top.empty()) return base::Fail("empty package");
  const std::string folder = base::JoinPath(dest, top);
  struct stat st {};
  if (::lstat(base::JoinPath(folder, "install.sh").c_str(), &st) != 0) return base::Fail("package has no install.sh");
  return folder;
}

}  // namespace quenlor::headless
