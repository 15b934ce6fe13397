// The server side of the pipe: Listen and the per-connection loop.
#include <errno.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <thread>

#include "agent/internal/notify/conns.h"
#include "agent/internal/notify/notify.h"
#include "agent/internal/notify/sock.h"
#include "agent/internal/notify/wire.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/threads.h"
#include "pkg/base/unix_socket.h"

namespace quenlor::notify {

base::Error ErrInUse() {
  return base::Error("notify socket is already in use; is another quenlor running?").WithKind(std::string(kInUse));
}

namespace {

using namespace std::chrono_literals;
using sock::Clock;

constexpr size_t kMaxLine = 1 << 20;  // a request line with its line end
constexpr auto kIdle = 30s;           // the connection deadline between handled requests
constexpr auto kProbeWait = 200ms;

/// What every connection of one listener shares.
struct Served {
  Handlers h;
  base::Logger log;
  /// The listener's stop: every handler call's own stop is raised with it,
  /// so the agent's shutdown ends the tool work still running.
  base::Stop stop;
};

Response Refused(std::string text) {
  Response r;
  r.Error = std::move(text);
  return r;
}

/// The answer of a handler that gives raw JSON or an error.
Response RawAnswer(base::Result<std::string> r) {
  Response out;
  if (r) {
    out.OK = true;
    out.Result = std::move(*r);
  } else {
    out.Error = r.error().message();
  }
  return out;
}

class ConnServer {
 public:
  ConnServer(sock::Conn conn, std::shared_ptr<const Served> h, ConnTable& table, ConnTable::Id id)
      : conn_(std::move(conn)), h_(std::move(h)), table_(table), id_(id) {}

  void Serve() {
    conn_.SetDeadline(Clock::now() + kIdle);
    for (;;) {
      table_.Waiting(id_);
      // A fresh line per request, so that a connection waiting for its next
      // request holds no memory of the last one.
      std::string line;
      int err = 0;
      auto got = conn_.ReadLine(line, kMaxLine, &err);
      // The end of input, a read error, the deadline and a line too long
      // for the buffer all end the connection without an answer.
      if (got != sock::Conn::Read::kLine) return;
      // Shut down to make room for a newer connection while it waited.
      if (!table_.Handling(id_)) return;
      Response answer;
      if (auto req = DecodeRequest(line)) answer = Dispatch(*req);
      else answer = Refused(base::Format("bad request: %v", req.error()));
      auto text = EncodeResponse(answer);
      if (!text) {
        h_->log.Warn("notify answer dropped: handler result is not JSON", {{"err", text.error()}});
        return;
      }
      text->push_back('\n');
      if (conn_.WriteAll(*text) != 0) return;
    }
  }

 private:
  /// Runs fn with the connection deadline moved out to limit for the call
  /// and set to the idle time right after it.
  template <typename F>
  auto Timed(std::chrono::seconds limit, F&& fn) {
    conn_.SetDeadline(Clock::now() + limit);
    struct Reset {
      sock::Conn& c;
      ~Reset() { c.SetDeadline(Clock::now() + kIdle); }
    } reset{conn_};
    return fn();
  }

  Response Dispatch(const Request& r) {
    const std::string& t = r.Type;
    if (t == "merge") {
      if (!h_->h.merge) return Refused("auto-merge is not available here");
      MergeResult m = Timed(120s, [&] { return h_->h.merge(r.Action, r.Cwd); });
      Response out;
      out.OK = true;
      out.Status = std::move(m.Status);
      out.Conflicts = std::move(m.Conflicts);
      out.BaseBranch = std::move(m.BaseBranch);
      out.Detail = std::move(m.Detail);
      out.Commit = std::move(m.Commit);
      return out;
    }
    if (t == "hosting") {
      const auto& h = h_->h.hosting;
      if (!h) return Refused("hosting tools are not available on this agent");
      return RawAnswer(Timed(1200s, [&] {
        base::DeadlineStop s(h_->stop, 1200s);
        return h(s.stop(), r.Op, r.Cwd, r.Args, r.Ticket);
      }));
    }
    if (t == "publish") {
      const auto& h = h_->h.publish;
      if (!h) return Refused("publishing isn't turned on for this computer's Quenlor");
      return RawAnswer(Timed(610s, [&] {
        base::DeadlineStop s(h_->stop, 600s);
        return h(s.stop(), r.Cwd, r.Args);
      }));
    }
    if (t == "tool") {
      auto it = h_->h.tools.find(r.Op);
      if (it == h_->h.tools.end() || !it->second)
        return Refused("this computer's Quenlor doesn't have the " + r.Op + " tool; update the desktop app");
      return RawAnswer(Timed(610s, [&] {
        base::DeadlineStop s(h_->stop, 600s);
        return it->second(s.stop(), r.Cwd, r.Args);
      }));
    }
    if (t == "integrations") {
      const auto& h = h_->h.integrations;
      if (!h) return Refused("integrations aren't turned on for this computer's Quenlor");
      return RawAnswer(Timed(120s, [&] {
        base::DeadlineStop s(h_->stop, 90s);
        return h(s.stop(), r.Cwd, r.Args);
      }));
    }
    if (t == "hosting_ticket") {
      const auto& h = h_->h.ticket;
      if (!h) return Refused("no Quenlor desktop app is running on this computer");
      TicketResult tr = Timed(660s, [&] {
        base::DeadlineStop s(h_->stop, 660s);
        return h(s.stop(), r.Slug, r.ChatTitle, r.AutoOnly);
      });
      Response out;
      out.OK = !tr.Ticket.empty();
      out.Ticket = std::move(tr.Ticket);
      out.ExpiresAt = std::move(tr.ExpiresAt);
      out.Error = std::move(tr.Error);
      out.Final = tr.Final;
      return out;
    }
    if (t == "storage") {
      const auto& h = h_->h.storage;
      if (!h) return Refused("storage cleanup is not available on this agent");
      Response out;
      out.Detail = Timed(190s, [&] {
        base::DeadlineStop s(h_->stop, 180s);
        return h(s.stop(), r.Need);
      });
      out.OK = true;
      return out;
    }
    if (t == "automations") {
      const auto& h = h_->h.automations;
      if (!h) return Refused("automations are not available on this agent");
      std::string body = decodeOpJSON(r.JSON);
      auto res = Timed(90s, [&] { return h(r.Op, body, r.AutomationID); });
      Response out;
      if (!res) {
        out.Error = res.error().message();
        return out;
      }
      out.OK = true;
      // The result travels as one JSON string holding its text.
      if (!res->empty()) out.JSON = base::EncodeJSON(nlohmann::ordered_json(*res));
      return out;
    }
    if (t == "wake") {
      if (!h_->h.wake) return Refused("autonomous turns are not available here");
      WakeRequest w;
      w.Cwd = r.Cwd;
      w.Provider = r.Provider;
      w.Resume = r.Resume;
      w.Prompt = r.Prompt;
      w.Job = r.Job;
      w.Exit = r.Exit;
      w.Depth = r.Depth;
      w.AllowedTools = r.AllowedTools;
      w.PermissionMode = r.PermissionMode;
      w.ChatTitle = r.ChatTitle;
      w.HostingAutoApprove = r.HostingAutoApprove;
      w.Pi = r.Pi;
      w.SeenPath = r.Seen;
      WakeResult res = h_->h.wake(w);
      Response out;
      out.OK = true;
      out.Session = std::move(res.Session);
      out.Detail = std::move(res.Reason);
      return out;
    }
    // Everything else, "alert" and no type included, is a notification.
    auto n = requestNotification(r);
    if (!n) return Refused("empty notification");
    if (auto s = h_->h.sender(*n); !s) return Refused(s.error().message());
    Response out;
    out.OK = true;
    return out;
  }

  sock::Conn conn_;
  std::shared_ptr<const Served> h_;
  ConnTable& table_;
  const ConnTable::Id id_;
};

void ServeConn(sock::Fd fd, std::shared_ptr<const Served> h, std::shared_ptr<ConnTable> table, ConnTable::Id id) {
  {
    ConnServer server(sock::Conn(std::move(fd)), h, *table, id);
    try {
      server.Serve();
    } catch (const std::exception& e) {
      h->log.Error("notify connection failed", {{"err", e.what()}});
    }
    table->Remove(id);  // while the descriptor is still open
  }
}

size_t DefaultConnectionCap() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return connectionCap(1 << 20);
  return connectionCap(rl.rlim_cur);
}

}  // namespace

base::Status Listen(base::Stop stop, const std::string& socket_path, Handlers handlers, base::Logger log,
                    ListenOptions options) {
  if (!log.handler()) log = base::DefaultLogger();
  if (!handlers.sender) return base::Fail("notify listen: no sender");
  auto addr = sock::Address(socket_path);
  if (!addr) return base::Fail(base::Errorf("notify pipe: %w", addr.error()));
  if (stop.Raised()) return base::Ok();

  auto listener = base::OwnerSocket::Listen(socket_path, {.name = "notify pipe", .probe_wait = kProbeWait});
  if (!listener && listener.error().Is(base::kSocketInUse))
    return base::Fail(base::Errorf("notify pipe %s: %w", socket_path, ErrInUse()));
  if (!listener) return base::Fail(listener.error());

  auto shared = std::make_shared<const Served>(Served{std::move(handlers), log, stop});
  const base::Waiter waiter(stop);
  log.Info("notify pipe listening", {{"path", socket_path}});

  const size_t cap = options.max_connections ? options.max_connections : DefaultConnectionCap();
  auto table = std::make_shared<ConnTable>(cap);
  base::ThreadSet conns;  // joined below, after their input has ended
  const uid_t self = ::geteuid();
  base::Status result = base::Ok();
  bool warned_busy = false, warned_full = false;
  for (;;) {
    // While every connection is being handled, new ones wait in the
    // listen queue until one ends or goes back to waiting.
    const bool room = table->HasRoom();
    if (!room && !warned_full) {
      log.Warn("notify pipe is at its connection cap; new connections wait", {{"cap", cap}});
      warned_full = true;
    }
    pollfd p[2] = {{room ? listener->fd() : -1, POLLIN, 0}, {table->ChangedFd(), POLLIN, 0}};
    const bool wakeable = room || table->ChangedFd() >= 0;
    const base::Wake w = waiter.Wait(p, wakeable ? base::Waiter::Deadline() : Clock::now() + 100ms);
    if (w == base::Wake::kStopped || stop.Raised()) break;
    if (w == base::Wake::kFailed) {
      result = base::Fail(base::Errorf("notify pipe %s: poll: %w", socket_path, base::ErrnoError(errno)));
      break;
    }
    if (w != base::Wake::kReady) continue;
    if (p[1].revents & POLLIN) table->ClearChanged();
    if (!(p[0].revents & POLLIN)) continue;
    sock::Fd cfd(::accept4(listener->fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!cfd.valid()) {
      int e = errno;
      if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors or memory for a moment: wait rather than give up the pipe.
        if (!warned_busy) log.Warn("notify pipe cannot accept for now", {{"err", base::ErrnoError(e)}});
        warned_busy = true;
        if (stop.WaitFor(100ms)) break;
        continue;
      }
      result = base::Fail(base::Errorf("notify pipe %s: accept: %w", socket_path, base::ErrnoError(e)));
      break;
    }
    warned_busy = false;
    auto peer = base::PeerUid(cfd.get());
    if (!peer || *peer != self) {
      log.Warn("notify pipe refused a connection from another user",
               {{"uid", peer ? static_cast<int64_t>(*peer) : int64_t(-1)}});
      continue;
    }
    warned_full = false;
    const ConnTable::Id id = table->Add(cfd.get());
    auto served = std::make_shared<sock::Fd>(std::move(cfd));  // open until Remove, even when no thread starts
    try {
      conns.Go([served, shared, table, id] {
        base::SetThreadName("notify.conn");
        ServeConn(std::move(*served), shared, table, id);
      });
    } catch (const std::system_error& e) {
      table->Remove(id);
      log.Error("notify connection not served", {{"err", e.what()}});
    }
  }

  listener->Close();
  // The connections end with the pipe: those waiting for a request at once,
  // one being handled once its answer is written.
  table->EndInput();
  conns.JoinAll();
  return result;
}

}  // namespace quenlor::notify
