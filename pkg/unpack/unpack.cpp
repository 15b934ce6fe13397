#include "pkg/unpack/unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>

#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::unpack {
namespace {

struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

base::Error ArchiveError(archive* a) {
  const char* text = archive_error_string(a);
  return base::Error(text && *text ? text : "unknown archive error");
}

/// The reader for the kind: the decompression is fixed, not guessed.
base::Status Configure(archive* in, ArchiveKind kind) {
  int rc = ARCHIVE_OK;
  switch (kind) {
    case ArchiveKind::kTarGz:
      rc = archive_read_append_filter(in, ARCHIVE_FILTER_GZIP);
      if (rc == ARCHIVE_OK) rc = archive_read_support_format_tar(in);
      break;
    case ArchiveKind::kTarZst:
      rc = archive_read_append_filter(in, ARCHIVE_FILTER_ZSTD);
      if (rc == ARCHIVE_OK) rc = archive_read_support_format_tar(in);
      break;
    case ArchiveKind::kTarBz2:
      rc = archive_read_append_filter(in, ARCHIVE_FILTER_BZIP2);
      if (rc == ARCHIVE_OK) rc = archive_read_support_format_tar(in);
      break;
    case ArchiveKind::kZip:
      rc = archive_read_support_format_zip(in);
      break;
  }
  if (rc != ARCHIVE_OK) return base::Fail(ArchiveError(in));
  return base::Ok();
}

/// The name with root in front; an absolute name is refused here, in
/// libarchive's words, as libarchive sees only absolute names once root is
/// in front (".." and writes through links it refuses itself).
base::Result<std::string> UnderRoot(const std::string& root, const char* name) {
  if (name[0] == '/') return base::Fail("Path is absolute");
  return root + "/" + name;
}

// Whether a symbolic link named name (relative to the folder) with this
// target leads to a place inside the folder. Its folders are real ones
// (writes through links are refused), so ".." steps that come first climb
// exactly that many of them; a ".." after a step down could climb out of
// another link, and is refused.
bool LinkStaysInside(std::string_view name, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  const size_t slash = name.rfind('/');
  int64_t depth = 0;
  if (slash != std::string_view::npos) {
    for (const std::string& piece : base::Split(name.substr(0, slash), '/')) {
      if (piece.empty() || piece == ".") continue;
      if (piece == "..") return false;
      ++depth;
    }
  }
  bool down = false;
  for (const std::string& piece : base::Split(target, '/')) {
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (down || --depth < 0) return false;
    } else {
      down = true;
    }
  }
  return true;
}

// What a hard link may name: a regular file, or a link that stays inside.
// A name that is not there yet is left to the unpacker, which refuses it.
bool HardLinkTargetAllowed(const std::string& root, const std::string& target) {
  const std::string path = root + "/" + target;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return true;
  if (S_ISREG(st.st_mode)) return true;
  if (!S_ISLNK(st.st_mode)) return false;
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n > 0 && static_cast<size_t>(n) < sizeof buf && LinkStaysInside(target, std::string_view(buf, n));
}

// The bytes an archive may still put on disk.
struct Budget {
  uint64_t total_cap;
  uint64_t entry_cap;
  uint64_t used = 0;

  base::Error TotalPassed() const {
    return base::Error(base::Format("the archive unpacks to more than %d bytes, so unpacking stopped", total_cap))
        .WithKind(std::string(kTooLarge));
  }
  base::Error EntryPassed(std::string_view name) const {
    return base::Error(base::Format("%s is larger than %d bytes, so unpacking stopped", name, entry_cap));
  }
};

// Copies the entry's data; its extent (the end of its last block) is held to
// the budget before each block is written.
base::Status CopyData(archive* in, archive* out, Budget& budget, std::string_view name) {
  uint64_t extent = 0;
  for (;;) {
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    const int rc = archive_read_data_block(in, &buf, &size, &offset);
    if (rc == ARCHIVE_EOF) {
      budget.used += extent;
      return base::Ok();
    }
    if (rc < ARCHIVE_WARN) return base::Fail(ArchiveError(in));
    const uint64_t end = static_cast<uint64_t>(std::max<la_int64_t>(offset, 0)) + size;
    extent = std::max(extent, end);
    if (extent > budget.entry_cap) return base::Fail(budget.EntryPassed(name));
    if (extent > budget.total_cap - budget.used) return base::Fail(budget.TotalPassed());
    if (archive_write_data_block(out, buf, size, offset) < ARCHIVE_WARN) return base::Fail(ArchiveError(out));
  }
}

/// What ExtractRules::plain_files writes for an entry that is not a
/// folder: a regular file at path, its parents made first.
base::Status WritePlainFile(archive* in, archive* out, archive_entry* e, const std::string& path,
                            std::string_view name, Budget& budget) {
  if (auto st = base::MkdirAll(base::DirName(path), 0755); !st) return st;
  const bool is_link = archive_entry_filetype(e) == AE_IFLNK;
  std::string link_text;
  if (is_link) {
    if (const char* t = archive_entry_symlink(e)) link_text = t;
    archive_entry_set_symlink(e, nullptr);
    archive_entry_set_size(e, static_cast<la_int64_t>(link_text.size()));
  }
  archive_entry_set_hardlink(e, nullptr);
  archive_entry_set_filetype(e, AE_IFREG);
  const mode_t perm = archive_entry_perm(e) & 0777;
  archive_entry_set_perm(e, perm == 0 ? 0644 : perm);
  archive_entry_copy_pathname(e, path.c_str());
  if (archive_write_header(out, e) < ARCHIVE_WARN) return base::Fail(ArchiveError(out));
  if (is_link) {
    if (link_text.size() > budget.entry_cap) return base::Fail(budget.EntryPassed(name));
    if (link_text.size() > budget.total_cap - budget.used) return base::Fail(budget.TotalPassed());
    budget.used += link_text.size();
    if (!link_text.empty() && archive_write_data(out, link_text.data(), link_text.size()) < 0) {
      return base::Fail(ArchiveError(out));
    }
  } else if (auto st = CopyData(in, out, budget, name); !st) {
    return st;
  }
  if (archive_write_finish_entry(out) < ARCHIVE_WARN) return base::Fail(ArchiveError(out));
  return base::Ok();
}

bool HasDotDot(std::string_view name) {
  for (const std::string& piece : base::Split(name, '/')) {
    if (piece == "..") return true;
  }
  return false;
}

std::string_view FormatName(ArchiveKind kind) { return kind == ArchiveKind::kZip ? "zip" : "tar"; }

}  // namespace

base::Status ExtractByKind(const std::string& archive_path, const std::string& dest, ArchiveKind kind,
                           const ExtractLimits& limits, const ExtractRules& rules) {
  std::unique_ptr<archive, ReadFree> in(archive_read_new());
  std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
  if (!in || !out) return base::Fail("out of memory");
  if (auto st = Configure(in.get(), kind); !st) return st;
  // No ARCHIVE_EXTRACT_OWNER or _PERM: files belong to the user and get the
  // umask; ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS would refuse every entry
  // once the folder is in front, so UnderRoot refuses absolute names.
  const int flags = (rules.keep_times ? ARCHIVE_EXTRACT_TIME : 0) | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                    ARCHIVE_EXTRACT_SECURE_SYMLINKS;
  archive_write_disk_set_options(out.get(), flags);
  if (archive_read_open_filename(in.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return base::Fail(ArchiveError(in.get()));
  }
  // Joined names are cleaned against the folder's own clean name.
  const std::string clean_dest = safepath::Clean(dest);
  const std::string prefix = clean_dest == "/" ? clean_dest : clean_dest + "/";
  if (auto st = base::MkdirAll(dest, 0755); !st) return st;
  // The folder's own path without links, so that only links made by the
  // archive count as writes through a link.
  char resolved[PATH_MAX];
  if (!::realpath(dest.c_str(), resolved)) return base::Fail(base::PathError("realpath", dest, errno));
  const std::string root = resolved;

  Budget budget{limits.max_total, limits.max_entry};
  if (limits.max_ratio > 0) {
    struct stat st {};
    if (::stat(archive_path.c_str(), &st) == 0 && st.st_size > 0) {
      const uint64_t size = static_cast<uint64_t>(st.st_size);
      const uint64_t by_ratio =
          size > budget.total_cap / limits.max_ratio ? budget.total_cap : size * limits.max_ratio;
      budget.total_cap = std::min(budget.total_cap, std::max(by_ratio, limits.ratio_floor));
    }
  }
  uint64_t entries = 0;
  for (;;) {
    archive_entry* e = nullptr;
    const int rc = archive_read_next_header(in.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return base::Fail(ArchiveError(in.get()));
    const char* name = archive_entry_pathname(e);
    if (!name) return base::Fail(ArchiveError(in.get()));  // a name that cannot be read
    if (++entries > limits.max_entries) {
      return base::Fail(
          base::Format("the archive holds more than %d entries, so unpacking stopped", limits.max_entries));
    }
    std::string joined;
    if (rules.join_names) {
      const std::string target = safepath::Clean(clean_dest + "/" + name);
      if (!base::HasPrefix(target, prefix) || target.size() == prefix.size()) {
        return base::Fail(base::Error(base::Format("%s entry escapes dest: %s", FormatName(kind), name))
                              .WithKind(std::string(kEscapesDest)));
      }
      joined = target.substr(prefix.size());
      name = joined.c_str();
    }
    if (!*name) continue;
    const std::string entry_name = name;
    if (rules.plain_files) {
      // Folders are made here, not by libarchive: a name must not lead out.
      if (!rules.join_names && HasDotDot(name)) return base::Fail("Path contains '..'");
      auto under = UnderRoot(root, name);
      if (!under) return base::Fail(under.error());
      const std::string& path = *under;
      if (archive_entry_filetype(e) == AE_IFDIR) {
        if (auto st = base::MkdirAll(path, 0755); !st) return st;
        continue;
      }
      const uint64_t declared = archive_entry_size_is_set(e) ? static_cast<uint64_t>(archive_entry_size(e)) : 0;
      if (declared > budget.entry_cap) return base::Fail(budget.EntryPassed(entry_name));
      if (declared > budget.total_cap - budget.used) return base::Fail(budget.TotalPassed());
      if (auto st = WritePlainFile(in.get(), out.get(), e, path, entry_name, budget); !st) return st;
      continue;
    }
    const char* hardlink = archive_entry_hardlink(e);
    const mode_t type = archive_entry_filetype(e);
    // A bzip2 tar (the portable Git) has its links skipped: only files and
    // folders are written.
    if (kind == ArchiveKind::kTarBz2 && type == AE_IFLNK && !hardlink) continue;
    // Devices, pipes and sockets are never a tool's or the application's
    // files; they are refused, not created.
    if (!hardlink && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      return base::Fail(entry_name + ": not a folder, a link or a regular file");
    }
    if (!hardlink && type == AE_IFLNK) {
      const char* target = archive_entry_symlink(e);
      if (!target || !LinkStaysInside(entry_name, target)) {
        return base::Fail(entry_name + ": a link that leads out of the folder");
      }
    }
    const uint64_t declared = archive_entry_size_is_set(e) ? static_cast<uint64_t>(archive_entry_size(e)) : 0;
    if (declared > budget.entry_cap) return base::Fail(budget.EntryPassed(entry_name));
    if (declared > budget.total_cap - budget.used) return base::Fail(budget.TotalPassed());
    auto path = UnderRoot(root, name);
    if (!path) return base::Fail(path.error());
    if (hardlink) {
      auto link = UnderRoot(root, hardlink);
      if (!link) return base::Fail(link.error());
      if (!HardLinkTargetAllowed(root, hardlink)) {
        return base::Fail(entry_name + ": a hard link to something other than a file or a link inside the folder");
      }
      archive_entry_copy_hardlink(e, link->c_str());
    }
    archive_entry_copy_pathname(e, path->c_str());
    archive_entry_set_perm(e, archive_entry_perm(e) & 0777);
    if (archive_write_header(out.get(), e) < ARCHIVE_WARN) return base::Fail(ArchiveError(out.get()));
    // Sizes are not always known ahead (a zip entry written as a stream), so
    // the data is read whatever the header says; an entry without any ends
    // at once.
    if (auto st = CopyData(in.get(), out.get(), budget, entry_name); !st) return st;
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) return base::Fail(ArchiveError(out.get()));
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) return base::Fail(ArchiveError(out.get()));
  return base::Ok();
}

}  // namespace quenlor::unpack
