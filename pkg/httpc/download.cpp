#include "pkg/httpc/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "pkg/base/file.h"
#include "pkg/base/hex.h"

namespace quenlor::httpc {

base::Status DownloadToFile(const std::function<base::Result<Response>(Request)>& send, Request request,
                            const FileDownload& to) {
  auto own = [&to](base::Error e) { return base::Fail(to.wrap ? to.wrap(std::move(e)) : std::move(e)); };
  const std::string part = to.path + ".part";
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, to.mode);
  if (fd < 0) return own(base::PathError("open", part, errno));
  std::optional<base::Digester> digest;
  if (to.digest) digest.emplace(*to.digest);
  int write_errno = 0;
  request.bodySink = [fd, &write_errno, &digest](std::string_view piece) {
    if (!base::WriteFull(fd, piece)) {
      write_errno = errno;
      return false;
    }
    if (digest) digest->Add(piece);
    return true;
  };
  auto resp = send(std::move(request));
  base::Status result = base::Ok();
  if (!resp) {
    result = own(write_errno != 0 ? base::PathError("write", part, write_errno) : resp.error());
  } else if (to.check_answer) {
    result = to.check_answer(*resp);
  }
  if (result && to.sync && ::fsync(fd) != 0) result = own(base::PathError("sync", part, errno));
  if (::close(fd) != 0 && result) result = own(base::PathError("close", part, errno));
  if (result && digest && to.verify) result = to.verify(base::HexEncode(digest->Sum()));
  if (result && ::rename(part.c_str(), to.path.c_str()) != 0) result = own(base::PathError("rename", part, errno));
  if (!result) ::unlink(part.c_str());
  return result;
}

}  // namespace quenlor::httpc
