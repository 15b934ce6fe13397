// Downloading an answer's body into a file: the body goes into a file of its
// own beside the target, is judged whole (the answer, its digest) and only
// then takes the target's place, so the target never holds a partial or
// unchecked body.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/digest.h"
#include "pkg/base/error.h"
#include "pkg/httpc/httpc.h"

namespace quenlor::httpc {

/// Where a download goes and what it must pass on the way.
struct FileDownload {
  /// The file the body ends up in (required). The body is written to
  /// path + ".part" first, created anew without following a link.
  std::string path;
  /// The new file's mode, before the umask.
  mode_t mode = 0666;
  /// The body is synced to disk before it takes its place.
  bool sync = false;
  /// The body is fed to a digester of this kind; its lower-case hex sum
  /// goes to verify. Optional.
  std::optional<base::DigestKind> digest;
  /// Judges the answer once it is whole (its status, say); an error ends
  /// the download as it is. Optional: any answer passes.
  std::function<base::Status(const Response&)> check_answer;
  /// Judges the body's hex digest, after the file is closed; an error ends
  /// the download as it is. Optional; used with digest.
  std::function<base::Status(std::string_view hex)> verify;
  /// Words the download's own errors (the call's, and opening, writing,
  /// syncing, closing or renaming the file) for the caller. Optional.
  std::function<base::Error(base::Error)> wrap;
};

/// Sends the request through send with a bodySink that writes the file (the
/// request's maxResponseBytes is the cap on it, and sinkOnlySuccess is the
/// caller's to set), then, in this order: the call's error (a failed write
/// as PathError("write", part) in its place), check_answer, the sync, the
/// close, verify and the rename onto path. The first failure is returned
/// and the part file removed: path is then as it was. Blocking.
base::Status DownloadToFile(const std::function<base::Result<Response>(Request)>& send, Request request,
                            const FileDownload& to);

}  // namespace quenlor::httpc
