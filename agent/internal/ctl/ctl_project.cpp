// The project detection requests: what kind of app a folder of the files
// root holds, which app targets it contains, its store identifiers, which
// of its packages carry native code, and the command that starts its dev
// server. Every path goes through the project-folder rule first; the
// detector itself never fails, so a folder without an app is answered as
// "unknown" with empty lists. The detectors read regular files only (the
// app detectors only those that lie in the folder the files service serves
// the project from) and run on the workers, so a slow disk never holds up
// the channel's other requests (a ping among them).
#include <set>

#include "agent/internal/appdetect/appdetect.h"
#include "agent/internal/ctl/ctl.h"
#include "agent/internal/ctl/project_dir.h"
#include "pkg/base/utf8.h"
#include "quenlor/v1/control.pb.h"

namespace quenlor::ctl {

using R = v1::CtlRequest;

namespace {

// Texts read from the disk go into protocol strings, which must be UTF-8.
std::string text(std::string_view s) { return base::ValidUTF8(s) ? std::string(s) : base::RepairUTF8(s); }

void mapInfo(const appdetect::Info& info, v1::ProjectDetectResult* out) {
  out->set_type(info.Type);
  out->set_ios(info.IOS);
  out->set_android(info.Android);
  out->set_web(info.Web);
  out->set_entry_point(text(info.EntryPoint));
  out->set_app_dir(text(info.AppDir));
  out->set_router_root(info.RouterRoot);
  out->set_module_name(text(info.ModuleName));
  if (info.Dependencies) {
    auto& deps = *out->mutable_dependencies();
    for (const auto& [name, version] : *info.Dependencies) deps[text(name)] = text(version);
  }
  out->set_has_dependencies(info.Dependencies.has_value());
}

}  // namespace

bool Ctl::dispatchProject(uint64_t id, const R& req) {
  switch (req.body_case()) {
    case R::kProjectDetect:
      files(id, [&] { go([this, id, req] { handleProjectDetect(id, req); }); });
      return true;
    case R::kProjectTargets:
      files(id, [&] { go([this, id, req] { handleProjectTargets(id, req); }); });
      return true;
    case R::kAppIdsDetect:
      files(id, [&] { go([this, id, req] { handleAppIdsDetect(id, req); }); });
      return true;
    case R::kNativeModulesScan:
      files(id, [&] { go([this, id, req] { handleNativeModulesScan(id, req); }); });
      return true;
    case R::kDevCommandDetect:
      files(id, [&] { go([this, id, req] { handleDevCommandDetect(id, req); }); });
      return true;
    case R::kHostingDetect:
      files(id, [&] { go([this, id, req] { handleHostingDetect(id, req); }); });
      return true;
    case R::kHostingDeploy:
      files(id, [&] { handleHostingDeploy(id, req); });
      return true;
    default:
      return false;
  }
}

void Ctl::handleProjectDetect(uint64_t id, const R& req) {
  const auto& r = req.project_detect();
  auto dir = ProjectDir(*this, id, r.path());
  if (!dir) return;
  v1::CtlResponse resp;
  resp.set_req_id(id);
  const std::string within = ServedFolder(*this, *dir);
  mapInfo(r.probe_subdirs() ? appdetect::Detect(*dir, within) : appdetect::At(*dir, within),
          resp.mutable_project_detect_result());
  send(resp);
}

void Ctl::handleProjectTargets(uint64_t id, const R& req) {
  auto dir = ProjectDir(*this, id, req.project_targets().path());
  if (!dir) return;
  const appdetect::Targets t = appdetect::DetectTargets(*dir, ServedFolder(*this, *dir));
  v1::CtlResponse resp;
  resp.set_req_id(id);
  auto* out = resp.mutable_project_targets_result();
  out->set_config_json(text(t.ConfigJSON));
  for (const auto& d : t.Dirs) {
    auto* di = out->add_dirs();
    di->set_dir(text(d.Dir));
    mapInfo(d.Info, di->mutable_info());
    di->set_config_json(text(d.ConfigJSON));
    di->set_dev_script(d.DevScript);
    di->set_has_index_html(d.HasIndexHTML);
  }
  for (const auto& s : t.ScanDirs) out->add_scan_dirs(s);
  mapInfo(t.Single, out->mutable_single());
  send(resp);
}

void Ctl::handleAppIdsDetect(uint64_t id, const R& req) {
  const auto& r = req.app_ids_detect();
  auto dir = ProjectDir(*this, id, r.path());
  if (!dir) return;
  v1::CtlResponse resp;
  resp.set_req_id(id);
  auto* out = resp.mutable_app_ids_detect_result();
  const std::string within = ServedFolder(*this, *dir);
  out->set_ios_bundle_id(text(appdetect::IOSBundleID(*dir, r.type(), within)));
  out->set_android_package(text(appdetect::AndroidPackage(*dir, r.type(), within)));
  send(resp);
}

void Ctl::handleNativeModulesScan(uint64_t id, const R& req) {
  const auto& r = req.native_modules_scan();
  auto dir = ProjectDir(*this, id, r.path());
  if (!dir) return;
  const std::vector<std::string> names(r.names().begin(), r.names().end());
  const auto scan = appdetect::ScanModules(
      *dir, names, {.Imports = r.check_imports(), .Web = r.check_web(), .Within = ServedFolder(*this, *dir)});
  v1::CtlResponse resp;
  resp.set_req_id(id);
  auto* out = resp.mutable_native_modules_scan_result();
  for (const auto& m : scan.Modules) {
    auto* mi = out->add_modules();
    mi->set_name(m.Name);
    mi->set_native(m.Native);
    mi->set_web_impl(m.WebImpl);
  }
  for (const auto& n : scan.Imported) out->add_imported(n);
  out->set_imports_scanned(scan.ImportsScanned);
  send(resp);
}

void Ctl::handleDevCommandDetect(uint64_t id, const R& req) {
  const auto& r = req.dev_command_detect();
  auto dir = ProjectDir(*this, id, r.path());
  if (!dir) return;
  const std::set<std::string> host(r.host_provided().begin(), r.host_provided().end());
  const auto cmd = appdetect::DetectDevCommand(*dir, host, ServedFolder(*this, *dir));
  v1::CtlResponse resp;
  resp.set_req_id(id);
  auto* out = resp.mutable_dev_command_detect_result();
  out->set_command(text(cmd.Command));
  for (const auto& n : cmd.WebUnavailable) out->add_web_unavailable(text(n));
  out->set_is_web_preview(cmd.WebPreview);
  send(resp);
}

}  // namespace quenlor::ctl
