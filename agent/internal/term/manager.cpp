#include "agent/internal/term/manager.h"


#include <algorithm>
#include <cstdlib>
#include <thread>

#include "agent/internal/term/session.h"
#include "agent/internal/term/queries.h"
#include "agent/internal/term/shell.h"
#include "agent/internal/term/status_scanner.h"
#include "pkg/base/format.h"
#include "pkg/base/random.h"

namespace quenlor::term {

using base::Errorf;
using base::Fail;
using base::Result;
using base::Status;

namespace {

constexpr size_t kReadBuffer = 32768;
constexpr auto kEndedKeep = std::chrono::seconds(120);
constexpr auto kBellEvery = std::chrono::seconds(30);
// How long a view waits for a closing session of the same id to go.
constexpr auto kClosingWait = std::chrono::seconds(2);

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

base::Error ErrNotFound() { return base::Error("term: session not found").WithKind(std::string(kNotFoundKind)); }

std::string ShortID(std::string_view id) { return std::string(id.substr(0, std::min<size_t>(id.size(), 8))); }

base::Result<std::string> NewSessionID() { return base::RandomHex(16); }

Manager::Manager(Options opts) : opts_(std::move(opts)), log_(opts_.log) {
  int64_t sb = std::clamp<int64_t>(opts_.scrollback, 1, kMaxScrollback);
  scrollback_ = static_cast<size_t>(sb);
}

Manager::~Manager() {
  Close();
  // The exit watchers remove the sessions once their programs have gone.
  {
    std::unique_lock lk(mu_);
    gone_cv_.wait(lk, [&] { return sessions_.empty(); });
  }
  {
    std::lock_guard lk(status_mu_);
    stopping_ = true;
  }
  status_cv_.notify_all();
  {
    std::unique_lock lk(life_->mu);
    life_->alive = false;
  }
  tasks_.Wait();
}

void Manager::SetBlocked(std::string reason) {
  std::lock_guard lk(hooks_mu_);
  blocked_ = std::move(reason);
}

void Manager::SetListHook(std::function<void()> fn) {
  std::lock_guard lk(hooks_mu_);
  on_list_ = std::move(fn);
}

void Manager::SetControlHook(std::function<void(const std::string&, const std::string&)> fn) {
  std::lock_guard lk(hooks_mu_);
  on_control_ = std::move(fn);
}

void Manager::SetStatusHook(std::function<void(const std::string&, const std::string&)> fn) {
  std::lock_guard lk(hooks_mu_);
  on_status_ = std::move(fn);
}

void Manager::callList() {
  std::function<void()> fn;
  {
    std::lock_guard lk(hooks_mu_);
    fn = on_list_;
  }
  if (fn) fn();
}

void Manager::callControl(const std::string& id, const std::string& client) {
  std::function<void(const std::string&, const std::string&)> fn;
  {
    std::lock_guard lk(hooks_mu_);
    fn = on_control_;
  }
  if (fn) fn(id, client);
}

void Manager::callStatus(const std::string& id, const std::string& status) {
  std::function<void(const std::string&, const std::string&)> fn;
  {
    std::lock_guard lk(hooks_mu_);
    fn = on_status_;
  }
  if (fn) fn(id, status);
}

void Manager::callNotify(const std::string& title, const std::string& body, const std::string& id) {
  if (opts_.notify) opts_.notify(title, body, id);
}

std::shared_ptr<Session> Manager::lookup(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

void Manager::pruneEnded(Clock::time_point t) {
  for (auto it = ended_.begin(); it != ended_.end();) {
    if (t - it->second.at > kEndedKeep) it = ended_.erase(it);
    else ++it;
  }
}

Result<std::string> Manager::Create(const v1::TerminalCreate& req) {
  std::string id;
  if (auto st = createSession(id, req, false, nullptr, ""); !st) return Fail(st.error());
  return id;
}

Result<std::string> Manager::CreateTask(const v1::TerminalCreate& req) {
  std::string id;
  if (auto st = createSession(id, req, true, nullptr, ""); !st) return Fail(st.error());
  return id;
}

Status Manager::CreateTaskID(const std::string& id, const v1::TerminalCreate& req) {
  if (id.empty()) return Fail("empty session id");
  std::string given = id;
  return createSession(given, req, true, nullptr, "");
}

Status Manager::CreateView(const std::string& id, std::shared_ptr<PTY> pty, const std::string& cwd, uint32_t cols,
                           uint32_t rows) {
  if (id.empty() || !pty) {
    if (pty) (void)pty->Close();
    return Fail("empty session id or view");
  }
  v1::TerminalCreate req;
  req.set_cwd(cwd);
  req.set_cols(cols);
  req.set_rows(rows);
  std::string given = id;
  return createSession(given, req, true, std::move(pty), "view");
}

Status Manager::createSession(std::string& id, const v1::TerminalCreate& req, bool task, std::shared_ptr<PTY> pty,
                              const std::string& command_override) {
  auto fail = [&](base::Error e) -> Status {
    if (pty) (void)pty->Close();
    return Fail(std::move(e));
  };
  const bool view = !id.empty();
  if (view) {
    bool clear = false;
    {
      std::unique_lock lk(mu_);
      clear = gone_cv_.wait_for(lk, kClosingWait, [&] {
        auto it = sessions_.find(id);
        return it == sessions_.end() || !it->second->closing;
      });
    }
    if (!clear) return fail(Errorf("session %s is already running", ShortID(id)));
  }
  std::string blocked;
  {
    std::lock_guard lk(hooks_mu_);
    blocked = blocked_;
  }
  if (!blocked.empty()) return fail(base::Error(blocked));

  std::string display = command_override.empty() ? ResolveShell(req.command()) : command_override;
  // The size the terminal really gets, which is also what the list shows.
  const TermSize size = TerminalSize(req.cols(), req.rows());
  const uint32_t cols = size.cols, rows = size.rows;
  if (!pty) {
    std::vector<std::string> args(req.args().begin(), req.args().end());
    if (!opts_.start) return Fail("term: no start function");
    auto started = opts_.start(req.command(), args, req.cwd(), cols, rows);
    if (!started) return Fail(started.error());
    pty = std::move(*started);
  }
  if (!view) {
    auto fresh = NewSessionID();
    if (!fresh) return fail(fresh.error());
    id = std::move(*fresh);
  }

  auto s = std::make_shared<Session>(scrollback_);
  s->id = id;
  s->command = display;
  s->cwd = req.cwd();
  s->created = s->last_activity = now();
  s->pty = pty;
  s->cols = cols;
  s->rows = rows;
  s->task = task;
  s->view = view;
  bool taken = false;
  {
    std::lock_guard lk(mu_);
    taken = sessions_.contains(id);
    if (!taken) {
      sessions_[id] = s;
      ended_.erase(id);
      pruneEnded(now());
    }
  }
  if (taken) {
    // Closed outside the lock: closing may take a while.
    (void)pty->Close();
    return Fail(Errorf("session %s is already running", ShortID(id)));
  }
  tasks_.Go([this, s] { pump(s); });
  tasks_.Go([this, s] { watchExit(s); });
  startStatusLoop();
  callList();
  log_.Info("terminal session created", {{"session_id", id}, {"command", display}});
  return base::Ok();
}

void Manager::pump(std::shared_ptr<Session> s) {
  std::unique_ptr<char[]> buf(new char[kReadBuffer]);
  // The scanner runs under the session's lock, as HandleOSC requires.
  BellScanner scanner([&s](std::string_view payload) { s->st.HandleOSC(payload); });
  // Screens whose next write this read claimed (Attachment::Claim): the
  // pump writes the piece to them itself once the session's lock is free,
  // which spares the hand-off to their senders.
  std::vector<std::shared_ptr<Attachment>> direct;
  for (;;) {
    auto n = s->pty->Read(std::span<char>(buf.get(), kReadBuffer));
    if (!n) break;
    std::string_view data(buf.get(), *n);
    QueryAnswers qa;
    if (s->view) {
      qa = AnswerQueries(data);
      if (!qa.answers.empty()) (void)s->pty->Write(qa.answers);
      data = qa.output;
    }
    bool notify = false;
    {
      std::lock_guard lk(s->mu);
      if (s->view) s->modes.Scan(data);
      bool bell = scanner.Scan(data);
      s->ring.Write(data);
      auto t = now();
      s->last_activity = t;
      s->st.last_output = SessionStatus::Clock::now();
      if (bell && s->atts.empty()) {
        s->st.bell_unseen = true;
        if (t - s->last_bell >= kBellEvery) {
          s->last_bell = t;
          notify = true;
        }
      }
      if (s->atts.size() == 1) {
        const auto& a = s->atts.front();
        if (a->Claim(data.size())) {
          direct.push_back(a);
        } else {
          a->Send(data);
        }
      } else if (!s->atts.empty()) {
        // One copy for every screen of the session that queues it.
        std::shared_ptr<const std::string> piece;
        for (const auto& a : s->atts) {
          if (a->Claim(data.size())) {
            direct.push_back(a);
            continue;
          }
          if (!piece) piece = std::make_shared<const std::string>(data);
          a->Send(piece);
        }
      }
    }
    for (const auto& a : direct) a->WriteClaimed(data);
    direct.clear();
    if (notify) callNotify("Terminal bell", base::Format("Session %s rang the bell", ShortID(s->id)), s->id);
  }
  s->pump_done.Fire();
}

void Manager::watchExit(std::shared_ptr<Session> s) {
  s->pty->Done().Wait();
  // The program's last output may still be on its way through the terminal:
  // the session ends once the pump has read the terminal to its end, which
  // comes when the last holder of the terminal's other side lets go (the
  // terminal ends what the program left behind) or the terminal is closed.
  s->pump_done.Wait();
  bool had_screens;
  {
    std::lock_guard op(s->attach_op);
    std::string out;
    {
      std::lock_guard lk(s->mu);
      had_screens = !s->atts.empty();
      for (const auto& a : s->atts) a->Finish();
      s->atts.clear();
      s->active = nullptr;
      s->exited = true;
      if (s->grace) s->grace->Stop();
      s->grace = nullptr;
      if (s->task || s->view) out = s->ring.Bytes();
    }
    if (s->task || s->view) {
      std::lock_guard lk(mu_);
      ended_[s->id] = Ended{std::move(out), now()};
    }
  }
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(s->id);
    if (it != sessions_.end() && it->second == s) sessions_.erase(it);
  }
  gone_cv_.notify_all();
  callList();
  (void)s->pty->Close();
  log_.Info("terminal session exited", {{"session_id", s->id}, {"command", s->command}});
  if (!had_screens && !s->task && !s->view)
    callNotify("Terminal session ended", base::Format("%s exited", s->command), s->id);
}

Status Manager::Input(const std::string& id, std::string_view bytes) {
  auto s = lookup(id);
  if (!s) return Fail(ErrNotFound());
  {
    std::lock_guard lk(s->mu);
    s->st.last_input = SessionStatus::Clock::now();
  }
  return writeInput(*s, bytes);
}

Status Manager::writeInput(Session& s, std::string_view bytes) {
  {
    std::unique_lock in(s.input_mu);
    s.input_cv.wait(in, [&] { return !s.input_busy; });
    s.input_busy = true;
  }
  auto n = s.pty->Write(bytes);
  {
    std::lock_guard in(s.input_mu);
    s.input_busy = false;
  }
  s.input_cv.notify_all();
  if (!n) return Fail(n.error());
  return base::Ok();
}

bool Manager::TryInputFrom(const std::string& id, const Channel* ch, std::string_view bytes) {
  auto s = lookup(id);
  if (!s) return false;
  {
    std::lock_guard lk(s->mu);
    // A change of control resizes the terminal and tells the hook: that is
    // the waiting form's work.
    auto a = s->attachmentFor(ch);
    if (a && a != s->active && !s->exited) return false;
    // Before the write, as in Input: the program's echo must not seem to
    // come ahead of the input.
    s->st.last_input = SessionStatus::Clock::now();
  }
  std::string rest;
  {
    std::lock_guard in(s->input_mu);
    if (s->input_busy) return false;
    auto n = s->pty->TryWrite(bytes);
    if (!n || *n == 0) return false;
    if (*n < bytes.size()) {
      // Part of it went: the rest goes next, ahead of any later input, on a
      // task that may wait for the program to read.
      s->input_busy = true;
      rest.assign(bytes.substr(*n));
    }
  }
  if (!rest.empty()) {
    tasks_.Go([this, s, rest = std::move(rest)] {
      auto n = s->pty->Write(rest);
      {
        std::lock_guard in(s->input_mu);
        s->input_busy = false;
      }
      s->input_cv.notify_all();
      if (!n) log_.Debug("terminal input dropped", {{"session_id", s->id}, {"err", n.error()}});
    });
  }
  return true;
}

Status Manager::Resize(const std::string& id, uint32_t cols, uint32_t rows) {
  auto s = lookup(id);
  if (!s) return Fail(ErrNotFound());
  const TermSize size = TerminalSize(cols, rows);
  {
    std::lock_guard lk(s->mu);
    s->cols = size.cols;
    s->rows = size.rows;
  }
  return s->pty->Resize(size.cols, size.rows);
}

Status Manager::Kill(const std::string& id) {
  auto s = lookup(id);
  if (!s) return Fail(ErrNotFound());
  return s->pty->Close();
}

bool Manager::WaitGone(const std::vector<std::string>& ids, std::chrono::milliseconds within) {
  std::unique_lock lk(mu_);
  return gone_cv_.wait_for(lk, within, [&] {
    return std::none_of(ids.begin(), ids.end(), [&](const std::string& id) { return sessions_.contains(id); });
  });
}

Result<Manager::OutputResult> Manager::Output(const std::string& id) {
  if (auto s = lookup(id)) {
    std::lock_guard lk(s->mu);
    return OutputResult{s->ring.Bytes(), !s->exited};
  }
  std::lock_guard lk(mu_);
  auto it = ended_.find(id);
  if (it == ended_.end()) return Fail(ErrNotFound());
  return OutputResult{it->second.out, false};
}

std::vector<v1::TerminalSessionInfo> Manager::List() {
  std::vector<std::shared_ptr<Session>> snap;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, s] : sessions_) snap.push_back(s);
  }
  std::vector<v1::TerminalSessionInfo> out;
  for (const auto& s : snap) {
    std::lock_guard lk(s->mu);
    if (s->closing || s->exited) continue;  // an ended program is gone for the list, even before its removal
    v1::TerminalSessionInfo& info = out.emplace_back();
    info.set_session_id(s->id);
    info.set_command(s->command);
    info.set_cwd(s->cwd);
    info.set_created_unix(UnixSeconds(s->created));
    info.set_last_activity_unix(UnixSeconds(s->last_activity));
    info.set_attached(!s->atts.empty());
    if (s->active) info.set_attached_client(s->active->client());
    info.set_cols(s->cols);
    info.set_rows(s->rows);
    info.set_task(s->task);
    info.set_status(s->st.current);
    info.set_last_line(s->st.last_line);
  }
  return out;
}

void Manager::Close() {
  std::vector<std::shared_ptr<Session>> snap;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, s] : sessions_) snap.push_back(s);
  }
  // Each close may wait for its program a while; they run side by side.
  for (const auto& s : snap) tasks_.Go([s] { (void)s->pty->Close(); });
}

}  // namespace quenlor::term
