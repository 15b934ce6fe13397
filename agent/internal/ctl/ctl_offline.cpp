// The offline export requests of the project group: start an export of a
// project folder, read a job's progress, and ask whether the project changed
// since its last export. The jobs belong to the agent-wide export manager,
// so an export started on one channel can be followed from any other.
#include <cstdlib>

#include "agent/internal/ctl/ctl.h"
#include "agent/internal/ctl/project_dir.h"
#include "agent/internal/files/files.h"
#include "agent/internal/offlineexport/offlineexport.h"
#include "quenlor/v1/control.pb.h"

namespace quenlor::ctl {

using R = v1::CtlRequest;

namespace {
constexpr std::string_view kNoSuchBuild = "no such build (the desktop app may have restarted)";
constexpr std::string_view kOutsideRoot = "The bundle was written outside the shared folder.";
constexpr std::string_view kNoExports = "offline export is not available on this agent";
}  // namespace

bool Ctl::dispatchOffline(uint64_t id, const R& req) {
  switch (req.body_case()) {
    case R::kOfflineExportStart:
      files(id, [&] { handleOfflineExportStart(id, req); });
      return true;
    case R::kOfflineExportStatus:
      files(id, [&] { handleOfflineExportStatus(id, req); });
      return true;
    case R::kOfflineStaleCheck:
      files(id, [&] { go([this, id, req] { handleOfflineStaleCheck(id, req); }); });
      return true;
    default:
      return false;
  }
}

void Ctl::handleOfflineExportStart(uint64_t id, const R& req) {
  const auto& r = req.offline_export_start();
  auto dir = ProjectDir(*this, id, r.path());
  if (!dir) return;
  if (!OfflineJobs) return sendError(id, kCodeInternal, kNoExports);
  offlineexport::Options opts;
  opts.Type = r.type();
  opts.Platforms.assign(r.platforms().begin(), r.platforms().end());
  opts.EntryFile = r.entry_file();
  auto job = OfflineJobs->Start(*dir, opts);
  if (!job) return sendError(id, kCodeInvalidArgument, job.error().message());
  auto st = OfflineJobs->Status(*job);
  if (!st) return sendError(id, kCodeNotFound, kNoSuchBuild);
  sendOfflineStatus(id, *st);
}

void Ctl::handleOfflineExportStatus(uint64_t id, const R& req) {
  if (!OfflineJobs) return sendError(id, kCodeNotFound, kNoSuchBuild);
  auto st = OfflineJobs->Status(req.offline_export_status().job_id());
  if (!st) return sendError(id, kCodeNotFound, kNoSuchBuild);
  sendOfflineStatus(id, *st);
}

void Ctl::handleOfflineStaleCheck(uint64_t id, const R& req) {
  auto dir = ProjectDir(*this, id, req.offline_stale_check().path());
  if (!dir) return;
  auto got = offlineexport::Stale(*dir);
  v1::CtlResponse resp;
  resp.set_req_id(id);
  auto* out = resp.mutable_offline_stale_check_result();
  out->set_known(got.known);
  out->set_stale(got.stale);
  send(resp);
}

void Ctl::sendOfflineStatus(uint64_t id, const offlineexport::Status& st) {
  v1::CtlResponse resp;
  resp.set_req_id(id);
  auto* out = resp.mutable_offline_export_status_result();
  out->set_job_id(st.ID);
  out->set_state(st.State);
  out->set_exit_code(st.ExitCode);
  out->set_error(st.Error);
  out->set_log_tail(st.LogTail);
  out->set_bundle_ios(st.BundleIOS);
  out->set_bundle_android(st.BundleAndroid);
  if (!st.Archive.empty()) {
    // Clients fetch the archive through the files requests, which reach
    // only the files root and its mounts: both the path and the file it
    // really names (a linked ".quenlor" folder may lead elsewhere) must lie there.
    auto rel = Files ? Files->Rel(st.Archive) : std::nullopt;
    if (char* real = rel ? ::realpath(st.Archive.c_str(), nullptr) : nullptr) {
      if (!Files->Rel(real)) rel.reset();
      std::free(real);
    }
    if (rel) {
      out->set_archive_path(*rel);
      out->set_archive_size(st.ArchiveSize);
    } else {
      out->set_state(offlineexport::kFailed);
      out->set_error(std::string(kOutsideRoot));
    }
  }
  send(resp);
}

}  // namespace quenlor::ctl
