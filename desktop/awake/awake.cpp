#include "desktop/awake/awake.h"

#include <mutex>
#include <optional>
#include <utility>

#include "pkg/base/file.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"

namespace quenlor::desktop::awake {
namespace {

constexpr const char* kSleepWhy = "Quenlor keeps the computer awake while it works";
constexpr const char* kLidWhy = "Quenlor keeps working with the lid closed on mains power";

// A sysfs attribute without its line end; none when it can't be read.
std::optional<std::string> Attribute(const std::string& supply, const char* name) {
  auto r = base::ReadFile(base::JoinPath(supply, name), 4096);
  if (!r) return std::nullopt;
  return std::string(base::TrimSpace(*r));
}

}  // namespace

Power ReadPower(const std::string& dir) {
  Power p;
  auto names = base::ListNames(dir);
  if (!names) return p;
  bool mains_online = false;
  for (const auto& name : *names) {
    const std::string supply = base::JoinPath(dir, name);
    auto type = Attribute(supply, "type");
    if (!type || Attribute(supply, "scope") == "Device") continue;
    if (*type == "Mains") {
      if (Attribute(supply, "online") == "1") mains_online = true;
    } else if (*type == "Battery") {
      if (Attribute(supply, "present") != "0") p.has_battery = true;
    }
  }
  // A computer without a battery of its own runs on external power.
  p.on_mains = mains_online || !p.has_battery;
  return p;
}

struct KeepAwake::Guard {
  std::shared_mutex mu;
  bool alive = true;
};

// Touched by the loop's task alone.
struct KeepAwake::LoopState {
  base::Fd keep;  // the "sleep" inhibitor while keep-awake is wanted
  bool unanswered = false;  // the last call to logind failed
  uint32_t polls_on_battery = 0;
};

KeepAwake::KeepAwake(Deps deps)
    : deps_(std::move(deps)), logind_(deps_.bus_address), guard_(std::make_shared<Guard>()) {}

KeepAwake::~KeepAwake() { Stop(); }

void KeepAwake::Stop() {
  going_.Raise();  // ends the loop's wait and any call to logind it makes
  {
    std::unique_lock hold(guard_->mu);  // waits for a running loop
    guard_->alive = false;
  }
  RestoreLidAction();
}

void KeepAwake::Start(const std::function<void(std::function<void()>)>& post) {
  post([g = guard_, this] {
    std::shared_lock hold(g->mu);
    if (g->alive) Loop();
  });
}

void KeepAwake::Loop() {
  LoopState st;
  while (!going_.Raised()) {
    Pass(st);
    if (deps_.after_pass) deps_.after_pass();
    if (going_.WaitFor(deps_.interval)) break;
  }
  st.keep.reset();
  RestoreLidAction();
}

void KeepAwake::Pass(LoopState& st) {
  const settings::AppSettings s = deps_.settings->Load();
  bool wanted;
  if (s.keep_awake == "off") {
    wanted = false;
  } else if (s.keep_awake == "always") {
    wanted = true;
  } else {
    wanted = deps_.is_busy && deps_.is_busy();
  }

  if (!wanted) {
    st.keep.reset();
  } else if (!st.keep.valid()) {
    // Without logind nothing is held; the next pass asks again.
    if (auto fd = Inhibit(st, "sleep", kSleepWhy)) st.keep = std::move(*fd);
  }

  // Whether the override is in force: the lid inhibitor is held (so an
  // override that lid_awake_set ended is taken again when wanted again).
  const bool lid_overridden = LidHeld();
  // The override applies only on mains power; after a switch to battery it
  // stays for the first pass on battery and ends in the second.
  bool allowed;
  if (ReadPower(deps_.power_supply_dir).on_mains) {
    st.polls_on_battery = 0;
    allowed = true;
  } else {
    allowed = st.polls_on_battery == 0 && lid_overridden;
    st.polls_on_battery++;
  }

  if (wanted && allowed && s.awake_lid_closed) {
    if (!lid_overridden) SetLidActionNothing(st);
  } else {
    RestoreLidAction();
  }
}

bool KeepAwake::LidHeld() {
  std::lock_guard lock(lid_mu_);
  return lid_.valid();
}

base::Result<base::Fd> KeepAwake::Inhibit(LoopState& st, const char* what, const char* why) {
  auto fd = logind_.Inhibit(what, why, going_);
  if (!fd && !st.unanswered && !going_.Raised()) {
    deps_.log.Warn("logind holds no inhibitor; asking again in the next pass",
                   {{"what", what}, {"error", fd.error().message()}});
  } else if (fd && st.unanswered) {
    deps_.log.Info("logind answers again", {{"what", what}});
  }
  st.unanswered = !fd;
  return fd;
}

bool KeepAwake::SetLidActionNothing(LoopState& st) {
  auto fd = Inhibit(st, "handle-lid-switch", kLidWhy);
  if (!fd) return false;
  std::lock_guard lock(lid_mu_);
  lid_ = std::move(*fd);
  return true;
}

void KeepAwake::RestoreLidAction() {
  base::Fd gone;
  {
    std::lock_guard lock(lid_mu_);
    gone = std::move(lid_);
  }
}

base::Status KeepAwake::SetLidClosed(bool enabled) {
  auto st = deps_.settings->Update([enabled](settings::AppSettings& s) { s.awake_lid_closed = enabled; });
  if (!st) return st;
  if (!enabled) RestoreLidAction();
  return base::Ok();
}

nlohmann::ordered_json KeepAwake::Info() const {
  return {{"platform", base::kOS}, {"hasBattery", ReadPower(deps_.power_supply_dir).has_battery}};
}

}  // namespace quenlor::desktop::awake
