#include "desktop/tcp_forward/tcp_forward.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <system_error>
#include <utility>
#include <variant>

#include "pkg/base/fd.h"
#include "pkg/base/format.h"

namespace quenlor::desktop::tcp_forward {

namespace {

std::string Event(uint8_t op, uint32_t id, const char* data = nullptr, size_t n = 0) {
  std::string ev(kHeaderBytes + n, '\0');
  ev[0] = static_cast<char>(op);
  ev[1] = static_cast<char>(id >> 24);
  ev[2] = static_cast<char>(id >> 16);
  ev[3] = static_cast<char>(id >> 8);
  ev[4] = static_cast<char>(id);
  if (n > 0) std::memcpy(ev.data() + kHeaderBytes, data, n);
  return ev;
}

std::string ListenErrorText(int err, uint16_t port) {
  if (err == EADDRINUSE) return base::Format("EADDRINUSE: port %d is in use", port);
  return base::Format("Couldn't listen on port %d: %s", port, std::strerror(err));
}

}  // namespace

// The page's channel, shared by a listener's accepting thread and its
// connections' readers. Send answers whether the page took the message.
struct Sender {
  EventFn fn;
  bool Send(std::string message) const {
    try {
      fn(std::move(message));
      return true;
    } catch (...) {
      return false;
    }
  }
};

struct Forwards::Listener {
  std::mutex mu;
  base::Fd fd;
  std::shared_ptr<Sender> sender;

  // Wakes the accepting thread; the descriptor itself is closed by that thread.
  void Stop() {
    std::lock_guard lock(mu);
    if (fd.valid()) ::shutdown(fd.get(), SHUT_RDWR);
  }
  void Close() {
    std::lock_guard lock(mu);
    fd.Close();
  }
};

struct Forwards::Conn {
  std::mutex mu;
  std::condition_variable cv;
  base::Fd fd;  // closed when the entry, the reader and the writer have all let go
  std::shared_ptr<Sender> sender;
  std::deque<std::string> chunks;
  size_t queued = 0;
  bool close_marker = false;
  bool writer_done = false;
  bool reading = false;  // the accepted event has gone out
  bool stopped = false;  // the reader is to end
  bool tell_closed = false;  // ended by the desktop, and the page is to hear it from the reader

  // Bytes queued before are still written, then the sending direction is
  // shut down; the reader ends at its next wait.
  void CloseAndStopReader() {
    std::lock_guard lock(mu);
    close_marker = true;
    stopped = true;
    ::shutdown(fd.get(), SHUT_RD);
    cv.notify_all();
  }
  // Ends both directions at once, dropping what is queued.
  void Abort() {
    std::lock_guard lock(mu);
    close_marker = true;
    stopped = true;
    chunks.clear();
    queued = 0;
    ::shutdown(fd.get(), SHUT_RDWR);
    cv.notify_all();
  }
};

namespace {

// Writes the queued chunks until the close marker or a failed send.
void WriteChunks(Forwards::Conn* c) {
  for (;;) {
    std::string chunk;
    {
      std::unique_lock lock(c->mu);
      c->cv.wait(lock, [&] { return !c->chunks.empty() || c->close_marker; });
      if (c->chunks.empty()) break;
      chunk = std::move(c->chunks.front());
      c->chunks.pop_front();
    }
    bool ok = true;
    for (size_t off = 0; off < chunk.size();) {
      ssize_t n = ::send(c->fd.get(), chunk.data() + off, chunk.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      off += static_cast<size_t>(n);
    }
    {
      std::lock_guard lock(c->mu);
      c->queued -= std::min(c->queued, chunk.size());
    }
    if (!ok) break;
  }
}

using ExceptionFn = std::function<void(const std::source_location&)>;

// Runs the body of a thread; an exception ends it there, reported.
template <typename F>
void Guarded(const ExceptionFn& on_exception, F&& body) {
  try {
    body();
  } catch (...) {
    if (on_exception) {
      try {
        on_exception(std::source_location::current());
      } catch (...) {
      }
    }
  }
}

void WriteLoop(std::shared_ptr<Forwards::Conn> c, const ExceptionFn& on_exception) {
  Guarded(on_exception, [&] { WriteChunks(c.get()); });
  std::lock_guard lock(c->mu);
  ::shutdown(c->fd.get(), SHUT_WR);
  c->writer_done = true;
  c->chunks.clear();
  c->queued = 0;
}

}  // namespace

Forwards::Forwards() : Forwards(Options{}) {}
Forwards::Forwards(Options opt) : opt_(opt) {}

Forwards::~Forwards() {
  {
    std::lock_guard lock(listeners_mu_);
    for (auto& [id, l] : listeners_) l->Stop();
    listeners_.clear();
  }
  {
    std::lock_guard lock(connections_mu_);
    stopping_ = true;
    for (auto& [id, e] : connections_) e.conn->Abort();
    connections_.clear();
  }
  threads_.JoinAll();
}

base::Result<nlohmann::json> Forwards::Listen(uint16_t port, EventFn on_event) {
  auto sender = std::make_shared<Sender>(Sender{std::move(on_event)});
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::Fail(ListenErrorText(errno, port));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    return base::Fail(ListenErrorText(errno, port));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::Fail(ListenErrorText(errno, port));
  }
  uint16_t bound = ntohs(addr.sin_port);

  auto l = std::make_shared<Listener>();
  l->fd = std::move(fd);
  l->sender = std::move(sender);
  uint32_t server = NextId();
  {
    std::lock_guard lock(connections_mu_);
    if (stopping_) return base::Fail(ListenErrorText(ECANCELED, port));
    try {
      threads_.Go([this, l, server] {
        Guarded(opt_.on_exception, [&] { AcceptLoop(l, server); });
        l->Close();  // also after an exception
      });
    } catch (const std::system_error& e) {
      return base::Fail(ListenErrorText(e.code().value(), port));
    }
  }
  {
    std::lock_guard lock(listeners_mu_);
    listeners_[server] = l;
  }
  return nlohmann::json{{"server", server}, {"port", bound}};
}

void Forwards::AcceptLoop(std::shared_ptr<Listener> l, uint32_t server) {
  for (;;) {
    int raw = ::accept4(l->fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (raw < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    int one = 1;
    ::setsockopt(raw, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_shared<Conn>();
    c->fd = base::Fd(raw);
    c->sender = l->sender;
    uint32_t id = NextId();
    {
      std::lock_guard lock(connections_mu_);
      if (stopping_) break;
      try {
        threads_.Go([c, hook = opt_.on_exception] { WriteLoop(c, hook); });
        threads_.Go([this, c, id] { ReadLoop(c, id); });
      } catch (const std::system_error&) {
        // No thread for one of the halves: the connection ends before the page hears of it.
        c->Abort();
        continue;
      }
      connections_[id] = Entry{c, server};
    }
    if (!l->sender->Send(Event(kOpAccepted, id))) {
      CloseConnection(id);
      break;
    }
    std::lock_guard lock(c->mu);
    c->reading = true;
    c->cv.notify_all();
  }
}

void Forwards::ReadLoop(std::shared_ptr<Conn> c, uint32_t id) {
  {
    std::unique_lock lock(c->mu);
    c->cv.wait(lock, [&] { return c->reading || c->stopped; });
  }
  Guarded(opt_.on_exception, [&] {
    std::vector<char> buf(kReadBytes);
    for (;;) {
      ssize_t n = ::recv(c->fd.get(), buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      {
        std::lock_guard lock(c->mu);
        if (c->stopped) break;
      }
      if (!c->sender->Send(Event(kOpData, id, buf.data(), static_cast<size_t>(n)))) break;
    }
  });
  bool mine = false;
  {
    std::lock_guard lock(connections_mu_);
    mine = connections_.erase(id) > 0;
    if (mine) {
      std::lock_guard clock(c->mu);
      c->close_marker = true;
      c->cv.notify_all();
    }
  }
  if (!mine) {
    std::lock_guard lock(c->mu);
    mine = c->tell_closed;
  }
  // Only the one who removed the entry decides how the connection ends, so
  // this is its only closed event, and it comes after the last data event
  // since this thread sends those too. It is sent without holding a lock so
  // that a slow page holds up no other connection.
  if (mine) c->sender->Send(Event(kOpClosed, id));
}

std::shared_ptr<Forwards::Conn> Forwards::TakeConnection(uint32_t id) {
  std::lock_guard lock(connections_mu_);
  auto it = connections_.find(id);
  if (it == connections_.end()) return nullptr;
  auto c = std::move(it->second.conn);
  connections_.erase(it);
  return c;
}

void Forwards::CloseConnection(uint32_t id) {
  if (auto c = TakeConnection(id)) c->CloseAndStopReader();
}

void Forwards::Overflow(uint32_t id) {
  auto c = TakeConnection(id);
  if (!c) return;
  {
    std::lock_guard lock(c->mu);
    c->tell_closed = true;
  }
  c->Abort();
}

base::Status Forwards::Send(const dispatch::Body& body) {
  const auto* raw = std::get_if<dispatch::RawBytes>(&body);
  if (!raw) return base::Fail("tcp_send takes raw bytes");
  const std::string& b = raw->bytes;
  if (b.size() < kHeaderBytes) return base::Fail("short frame");
  uint8_t op = static_cast<uint8_t>(b[0]);
  uint32_t id = (uint32_t{static_cast<uint8_t>(b[1])} << 24) | (uint32_t{static_cast<uint8_t>(b[2])} << 16) |
                (uint32_t{static_cast<uint8_t>(b[3])} << 8) | uint32_t{static_cast<uint8_t>(b[4])};
  if (op == kOpClosed) {
    CloseConnection(id);
    return {};
  }
  if (op != kOpData) return base::Fail(base::Format("unknown frame kind %d", op));
  bool full = false;
  {
    std::lock_guard lock(connections_mu_);
    auto it = connections_.find(id);
    if (it == connections_.end()) return base::Fail("no such connection");
    Conn& c = *it->second.conn;
    std::lock_guard clock(c.mu);
    if (c.writer_done || c.close_marker) return base::Fail("connection closed");
    size_t n = b.size() - kHeaderBytes;
    if (n > opt_.max_queued_bytes - std::min(opt_.max_queued_bytes, c.queued)) {
      full = true;
    } else if (n > 0) {
      c.chunks.emplace_back(b.substr(kHeaderBytes));
      c.queued += n;
      c.cv.notify_all();
    }
  }
  if (full) {
    // The peer is not taking the page's bytes: rather than hold more, or
    // drop some and go on, the connection ends and the page is told.
    Overflow(id);
    return base::Fail("connection closed");
  }
  return {};
}

void Forwards::Unlisten(uint32_t server) {
  std::shared_ptr<Listener> l;
  {
    std::lock_guard lock(listeners_mu_);
    auto it = listeners_.find(server);
    if (it != listeners_.end()) {
      l = std::move(it->second);
      listeners_.erase(it);
    }
  }
  if (l) l->Stop();
  std::vector<uint32_t> ids;
  {
    std::lock_guard lock(connections_mu_);
    for (const auto& [id, e] : connections_) {
      if (e.server == server) ids.push_back(id);
    }
  }
  for (uint32_t id : ids) CloseConnection(id);
}

}  // namespace quenlor::desktop::tcp_forward
