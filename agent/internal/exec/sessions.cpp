#include "agent/internal/exec/sessions.h"

#include "agent/internal/exec/registry.h"

namespace quenlor::exec {
namespace {

base::Error ErrNoSession() { return base::Error("no such session"); }

}  // namespace

Sessions::Sessions(Limits limits) : impl_(std::make_shared<Impl>(limits)) {}
Sessions::~Sessions() = default;

base::Result<std::function<void()>> Sessions::Watch(const std::string& id,
                                                    std::function<void(std::string_view)> on_out,
                                                    std::function<void()> on_exit) {
  auto s = impl_->Lookup(id);
  if (!s) return base::Fail(ErrNoSession());
  auto w = std::make_shared<Watcher>();
  w->on_out = std::move(on_out);
  w->on_exit = std::move(on_exit);
  bool ended;
  {
    std::lock_guard l(s->mu);
    for (size_t i = 0; i < s->frames.size(); ++i) {
      v1::ExecFrame f;
      if (f.ParseFromString(s->frames.Frame(i)) && f.has_output() &&
          f.output().stream() == v1::ExecOutput::STREAM_STDOUT) {
        w->Out(f.output().data());
      }
    }
    ended = s->done;
    if (!ended) s->watchers.push_back(w);
  }
  if (ended) w->Exit();
  return std::function<void()>([w] { w->Stop(); });
}

base::Status Sessions::WriteInput(const std::string& id, std::string_view line) {
  auto s = impl_->Lookup(id);
  if (!s) return base::Fail(ErrNoSession());
  std::shared_ptr<StdinPipe> pipe;
  {
    std::lock_guard l(s->mu);
    if (s->done) return base::Fail("the turn has ended");
    pipe = s->stdin_pipe;
  }
  if (pipe) {
    std::string data(line);
    data += '\n';
    (void)pipe->Write(data);
  }
  return base::Ok();
}

base::Status Sessions::CloseInput(const std::string& id) {
  auto s = impl_->Lookup(id);
  if (!s) return base::Fail(ErrNoSession());
  std::shared_ptr<StdinPipe> pipe;
  {
    std::lock_guard l(s->mu);
    pipe = s->stdin_pipe;
  }
  if (pipe) pipe->Close();
  return base::Ok();
}

bool Sessions::SessionRunning(const std::string& id) {
  auto s = impl_->Lookup(id);
  if (!s) return false;
  std::lock_guard l(s->mu);
  return !s->done;
}

int Sessions::ActiveCount() {
  std::lock_guard l(impl_->mu);
  int n = 0;
  for (const auto& [id, _] : impl_->m) n += impl_->done_set.count(id) == 0;
  return n;
}

std::vector<std::string> Sessions::ActiveDirs() {
  std::vector<std::shared_ptr<Session>> snap;
  {
    std::lock_guard l(impl_->mu);
    for (const auto& [id, s] : impl_->m)
      if (!impl_->done_set.count(id)) snap.push_back(s);
  }
  std::vector<std::string> out;
  for (auto& s : snap) {
    std::lock_guard l(s->mu);
    if (!s->done) out.push_back(s->dir);
  }
  return out;
}

std::vector<RunningChat> Sessions::RunningChats() {
  std::vector<RunningChat> out;
  for (auto& s : impl_->Snapshot()) {
    std::lock_guard l(s->mu);
    if (s->chat && !s->done) out.push_back({s->id, s->dir});
  }
  return out;
}

std::pair<int, int> Sessions::ActiveChats() {
  int chats = 0, autos = 0;
  for (auto& s : impl_->Snapshot()) {
    std::lock_guard l(s->mu);
    if (s->chat && !s->done) {
      chats++;
      autos += s->auto_;
    }
  }
  return {chats, autos};
}

namespace {

bool workingIn(const std::string& dir, const std::vector<std::string>& folders) {
  if (dir.empty()) return false;
  for (const auto& f : folders) {
    if (f.empty()) continue;
    const std::string prefix = f.back() == '/' ? f : f + "/";
    if (dir == f || dir.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

int Sessions::ChatsWorkingIn(const std::vector<std::string>& folders) {
  int n = 0;
  for (const auto& c : RunningChats())
    if (workingIn(c.Dir, folders)) n++;
  return n;
}

void Sessions::SetChatsBlocked(std::string reason) {
  std::lock_guard l(impl_->block_mu);
  impl_->blocked = std::move(reason);
}

std::string Sessions::ChatBlockReason() { return impl_->BlockReason(); }

void Sessions::SetChatStartHook(std::function<void(const std::string&, const std::string&)> hook) {
  std::lock_guard l(impl_->hook_mu);
  impl_->chat_start = std::move(hook);
}

void Sessions::SetChatEndedHook(std::function<void(const std::string&)> hook) {
  std::lock_guard l(impl_->hook_mu);
  impl_->chat_ended = std::move(hook);
}

int Sessions::StopChats() {
  int n = 0;
  for (auto& s : impl_->Snapshot()) {
    std::shared_ptr<Canceller> cancel;
    {
      std::lock_guard l(s->mu);
      if (s->chat && !s->done) cancel = s->cancel;
    }
    if (cancel) {
      cancel->Cancel();
      s->WakeHeld();  // a pump held back for a client stores on
      n++;
    }
  }
  return n;
}

std::vector<std::string> Sessions::StopChatsIn(const std::vector<std::string>& folders) {
  std::vector<std::string> ids;
  for (auto& s : impl_->Snapshot()) {
    std::shared_ptr<Canceller> cancel;
    {
      std::lock_guard l(s->mu);
      if (s->chat && !s->done && workingIn(s->dir, folders)) cancel = s->cancel;
    }
    if (cancel) {
      cancel->Cancel();
      s->WakeHeld();  // a pump held back for a client stores on
      ids.push_back(s->id);
    }
  }
  return ids;
}

}  // namespace quenlor::exec
