#include "agent/internal/exec/registry.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "pkg/base/platform.h"

namespace quenlor::exec {
namespace {

constexpr size_t kPiece = 16384;

}  // namespace

void RunDetached(std::function<void()> fn) {
  std::thread([fn = std::move(fn)] {
    base::SetThreadName("exec.session");
    fn();
  }).detach();
}

std::string Sessions::Impl::BlockReason() {
  std::lock_guard l(block_mu);
  return blocked;
}

std::pair<std::shared_ptr<Session>, bool> Sessions::Impl::GetOrCreate(const std::string& id, const base::Logger& log,
                                                                       const std::function<void(Session&)>& init) {
  std::lock_guard l(mu);
  if (auto it = m.find(id); it != m.end()) return {it->second, false};
  auto s = std::make_shared<Session>();
  s->id = id;
  s->log = log.With("session", id);
  // Input and a close that come before the process runs are kept for it.
  s->stdin_pipe = std::make_shared<StdinPipe>();
  if (init) init(*s);
  m[id] = s;
  return {s, true};
}

bool Sessions::Impl::Exists(const std::string& id) {
  std::lock_guard l(mu);
  return m.count(id) > 0;
}

void Sessions::Impl::Remove(const std::string& id) {
  std::lock_guard l(mu);
  m.erase(id);
}

std::shared_ptr<Session> Sessions::Impl::Lookup(const std::string& id) {
  std::lock_guard l(mu);
  auto it = m.find(id);
  return it == m.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Session>> Sessions::Impl::Snapshot() {
  std::lock_guard l(mu);
  std::vector<std::shared_ptr<Session>> out;
  for (auto& [_, s] : m) out.push_back(s);
  return out;
}

void Sessions::Impl::ChatStarted(const std::string& id, const std::string& folder) {
  std::function<void(const std::string&, const std::string&)> hook;
  {
    std::lock_guard l(hook_mu);
    hook = chat_start;
  }
  if (hook) RunDetached([hook, id, folder] { hook(id, folder); });
}

size_t Sessions::Impl::Share() const {
  const size_t n = std::max<size_t>(running.load(std::memory_order_relaxed), 1);
  return limits.running_budget / n;
}

bool Sessions::Impl::Over(const Session& s, size_t drop, size_t add, size_t share) const {
  return s.frames.bytes() - s.frames.BytesBefore(drop) + add > limits.replay_bytes ||
         s.frames.HeldAfter(drop, add) > share;
}

void Sessions::Impl::TrimToShare() {
  for (const auto& s : Snapshot()) {
    std::lock_guard l(s->mu);
    if (s->done) continue;
    const size_t share = Share();
    while (Over(*s, 0, 0, share) && s->frames.size() > 1) {
      // A frame the attached client has yet to pull stays: the session
      // comes down to its share when it next stores a frame, holding its
      // output back for that client as it always does.
      if (s->cur && s->cur->NextToPull() <= s->base_seq) break;
      s->frames.DropFront();
      s->base_seq++;
    }
  }
}

bool Sessions::Impl::WouldDropUnsent(Session& s, size_t size, size_t share) {
  if (limits.stall <= std::chrono::nanoseconds::zero() || !s.cur) return false;
  if (!Over(s, 0, size, share)) return false;
  const uint64_t next = s.cur->NextToPull();
  if (next < s.base_seq || next - s.base_seq >= s.frames.size()) return false;  // already behind, or all pulled
  if (!s.cur->Holds() || (s.cancel && s.cancel->canceled())) return false;
  // Dropping every frame the client has pulled still leaves it over.
  return Over(s, static_cast<size_t>(next - s.base_seq), size, share);
}

void Sessions::Impl::EmitFrame(const std::shared_ptr<Session>& s, v1::ExecFrame f,
                               std::vector<std::shared_ptr<Watcher>>* feed) {
  std::unique_lock l(s->mu);
  std::string bytes;
  // The attached client is not yet sent frames that storing this one would
  // drop: the pump waits (the process then blocks on its pipe) while that
  // client keeps being sent something, and stores on once it has not been
  // for the stall limit.
  std::shared_ptr<Attachment> holder;
  uint64_t seen = 0;
  auto deadline = std::chrono::steady_clock::now();
  size_t share = 0;  // read afresh after each wait: it moves as sessions start and end
  for (bool stalled = false;;) {
    f.set_seq(s->base_seq + s->frames.size());
    bytes = Encode(f);
    if (bytes.empty()) return;
    share = Share();
    if (stalled || !WouldDropUnsent(*s, bytes.size(), share)) break;
    if (s->cur != holder) {
      holder = s->cur;
      seen = holder->Progress();
      deadline = std::chrono::steady_clock::now() + limits.stall;
    }
    const bool timed_out = s->hold_cv.wait_until(l, deadline) == std::cv_status::timeout;
    if (s->cur != holder) continue;
    if (const uint64_t p = holder->Progress(); p != seen) {
      seen = p;
      deadline = std::chrono::steady_clock::now() + limits.stall;
      continue;
    }
    if (!timed_out) continue;
    s->log.Warn("exec client stalled; output it was not sent is dropped",
                {{"stall_ms", static_cast<int64_t>(
                                  std::chrono::duration_cast<std::chrono::milliseconds>(limits.stall).count())}});
    stalled = true;
  }
  s->frames.Append(bytes);
  while (Over(*s, 0, 0, share) && s->frames.size() > 1) {
    s->frames.DropFront();
    s->base_seq++;
  }
  if (s->cur) {
    // The attachment pulls stored frames in order; one it has not pulled
    // yet and that is gone now can only be had by reattaching.
    if (s->cur->NextToPull() < s->base_seq) {
      s->cur->FellBehind();
    } else {
      s->cur->Stored();
    }
  }
  if (feed) *feed = s->watchers;
}

void Sessions::Impl::Pump(const std::shared_ptr<Session>& s, int fd, v1::ExecOutput::Stream stream) {
  char buf[kPiece];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    v1::ExecFrame f;
    f.mutable_output()->set_stream(stream);
    f.mutable_output()->set_data(buf, static_cast<size_t>(n));
    std::vector<std::shared_ptr<Watcher>> feed;
    EmitFrame(s, std::move(f), stream == v1::ExecOutput::STREAM_STDOUT ? &feed : nullptr);
    for (auto& w : feed) w->Out(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(fd);
}

void Sessions::Impl::Waiter(std::shared_ptr<Session> s, std::shared_ptr<Child> child, int out_fd, int err_fd) {
  std::thread err([this, s, err_fd] {
    base::SetThreadName("exec.stderr");
    Pump(s, err_fd, v1::ExecOutput::STREAM_STDERR);
  });
  Pump(s, out_fd, v1::ExecOutput::STREAM_STDOUT);
  err.join();
  v1::ExecFrame f;
  f.mutable_exit()->set_code(child->Wait());
  EmitFrame(s, std::move(f), nullptr);
  std::vector<std::shared_ptr<Watcher>> watchers;
  bool chat;
  std::string dir;
  {
    std::lock_guard l(s->mu);
    s->done = true;
    watchers.swap(s->watchers);
    chat = s->chat;
    dir = s->dir;
  }
  { std::lock_guard tl(s->timer_mu); }  // the timer is either waiting or sees done
  s->timer_cv.notify_all();
  for (auto& w : watchers) w->Exit();
  running.fetch_sub(1, std::memory_order_relaxed);  // the others' shares grow as they store on
  MarkDone(s->id);
  if (chat) {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard l(hook_mu);
      hook = chat_ended;
    }
    if (hook) RunDetached([hook, dir] { hook(dir); });
  }
}

void Sessions::Impl::MarkDone(const std::string& id) {
  std::lock_guard l(mu);
  auto it = m.find(id);
  if (it == m.end() || done_set.count(id)) return;
  {
    std::lock_guard sl(it->second->mu);
    done_bytes += it->second->frames.bytes();
  }
  done_order.push_back(id);
  done_set.insert(id);
  while (done_bytes > limits.done_budget && done_order.size() >= 2) {
    std::string old = done_order.front();
    done_order.pop_front();
    done_set.erase(old);
    auto o = m.find(old);
    if (o == m.end()) continue;
    size_t bytes;
    {
      std::lock_guard sl(o->second->mu);
      bytes = o->second->frames.bytes();
    }
    done_bytes -= std::min(done_bytes, bytes);
    m.erase(o);
  }
}

base::Status Sessions::Impl::Spawn(const std::shared_ptr<Session>& s, Built built) {
  bool chat;
  {
    std::lock_guard l(s->mu);
    s->dir = built.cmd.dir;
    s->cancel = built.cancel;
    chat = s->chat;
  }
  if (chat) {
    // Checked here as well: a start already under way when chats were blocked.
    if (auto reason = BlockReason(); !reason.empty()) {
      built.cancel->Cancel();
      return base::Fail(reason);
    }
  }
  auto child = Child::Start(built.cmd, true, Output::kPipes);
  if (!child) {
    built.cancel->Cancel();
    return base::Fail(child.error());
  }
  built.cancel->Bind(*child);
  std::shared_ptr<StdinPipe> pipe;
  {
    std::lock_guard l(s->mu);
    if (!s->stdin_pipe) s->stdin_pipe = std::make_shared<StdinPipe>();
    pipe = s->stdin_pipe;
  }
  pipe->Attach((*child)->TakeStdin());
  int out_fd = (*child)->TakeStdout(), err_fd = (*child)->TakeStderr();
  auto self = shared_from_this();
  // Counted before its waiter can end it; the others make room for it.
  running.fetch_add(1, std::memory_order_relaxed);
  RunDetached([self, s, c = *child, out_fd, err_fd] { self->Waiter(s, c, out_fd, err_fd); });
  TrimToShare();
  RunDetached([s, cancel = built.cancel, limit = limits.max_run] {
    std::unique_lock l(s->timer_mu);
    bool ended = s->timer_cv.wait_for(l, limit, [&] {
      std::lock_guard sl(s->mu);
      return s->done;
    });
    if (!ended) {
      s->log.Warn("bg session ran too long; killing it");
      cancel->Cancel();
      s->WakeHeld();  // a pump held back for a client stores on
    }
  });
  return base::Ok();
}

std::shared_ptr<Attachment> Sessions::Impl::Attach(const std::shared_ptr<Session>& s,
                                                   const std::shared_ptr<Execer>& ex, uint64_t resume, bool start) {
  auto att = std::make_shared<Attachment>(ex, s, replays, limits.batch_target, limits.group_raw);
  std::shared_ptr<Attachment> before;
  {
    std::lock_guard l(s->mu);
    before = std::exchange(s->cur, att);
    const uint64_t b = s->base_seq, n = s->frames.size();
    const bool full = resume == 0 || resume < b;
    uint64_t first = full ? 0 : (resume + 1 < b + n ? resume + 1 - b : n);
    // The replay's bounds and the registration are set under one lock: the
    // live frames continue with the number after the replay's last.
    if (first >= n) {
      att->SetReplay(b + n, b + n, false);
    } else {
      att->SetReplay(b + first, b + n, full);
    }
  }
  if (before) before->Stored();  // wakes it to find that it no longer gets live frames
  s->hold_cv.notify_all();        // the replaced attachment holds nothing now
  if (start) att->Start();
  return att;
}

void Sessions::Impl::Detach(const std::shared_ptr<Session>& s, const Execer* ex) {
  std::shared_ptr<Attachment> gone;
  {
    std::lock_guard l(s->mu);
    if (s->cur && s->cur->execer() == ex) gone = std::move(s->cur);
  }
  if (gone) gone->Stop();  // and wakes the pumps held for it
}

void Sessions::Impl::RunSession(const std::shared_ptr<Execer>& ex, const std::string& id, bool chat,
                                bool attach_only, uint64_t resume, Built built) {
  // A new session is seen by the chat counts and stops with what it is
  // (a chat or not), its folder and its canceller from the moment it is
  // listed, not only once its process runs.
  auto [s, created] = GetOrCreate(id, ex->log, [&](Session& n) {
    n.chat = chat;
    n.dir = built.cmd.dir;
    n.cancel = built.cancel;
  });
  if (created && attach_only) {
    Remove(id);
    built.cancel->Cancel();
    return ex->Fail("session is no longer running");
  }
  if (created) {
    // The client that starts the session is attached before the process
    // runs, so that its first output is held for it like the rest rather
    // than trimmed to the session's share before the client is there.
    auto att = Attach(s, ex, resume, false);
    if (auto st = Spawn(s, built); !st) {
      Detach(s, ex.get());
      Remove(id);
      return ex->Fail("could not start: " + st.error().message());
    }
    att->Start();
    s->log.Info("bg session started");
    if (chat) ChatStarted(id, built.cmd.dir);
  } else {
    built.cancel->Cancel();
    s->log.Info("bg session reattached");
    Attach(s, ex, resume);
  }
  // An attachment that no longer gets live frames (a later channel took
  // over) still stops with its own channel.
  std::shared_ptr<Attachment> mine;
  {
    std::lock_guard l(s->mu);
    if (s->cur && s->cur->execer() == ex.get()) mine = s->cur;
  }
  while (auto m = ex->Pop()) {
    v1::ExecInput in;
    if (!in.ParseFromString(*m)) continue;
    std::shared_ptr<StdinPipe> pipe;
    {
      std::lock_guard l(s->mu);
      pipe = s->stdin_pipe;
    }
    if (!pipe) continue;
    if (!in.data().empty()) (void)pipe->Write(in.data());
    if (in.close()) pipe->Close();
  }
  Detach(s, ex.get());
  if (mine) mine->Stop();
}

}  // namespace quenlor::exec
