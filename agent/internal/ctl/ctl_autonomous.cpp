// The settings of the turns the agent starts by itself, and the log of
// those turns, for the phone and the desktop.
#include "agent/internal/chats/turnlog.h"
#include "agent/internal/ctl/ctl.h"
#include "quenlor/v1/control.pb.h"

namespace quenlor::ctl {

void Ctl::sendAutonomousConfig(uint64_t id) {
  v1::CtlResponse resp;
  resp.set_req_id(id);
  auto* out = resp.mutable_autonomous_config_result();
  if (!ConfigDir.empty()) {
    const chats::autonomousState st = chats::readAutonomousState(ConfigDir);
    out->set_enabled(!st.disabled);
    out->set_auto_approve(st.autoApprove);
  }
  out->set_max_per_hour(0);
  send(resp);
}

void Ctl::handleAutonomousSet(uint64_t id, const v1::AutonomousSet& req) {
  if (ConfigDir.empty()) return sendError(id, kCodeInternal, "autonomous config unavailable");
  if (auto st = chats::setAutonomousAutoApprove(ConfigDir, req.auto_approve()); !st)
    return sendError(id, kCodeInternal, "write autonomous config: " + st.error().message());
  sendAutonomousConfig(id);
}

void Ctl::handleAutonomousPending(uint64_t id, const v1::AutonomousPending& req) {
  const chats::autonomousPendingList list = chats::listAutonomousPendingAfter(ConfigDir, req.epoch(), req.after_seq());
  v1::CtlResponse resp;
  resp.set_req_id(id);
  auto* out = resp.mutable_autonomous_pending_result();
  for (const auto& t : list.turns) {
    auto* o = out->add_turns();
    o->set_session_id(t.Session);
    o->set_resume(t.Resume);
    o->set_automation_id(t.AutomationID);
    o->set_chat_title(t.ChatTitle);
    o->set_cwd(t.Cwd);
    o->set_provider(t.Provider);
    o->set_chat_id(t.ChatID);
    o->set_worktree_path(t.WorktreePath);
    o->set_branch(t.Branch);
    o->set_seq(t.Seq);
  }
  out->set_epoch(list.epoch);
  send(resp);
}

}  // namespace quenlor::ctl
