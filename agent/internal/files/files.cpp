#include "agent/internal/files/files.h"

#include <unistd.h>

#include <cerrno>

#include "agent/internal/files/dirhandle.h"
#include "pkg/base/format.h"

namespace quenlor::files {

namespace {
base::Error notImplemented() { return base::Error("files: not implemented"); }
}  // namespace

base::Error ErrNotFound() { return base::Error("files: not found").WithKind(std::string(kNotFoundKind)); }
base::Error ErrEscapesRoot() { return base::Error("files: path escapes root").WithKind(std::string(kEscapesRootKind)); }
base::Error ErrInvalid() { return base::Error("files: invalid request").WithKind(std::string(kInvalidKind)); }
base::Error ErrExists() { return base::Error("files: already exists").WithKind(std::string(kExistsKind)); }

Reader::~Reader() {
  if (fd_ >= 0) ::close(fd_);
}
base::Result<size_t> Reader::Read(std::span<char>) { return base::Fail(notImplemented()); }
base::Status Reader::Close() { return base::Fail(notImplemented()); }

struct ExtraApp {};


Service::Service(std::shared_ptr<DirHandle> root, std::string rootPath, Options opts)
    : opts_(opts), root_(std::move(root)), rootPath_(std::move(rootPath)) {}
Service::~Service() = default;

base::Result<std::shared_ptr<Service>> Service::New(const std::string&, Options) { return base::Fail(notImplemented()); }
void Service::Close() {}
base::Result<v1::FilesListResult> Service::List(std::string_view) { return base::Fail(notImplemented()); }
base::Result<v1::FilesStatResult> Service::Stat(std::string_view) { return base::Fail(notImplemented()); }
base::Result<OpenResult> Service::Open(std::string_view, uint64_t, uint64_t) { return base::Fail(notImplemented()); }
base::Status Service::Mkdir(std::string_view) { return base::Fail(notImplemented()); }
base::Status Service::Write(std::string_view, std::string_view, bool) { return base::Fail(notImplemented()); }
base::Status Service::Remove(std::string_view, bool) { return base::Fail(notImplemented()); }
base::Result<std::string> Service::Abs(std::string_view) { return base::Fail(notImplemented()); }
base::Result<std::string> Service::Locate(std::string_view) { return base::Fail(notImplemented()); }
std::optional<std::string> Service::Rel(std::string_view) { return std::nullopt; }
void Service::SetExtras(const std::vector<std::string>&, const std::vector<OpenedApp>&) {}
void Service::SetPrevious(const std::vector<std::string>&) {}
void Service::SetOpened(const std::vector<OpenedApp>&) {}
std::vector<OpenedApp> Service::Opened() { return {}; }
std::vector<Mount> Service::Mounts() { return {}; }
std::string Service::NameFor(std::string_view) { return {}; }
void Service::Release(std::string_view) {}
void Service::ResetMoveCheck() { checked_ = 0; }

bool IsQuenlorApp(const std::string&) { return false; }

}  // namespace quenlor::files
