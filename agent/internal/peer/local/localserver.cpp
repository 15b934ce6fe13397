// ServeLocal: the endpoint, the accept loop and the hello of each connection.
#include <errno.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <system_error>
#include <thread>

#include "agent/internal/peer/local/local.h"
#include "agent/internal/peer/local/localconn.h"
#include "agent/internal/peer/local/localtasks.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/unix_socket.h"
#include "pkg/base/waiter.h"
#include "pkg/base/fd.h"

namespace quenlor::peer {

using namespace std::chrono_literals;

namespace {

constexpr auto kProbeWait = 200ms;
constexpr auto kFirstRetry = 1s;
constexpr auto kRetryGrowsBelow = 30s;
constexpr auto kStopGrace = 5s;  // how long a stopping server waits for its tasks

using base::Fd;

base::Result<base::OwnerSocket> ListenLocal(const std::string& path) {
  sockaddr_un addr;
  if (!LocalSocketAddress(path, &addr))
    return base::Fail(base::Errorf("client socket path %s is not usable (at most %d bytes)", path, kLocalMaxSocketPath));
  auto l = base::OwnerSocket::Listen(path, {.name = "client socket", .probe_wait = kProbeWait});
  if (!l && l.error().Is(base::kSocketInUse))
    return base::Fail(base::Errorf("client pipe %s is already in use; is another quenlor running?", path));
  return l;
}

/// What every connection of one server shares. Owned jointly by the server
/// and its tasks, so a task that outlives a stopped server is still safe.
struct Shared {
  Deps deps;
  base::Logger log;
  std::shared_ptr<Events> events;
  LocalRouter route;
  std::string token;
  LocalOptions opts;  // caps resolved
  LocalConnOptions conn_opts;
  std::shared_ptr<LocalTasks> tasks = std::make_shared<LocalTasks>();

  std::mutex mu;  // guards the fields below
  bool stopping = false;
  uint64_t next = 0;
  struct Live {
    int fd = -1;                    // until the hello: valid while the entry exists
    std::weak_ptr<LocalConn> conn;  // after the hello
    bool authenticated = false;
    bool evicted = false;  // ended to make room for a newer connection
  };
  std::map<uint64_t, Live> live;  // oldest first
};

/// The hello's content when it decodes and carries the right token.
std::optional<std::string> CheckHello(const LocalFrame& f, const std::string& token) {
  auto j = base::ParseJSON(f.payload);
  if (!j || !j->is_object()) return std::nullopt;
  auto got = base::GetString(*j, "token");
  if (!got) return std::nullopt;
  const auto* client = base::GetMember(*j, "client");
  if (client && !client->is_string() && !client->is_null()) return std::nullopt;
  if (!LocalTokenMatches(*got, token)) return std::nullopt;
  return base::GetString(*j, "client").value_or("");
}

void RouteChannel(const std::shared_ptr<Shared>& sh, const std::shared_ptr<LocalConn>& conn,
                  const std::shared_ptr<LocalChannel>& ch) {
  if (ch->Label() == "events") {
    sh->events->addLocalEvents(ch);
    return;
  }
  if (sh->route) {
    sh->route(ch, conn, conn->log());
    return;
  }
  conn->log().Warn("unknown data channel label; closing", {{"label", LogLabel(ch->Label())}});
  ch->Close();
}

void ServeConn(std::shared_ptr<Shared> sh, uint64_t key, Fd fd) {
  base::Logger log = sh->log.With("transport", "local");
  auto unregister = [&] {
    std::lock_guard lk(sh->mu);
    sh->live.erase(key);
  };

  // One limit for the whole hello, so that a client sending a byte now and
  // then cannot keep its place for ever.
  // Payloads from 8 KiB on are read straight into place: a channel's
  // handler may keep the buffer (a forward writes it out as it is), so such
  // a message is never copied. (The client reads through a larger buffer,
  // many frames to a call: its receivers take the messages one by one, and
  // there fewer system calls weigh more than the copy.)
  LocalFrameReader reader(fd.get(), kLocalMaxHelloLength, 64 * 1024, 8 * 1024);
  reader.SetDeadline(std::chrono::steady_clock::now() + sh->opts.hello_wait);
  LocalFrame hello;
  int err = 0;
  if (reader.Next(&hello, &err) != LocalFrameReader::Status::kFrame || hello.kind != kLocalHello) {
    unregister();
    return;  // closed without a word
  }
  auto client = CheckHello(hello, sh->token);
  if (!client) {
    log.Warn("local client rejected: bad token");
    unregister();
    return;
  }
  reader.SetDeadline(std::nullopt);
  reader.parser().SetMaxLength(kLocalMaxLength);
  log = log.With("client", *client);

  auto conn = std::make_shared<LocalConn>(fd.release(), log, sh->tasks, sh->conn_opts);
  {
    std::lock_guard lk(sh->mu);
    auto& l = sh->live[key];
    l.conn = conn;
    l.fd = -1;  // the connection owns it now and may close it
    l.authenticated = true;
    if (sh->stopping) conn->Abort();
  }
  nlohmann::ordered_json welcome;
  welcome["apiUrl"] = sh->deps.APIURL;
  welcome["deviceId"] = sh->deps.DeviceID;
  welcome["version"] = 1;
  if (!conn->Start() || !conn->writer().WriteFrame(kLocalWelcome, 0, base::EncodeJSON(welcome))) {
    conn->Abort();
    conn->Run(reader, [](const std::shared_ptr<LocalChannel>&) {});
    unregister();
    return;
  }
  log.Info("local client connected");
  conn->Run(reader, [&](const std::shared_ptr<LocalChannel>& ch) { RouteChannel(sh, conn, ch); });
  log.Info("local client disconnected");
  unregister();
}

base::Status Accept(const base::Stop& stop, const base::OwnerSocket& l, const std::shared_ptr<Shared>& sh) {
  const base::Waiter waiter(stop);
  const uid_t self = ::geteuid();
  bool warned_busy = false;
  uint64_t refused = 0;  // connections closed at the cap in the current burst
  for (;;) {
    const base::Wake w = waiter.Wait(l.fd(), POLLIN);
    if (w == base::Wake::kStopped || stop.Raised()) return base::Ok();
    if (w == base::Wake::kFailed) return base::Fail(base::Errorf("client socket: poll: %w", base::ErrnoError(errno)));
    Fd cfd(::accept4(l.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!cfd.valid()) {
      int e = errno;
      if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors or memory for a moment: wait rather than give up the socket.
        if (!warned_busy) sh->log.Warn("local client socket cannot accept for now", {{"err", base::ErrnoError(e)}});
        warned_busy = true;
        if (stop.WaitFor(100ms)) return base::Ok();
        continue;
      }
      return base::Fail(base::Errorf("client socket: accept: %w", base::ErrnoError(e)));
    }
    warned_busy = false;
    const auto peer = base::PeerUid(cfd.get());
    if (!peer || *peer != self) {
      sh->log.Warn("local client socket refused a connection from another user",
                   {{"uid", peer ? static_cast<int64_t>(*peer) : int64_t(-1)}});
      continue;
    }
    uint64_t key = 0;
    bool full = false, evicted = false;
    {
      std::lock_guard lk(sh->mu);
      full = sh->live.size() >= sh->opts.max_conns;
      size_t waiting = 0;
      for (auto& [k, e] : sh->live) waiting += !e.authenticated && !e.evicted;
      if (!full && waiting >= sh->opts.max_unauthenticated) {
        // The oldest connection still without a good hello makes room.
        for (auto& [k, e] : sh->live) {
          if (e.authenticated || e.evicted) continue;
          ::shutdown(e.fd, SHUT_RDWR);
          e.evicted = evicted = true;
          break;
        }
      }
      if (!full) {
        key = sh->next++;
        sh->live[key] = Shared::Live{cfd.get(), {}, false, false};
      }
    }
    if (full) {
      if (refused++ == 0)
        sh->log.Warn("local client socket at its connection limit; closing new connections",
                     {{"limit", sh->opts.max_conns}});
      continue;  // closed here, unread
    }
    if (refused > 0) {
      sh->log.Info("local client socket accepting connections again", {{"refused", refused}});
      refused = 0;
    }
    if (evicted) sh->log.Debug("local client closed before its hello to make room");
    sh->tasks->Add();
    try {
      std::thread([sh, key, fd = std::move(cfd)]() mutable {
        base::SetThreadName("local.conn");
        ServeConn(sh, key, std::move(fd));
        sh->tasks->Done();
      }).detach();
    } catch (const std::system_error& e) {
      sh->tasks->Done();
      std::lock_guard lk(sh->mu);
      sh->live.erase(key);
      sh->log.Error("local client not served", {{"err", e.what()}});
    }
  }
}

/// Ends every connection of the server and waits a while for its tasks.
void StopAll(const std::shared_ptr<Shared>& sh) {
  {
    std::lock_guard lk(sh->mu);
    sh->stopping = true;
    for (auto& [key, live] : sh->live) {
      if (auto c = live.conn.lock()) c->Abort();
      else if (live.fd >= 0) ::shutdown(live.fd, SHUT_RDWR);  // still before or in its hello
    }
  }
  if (!sh->tasks->WaitIdle(std::chrono::duration_cast<std::chrono::milliseconds>(kStopGrace)))
    sh->log.Warn("local client tasks still running at stop");
}

}  // namespace

LocalLimits LocalConnLimits(uint64_t nofile) {
  LocalLimits l;
  l.conns = static_cast<size_t>(std::clamp<uint64_t>(nofile / 4, 1, 1024));
  l.unauthenticated = std::max<size_t>(1, l.conns / 8);
  return l;
}

base::Status ServeLocal(base::Stop stop, const std::string& config_dir, const Deps& deps, base::Logger log,
                        LocalHandlers handlers, LocalOptions options) {
  if (!log.handler()) log = base::DefaultLogger();
  auto token = EnsureLocalToken(config_dir);
  if (!token) return base::Fail(base::Errorf("client token: %w", token.error()));

  auto sh = std::make_shared<Shared>();
  sh->deps = deps;
  sh->log = log;
  sh->events = handlers.events ? std::move(handlers.events) : std::make_shared<Events>(log);
  sh->route = std::move(handlers.route);
  sh->token = std::move(*token);
  rlimit nofile{};
  LocalLimits caps = LocalConnLimits(::getrlimit(RLIMIT_NOFILE, &nofile) == 0 ? nofile.rlim_cur : 1024);
  if (options.max_conns == 0) options.max_conns = caps.conns;
  if (options.max_unauthenticated == 0) options.max_unauthenticated = std::min(caps.unauthenticated, options.max_conns);
  sh->opts = options;
  sh->conn_opts.open_wait = options.open_wait;
  sh->conn_opts.drain_limit = options.drain_limit;
  sh->conn_opts.stuck_limit = options.stuck_limit;
  sh->conn_opts.max_queued = options.max_queued;
  sh->conn_opts.send_buffer = options.send_buffer;

  const std::string path = base::JoinPath(config_dir, "client.sock");
  std::chrono::seconds wait = kFirstRetry;
  std::optional<base::OwnerSocket> listener;
  while (!listener) {
    if (stop.Raised()) return base::Ok();
    auto l = ListenLocal(path);
    if (l) {
      listener.emplace(std::move(*l));
      break;
    }
    log.Warn("local client socket not ready; retrying", {{"err", l.error()}, {"in", wait}});
    if (stop.WaitFor(wait)) return base::Ok();
    if (wait < kRetryGrowsBelow) wait *= 2;
  }
  log.Info("local client socket listening", {{"path", path}});
  auto result = Accept(stop, *listener, sh);
  listener.reset();  // no new connections from here on
  StopAll(sh);
  return result;
}

}  // namespace quenlor::peer
