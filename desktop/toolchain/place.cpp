#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <system_error>

#include "desktop/toolchain/download.h"
#include "desktop/toolchain/move_aside.h"
#include "desktop/toolchain/toolchain.h"
#include "pkg/base/file.h"
#include "pkg/base/retry.h"

namespace quenlor::desktop::toolchain {

namespace fs = std::filesystem;

namespace {

// Failures that a moment's wait may cure: files held by a program that is
// ending, or access refused while it holds them.
bool Retriable(int err) { return err == EBUSY || err == ETXTBSY || err == EACCES || err == EPERM; }

// Runs op (0 or an errno value) under the retry rule: eight pauses from
// 100 ms doubling, then one last attempt whose outcome stands.
int WithRetries(const std::function<int()>& op) {
  constexpr base::RetryPolicy kHeld{.attempts = 9, .pause = std::chrono::milliseconds(100),
                                    .growth = base::RetryPolicy::Growth::kDoubling};
  return base::Retry(kHeld, base::Stop(), op, [](int err) { return err != 0 && Retriable(err); });
}

int RenameNow(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

// Copies a folder's tree into dest: folders that are no links by recursion,
// links as links (a tool's relative links keep pointing inside it), every
// regular file with its contents and mode; anything else (a pipe, a
// device) stops the copy, or is left out when others is kSkip.
base::Status CopyDirRecursive(const std::string& source, const std::string& dest, OtherEntries others) {
  if (auto st = base::MkdirAll(dest, 0755); !st) return st;
  auto names = base::ReadNames(source);
  if (!names) return base::Fail(names.error());
  for (const auto& name : *names) {
    const std::string from = base::JoinPath(source, name);
    const std::string to = base::JoinPath(dest, name);
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return base::Fail(base::PathError("lstat", from, errno));
    std::error_code ec;
    if (S_ISDIR(st.st_mode)) {
      if (auto s = CopyDirRecursive(from, to, others); !s) return s;
      ::chmod(to.c_str(), st.st_mode & 07777);
    } else if (S_ISLNK(st.st_mode)) {
      fs::copy_symlink(from, to, ec);
      if (ec) return base::Fail(base::ErrnoError(ec.value()).Wrap("copy the link " + from + " to " + to));
    } else if (!S_ISREG(st.st_mode)) {
      if (others == OtherEntries::kSkip) continue;
      return base::Fail("copy " + from + ": not a folder, a link or a regular file");
    } else {
      fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
      if (ec) return base::Fail(base::ErrnoError(ec.value()).Wrap("copy " + from + " to " + to));
    }
  }
  return base::Ok();
}

int RemoveTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  return ec ? ec.value() : 0;
}

std::string OllamaDownloadUrl(std::string_view host, std::string_view version, HostOs os, bool arm64) {
  std::string file;
  switch (os) {
    case HostOs::kMacOS:
      file = "ollama-darwin.tgz";
      break;
    case HostOs::kLinux:
      file = std::string("ollama-linux-") + (arm64 ? "arm64" : "amd64") + ".tar.zst";
      break;
    case HostOs::kWindows:
      file = std::string("ollama-windows-") + (arm64 ? "arm64" : "amd64") + ".zip";
      break;
  }
  std::string url(host);
  url += "/ollama/ollama/releases/download/v";
  url += version;
  url += '/';
  url += file;
  return url;
}

base::Status ExtractArchive(const std::string& archive, const std::string& dest, unpack::ArchiveKind kind) {
  return unpack::ExtractByKind(archive, dest, kind);
}

base::Status ExtractTarZst(const std::string& archive, const std::string& dest) {
  return ExtractArchive(archive, dest, unpack::ArchiveKind::kTarZst);
}

base::Status PlaceExtractedDir(const std::string& source_dir, const std::string& dest) {
  std::string source = source_dir;
  if (auto names = base::ListNames(source_dir); names && names->size() == 1) {
    const std::string only = base::JoinPath(source_dir, names->front());
    if (base::IsRealDir(only)) source = only;
  }
  if (base::ExistsNoFollow(dest)) {
    if (int err = WithRetries([&] { return RemoveTree(dest); }); err != 0) {
      return base::Fail(base::PathError("remove", dest, err));
    }
  }
  if (auto st = base::MkdirAll(base::DirName(dest)); !st) return st;
  if (WithRetries([&] { return RenameNow(source, dest); }) == 0) return base::Ok();
  // Another file system, or a rename that stays refused: copy instead. The
  // caller's clean-up removes the source.
  return CopyDirRecursive(source, dest);
}

namespace internal {

base::Status MoveAside(const std::string& live, const std::string& aside) {
  RemoveTree(aside);
  // The running server may hold the folder for a while after it was told to end.
  constexpr base::RetryPolicy kEnding{.attempts = 20, .pause = std::chrono::milliseconds(250)};
  const int err = base::Retry(kEnding, base::Stop(), [&] { return RenameNow(live, aside); },
                              [](int e) { return e != 0; });
  if (err != 0) return base::Fail(base::PathError("rename", live, err).Wrap("move the old Ollama aside"));
  return base::Ok();
}

}  // namespace internal

base::Status MoveOllamaAside(const std::string& aside, const std::string& live, const std::string& staged) {
  if (auto st = internal::MoveAside(live, aside); !st) return st;
  return PlaceExtractedDir(staged, live);
}

}  // namespace quenlor::desktop::toolchain
