// The emulator and device requests: the configured emulators, their virtual
// devices and system images, touch and key input, and the connected phones.
// Whatever may wait on a process (a start, a stop, a key, the AVD and OS
// lists, adb's device list) runs on the workers, so that the channel goes on
// answering meanwhile; touch input stays inline to keep its order.
#include <string>

#include "agent/internal/ctl/ctl.h"
#include "quenlor/v1/control.pb.h"

namespace quenlor::ctl {
namespace {

void FillInfo(v1::EmulatorInfo *out, const emulator::Status &st) {
  out->set_name(st.Name);
  out->set_platform(st.Platform);
  out->set_stream_port(static_cast<uint32_t>(st.StreamPort));
  out->set_stream_kind(st.StreamKind);
  out->set_running(st.Running);
}

// The name of the touch's action as the manager takes it; a number outside
// the enum as its decimal digits.
std::string ActionName(int action) {
  if (v1::EmulatorInput::Action_IsValid(action))
    return v1::EmulatorInput::Action_Name(static_cast<v1::EmulatorInput::Action>(action));
  return std::to_string(action);
}

}  // namespace

void Ctl::handleEmulators(uint64_t id, const v1::CtlRequest &req) {
  using R = v1::CtlRequest;
  std::shared_ptr<EmulatorService> svc = Emulator;
  switch (req.body_case()) {
    case R::kEmulatorList: {
      v1::CtlResponse resp;
      resp.set_req_id(id);
      auto *out = resp.mutable_emulator_list_result();
      for (const auto &st : svc->List()) FillInfo(out->add_emulators(), st);
      send(resp);
      return;
    }
    case R::kEmulatorStart:
      go([this, id, svc, name = req.emulator_start().name(), avd = req.emulator_start().avd()] {
        auto st = svc->Start(name, avd);
        if (!st) {
          const int code = st.error().Is(emulator::kNotFoundKind) ? kCodeNotFound : kCodeInternal;
          return sendError(id, code, st.error().message());
        }
        v1::CtlResponse resp;
        resp.set_req_id(id);
        FillInfo(resp.mutable_emulator_started()->mutable_emulator(), *st);
        send(resp);
      });
      return;
    case R::kEmulatorStop:
      go([this, id, svc, name = req.emulator_stop().name()] {
        // Every stop failure is code 4, an unknown name included.
        base::Status s = svc->Stop(name);
        if (!s) return sendError(id, kCodeInternal, s.error().message());
        okOrErr(id, s);
      });
      return;
    case R::kEmulatorListAvds:
      go([this, id, svc] {
        v1::CtlResponse resp;
        resp.set_req_id(id);
        auto *out = resp.mutable_emulator_avds_result();
        for (const auto &a : svc->ListAvds()) {
          auto *avd = out->add_avds();
          avd->set_name(a.Name);
          avd->set_platform(a.Platform);
          avd->set_id(a.ID);
          avd->set_os(a.Os);
        }
        send(resp);
      });
      return;
    case R::kEmulatorOsList:
      go([this, id, svc] {
        v1::CtlResponse resp;
        resp.set_req_id(id);
        auto *out = resp.mutable_emulator_os_list_result();
        for (const auto &v : svc->ListOs()) {
          auto *os = out->add_versions();
          os->set_id(v.ID);
          os->set_label(v.Label);
          os->set_platform(v.Platform);
          os->set_installed(v.Installed);
        }
        send(resp);
      });
      return;
    case R::kEmulatorOsDownload:
      svc->DownloadOs(req.emulator_os_download().platform(), req.emulator_os_download().id());
      okOrErr(id, base::Ok());
      return;
    case R::kEmulatorOsProgress: {
      emulator::OsProgress p = svc->OsProgress();
      v1::CtlResponse resp;
      resp.set_req_id(id);
      auto *out = resp.mutable_emulator_os_progress_result();
      out->set_active(p.active);
      out->set_id(p.id);
      out->set_message(p.message);
      out->set_pct(p.pct);
      out->set_done(p.done);
      out->set_error(p.err);
      send(resp);
      return;
    }
    case R::kEmulatorInput: {
      const auto &in = req.emulator_input();
      base::Status s = svc->InjectTouch(ActionName(in.action()), in.x(), in.y(), in.pointer_id());
      if (!s) Log.Debug("emulator touch inject", {{"err", s.error()}});
      return;
    }
    case R::kEmulatorKey:
      go([log = Log, svc, button = req.emulator_key().button(), text = req.emulator_key().text()] {
        base::Status s = svc->InjectKey(button, text);
        if (!s) log.Debug("emulator key inject", {{"err", s.error()}});
      });
      return;
    default:
      unknownBody(id);
      return;
  }
}

void Ctl::handlePhysicalDevices(uint64_t id) {
  go([this, id, svc = Devices] {
    devices::Listing l = svc->List();
    v1::CtlResponse resp;
    resp.set_req_id(id);
    auto *out = resp.mutable_physical_device_list_result();
    for (const auto &d : l.devices) {
      auto *info = out->add_devices();
      info->set_id(d.ID);
      info->set_name(d.Name);
      info->set_platform(d.Platform);
      info->set_model(d.Model);
      info->set_state(d.State);
    }
    for (const auto &team : l.ios_team_ids) out->add_ios_team_ids(team);
    send(resp);
  });
}

}  // namespace quenlor::ctl
