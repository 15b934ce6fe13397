// The screens of a session: attaching (replay, then live output), control
// of the size, detaching, and the end of a view session when its last
// screen leaves.
#include <algorithm>
#include <thread>

#include "agent/internal/term/manager.h"
#include "agent/internal/term/session.h"
#include "pkg/base/format.h"

namespace quenlor::term {

using base::Fail;
using base::Result;
using base::Status;

Result<uint64_t> Manager::Attach(const std::string& id, std::shared_ptr<Channel> ch, uint32_t cols, uint32_t rows) {
  return AttachClient(id, std::move(ch), cols, rows, "", false);
}

Result<uint64_t> Manager::attachEnded(const std::string& id, const std::shared_ptr<Channel>& ch) {
  std::string out;
  {
    std::lock_guard lk(mu_);
    pruneEnded(now());
    auto it = ended_.find(id);
    if (it == ended_.end()) return Fail(ErrNotFound());
    out = it->second.out;
  }
  auto w = wire::NewWriterWatermarks(ch, kLowWater, kHighWater);
  auto wr = w->Write(out);
  if (!wr.ok()) log_.Warn("replay of a finished task failed", {{"session_id", id}, {"err", *wr.err}});
  w->Close();
  (void)ch->Close();
  log_.Info("terminal attached after its task ended", {{"session_id", id}, {"replayed", out.size()}});
  return static_cast<uint64_t>(out.size());
}

Result<uint64_t> Manager::AttachClient(const std::string& id, std::shared_ptr<Channel> ch, uint32_t cols,
                                       uint32_t rows, const std::string& client, bool passive) {
  if (!ch) return Fail("term: no channel");
  auto s = lookup(id);
  if (!s) {
    auto r = attachEnded(id, ch);
    if (!r) (void)ch->Close();
    return r;
  }
  std::unique_lock op(s->attach_op);
  // Exit handling marks the session exited under attach_op, so what is seen
  // here holds for the rest of the attach.
  bool exited;
  {
    std::lock_guard lk(s->mu);
    exited = s->exited;
  }
  if (exited) {
    op.unlock();
    auto r = attachEnded(id, ch);
    if (!r) (void)ch->Close();
    return r;
  }
  const TermSize want = TerminalSize(cols, rows);
  const uint32_t want_cols = want.cols, want_rows = want.rows;
  auto a = Attachment::Make(ch, client, want_cols, want_rows, tasks_);
  // a->cols and a->rows belong to the session's lock from here on.

  std::vector<std::shared_ptr<Attachment>> replaced;
  size_t replayed = 0;
  bool controlling = false, same_size = false, control_changed = false;
  {
    std::unique_lock lk(s->mu);
    if (s->closing) {
      lk.unlock();
      a->Close();
      return Fail(ErrNotFound());
    }
    if (s->grace) s->grace->Stop();
    s->grace = nullptr;
    std::vector<std::shared_ptr<Attachment>> kept;
    for (auto& x : s->atts) (x->client() == client ? replaced : kept).push_back(x);
    std::string replay = s->view ? s->modes.Preamble() : s->ring.Bytes();
    replayed = replay.size();
    a->Send(replay);
    bool other_controls = s->active && s->active->client() != client &&
                          std::find(replaced.begin(), replaced.end(), s->active) == replaced.end();
    if (passive && other_controls) {
      s->atts.clear();
      s->atts.push_back(a);
      s->atts.insert(s->atts.end(), kept.begin(), kept.end());
    } else {
      controlling = true;
      control_changed = !s->active || s->active->client() != client;
      kept.push_back(a);
      s->atts = std::move(kept);
      s->active = a;
      same_size = s->cols == want_cols && s->rows == want_rows;
      s->cols = want_cols;
      s->rows = want_rows;
    }
  }
  // Never waits on the replaced screens' channels (see Attachment::Close).
  for (auto& x : replaced) x->Close();

  std::weak_ptr<Session> ws = s;
  std::weak_ptr<Attachment> wa = a;
  auto drop_lost = [this, life = life_, ws, wa] {
    std::shared_lock lk(life->mu);
    if (!life->alive) return;
    auto s2 = ws.lock();
    auto a2 = wa.lock();
    if (s2 && a2) dropAtt(s2, a2, true);
  };
  a->SetOnLost(drop_lost);
  // The channel also closes when the attachment closes it; then whoever
  // closed the attachment has dealt with it. Only a close from the far side
  // loses the screen.
  ch->OnClose([drop_lost, wa] {
    auto a2 = wa.lock();
    if (a2 && !a2->Closed()) drop_lost();
  });

  if (controlling) {
    Status st = base::Ok();
    if (same_size) st = s->pty->Resize(want_cols, want_rows + 1);
    if (st) st = s->pty->Resize(want_cols, want_rows);
    if (!st) log_.Warn("post-attach resize failed", {{"session_id", id}, {"err", st.error()}});
    if (control_changed) callControl(id, client);
    log_.Info("terminal attached", {{"session_id", id}, {"client", client}, {"replayed", replayed}});
  } else {
    log_.Info("terminal attached",
              {{"session_id", id}, {"client", client}, {"replayed", replayed}, {"passive", true}});
  }
  return static_cast<uint64_t>(replayed);
}

void Manager::takeControl(const std::shared_ptr<Session>& s, const std::shared_ptr<Attachment>& a) {
  uint32_t cols, rows;
  {
    std::lock_guard lk(s->mu);
    if (s->active == a || s->exited) return;
    if (std::find(s->atts.begin(), s->atts.end(), a) == s->atts.end()) return;
    s->active = a;
    s->cols = cols = a->cols;
    s->rows = rows = a->rows;
  }
  (void)s->pty->Resize(cols, rows);
  callControl(s->id, a->client());
}

Status Manager::InputFrom(const std::string& id, const Channel* ch, std::string_view bytes) {
  auto s = lookup(id);
  if (!s) return Fail(ErrNotFound());
  std::shared_ptr<Attachment> a;
  {
    std::lock_guard lk(s->mu);
    a = s->attachmentFor(ch);
  }
  if (a) takeControl(s, a);
  return Input(id, bytes);
}

Status Manager::ResizeFrom(const std::string& id, const Channel* ch, uint32_t cols, uint32_t rows) {
  auto s = lookup(id);
  if (!s) return Fail(ErrNotFound());
  bool found = false;
  const TermSize size = TerminalSize(cols, rows);
  {
    std::lock_guard lk(s->mu);
    if (auto a = s->attachmentFor(ch)) {
      found = true;
      a->cols = size.cols;
      a->rows = size.rows;
      if (s->active != a) return base::Ok();
      s->cols = size.cols;
      s->rows = size.rows;
    }
  }
  if (!found) return Resize(id, cols, rows);
  return s->pty->Resize(size.cols, size.rows);
}

Status Manager::DetachChannel(const std::string& id, const Channel* ch) {
  auto s = lookup(id);
  if (!s) return Fail(ErrNotFound());
  std::shared_ptr<Attachment> a;
  {
    std::lock_guard lk(s->mu);
    a = s->attachmentFor(ch);
  }
  if (a) dropAtt(s, a, false);
  return base::Ok();
}

Status Manager::Detach(const std::string& id) {
  auto s = lookup(id);
  if (!s) return Fail(ErrNotFound());
  std::vector<std::shared_ptr<Attachment>> all;
  {
    std::lock_guard lk(s->mu);
    all = s->atts;
  }
  for (const auto& a : all) dropAtt(s, a, false);
  return base::Ok();
}

bool Manager::Activate(const std::string& id, const std::string& client) {
  auto s = lookup(id);
  if (!s) return false;
  std::shared_ptr<Attachment> a;
  {
    std::lock_guard lk(s->mu);
    for (auto it = s->atts.rbegin(); it != s->atts.rend(); ++it) {
      if ((*it)->client() == client) {
        a = *it;
        break;
      }
    }
  }
  if (!a) return false;
  takeControl(s, a);
  return true;
}

void Manager::dropAtt(const std::shared_ptr<Session>& s, const std::shared_ptr<Attachment>& a, bool lost) {
  a->Close();
  bool exited, passed = false, none_left;
  std::shared_ptr<Attachment> next;
  uint32_t cols = 0, rows = 0;
  {
    std::lock_guard lk(s->mu);
    auto it = std::find(s->atts.begin(), s->atts.end(), a);
    if (it == s->atts.end()) return;
    s->atts.erase(it);
    if (s->active == a) {
      s->active = s->atts.empty() ? nullptr : s->atts.back();
      if (s->active) {
        next = s->active;
        passed = true;
        s->cols = cols = next->cols;
        s->rows = rows = next->rows;
      }
    }
    exited = s->exited;
    none_left = s->atts.empty();
    if (none_left && s->view && !exited && lost && opts_.view_grace.count() > 0) {
      if (!s->grace && !s->closing) startGrace(s);
      return;
    }
  }
  if (none_left && s->view && !exited) {
    endView(s);
    return;
  }
  if (passed && !exited) {
    (void)s->pty->Resize(cols, rows);
    callControl(s->id, next->client());
  }
}

void Manager::startGrace(const std::shared_ptr<Session>& s) {  // under s->mu
  auto timer = std::make_shared<GraceTimer>();
  s->grace = timer;
  std::weak_ptr<Session> ws = s;
  auto wait = opts_.view_grace;
  tasks_.Go([this, timer, ws, wait] {
    {
      std::unique_lock lk(timer->mu);
      if (timer->cv.wait_for(lk, wait, [&] { return timer->stopped; })) return;
    }
    if (auto s = ws.lock()) endView(s);
  });
}

void Manager::endView(const std::shared_ptr<Session>& s) {
  {
    std::lock_guard lk(s->mu);
    if (!s->atts.empty() || s->exited || s->closing) return;
    s->closing = true;
    if (s->grace) s->grace->Stop();
    s->grace = nullptr;
  }
  callList();
  (void)s->pty->Close();
}

}  // namespace quenlor::term
