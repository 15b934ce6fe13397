#include <utility>  // before Boost: its headers miss it under C++23

#include "agent/internal/loophttp/loophttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include "pkg/base/fd.h"

namespace quenlor::loophttp {
namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

// One call's sockets and limits: the connection, and an event the stop
// signal raises so that a wait ends at once.
class Call {
 public:
  Call(const LoopbackGet& get, const base::Stop& stop)
      : wake_(std::make_shared<base::Fd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))),
        sub_(stop.OnRaise([wake = wake_] {
          const uint64_t one = 1;
          if (wake->valid()) (void)!::write(wake->get(), &one, sizeof one);
        })),
        limited_(get.timeout.count() > 0),
        deadline_(Clock::now() + get.timeout) {}
  ~Call() { sub_.Reset(); }

  bool Connect(const std::string& host, int port) {
    sockaddr_storage addr{};
    socklen_t len = 0;
    int family = AF_INET;
    if (host.find(':') != std::string::npos) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
      a6->sin6_family = AF_INET6;
      a6->sin6_port = htons(static_cast<uint16_t>(port));
      if (::inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) != 1) return false;
      family = AF_INET6;
      len = sizeof *a6;
    } else {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
      a4->sin_family = AF_INET;
      a4->sin_port = htons(static_cast<uint16_t>(port));
      if (::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) return false;
      len = sizeof *a4;
    }
    if (!wake_->valid()) return false;
    sock_ = base::Fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock_.valid()) return false;
    const int on = 1;
    ::setsockopt(sock_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::connect(sock_.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0) return true;
    if (errno != EINPROGRESS || !Ready(POLLOUT)) return false;
    int err = 0;
    socklen_t el = sizeof err;
    return ::getsockopt(sock_.get(), SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err == 0;
  }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(sock_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!Ready(POLLOUT)) return false;
      } else {
        return false;
      }
    }
    return true;
  }

  /// Bytes read, 0 at the end of the stream, -1 on an error, the stop or the deadline.
  ssize_t Receive(char* buf, size_t size) {
    while (true) {
      ssize_t n = ::recv(sock_.get(), buf, size, 0);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !Ready(POLLIN)) return -1;
    }
  }

 private:
  // Waits for the socket to be ready for events; false on the stop, the
  // deadline or an error.
  bool Ready(short events) {
    while (true) {
      int wait_ms = -1;
      if (limited_) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
        if (left <= 0) return false;
        wait_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
      }
      pollfd fds[2] = {{sock_.get(), events, 0}, {wake_->get(), POLLIN, 0}};
      int n = ::poll(fds, 2, wait_ms);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[1].revents) return false;
      if (fds[0].revents) return true;
    }
  }

  std::shared_ptr<base::Fd> wake_;
  base::Stop::Subscription sub_;
  bool limited_;
  Clock::time_point deadline_;
  base::Fd sock_;
};

std::string requestText(const LoopbackGet& get) {
  std::string req = "GET " + (get.target.empty() ? std::string("/") : get.target) + " HTTP/1.1\r\n";
  req += "Host: localhost:" + std::to_string(get.port) + "\r\n";
  for (const auto& [name, value] : get.headers) req += name + ": " + value + "\r\n";
  req += "Connection: close\r\n\r\n";
  return req;
}

}  // namespace

std::optional<LoopbackReply> Fetch(const LoopbackGet& get, const base::Stop& stop) {
  if (stop.Raised()) return std::nullopt;
  Call call(get, stop);
  if (!call.Connect(get.host, get.port) || !call.Send(requestText(get))) return std::nullopt;

  http::response_parser<http::buffer_body> parser;
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // the reading stops at max_body instead
  parser.eager(true);
  LoopbackReply reply;
  reply.body.resize(get.max_body);
  size_t got = 0;
  auto enough = [&] {
    return get.max_body == 0 || got >= get.max_body || (get.skip_ok_body && parser.get().result_int() == 200);
  };
  std::string pending;
  char buf[16 * 1024];
  auto finish = [&]() -> std::optional<LoopbackReply> {
    if (!parser.is_header_done()) return std::nullopt;
    reply.status = static_cast<int>(parser.get().result_int());
    reply.body.resize(got);
    return reply;
  };
  while (true) {
    const ssize_t n = call.Receive(buf, sizeof buf);
    if (n < 0) return finish();
    if (n == 0) {
      // A server that closes before sending anything gave no answer; the
      // parser takes an end of input only after some of a message.
      if (parser.got_some()) {
        boost::beast::error_code ec;
        parser.put_eof(ec);
      }
      return finish();
    }
    pending.append(buf, static_cast<size_t>(n));
    while (!pending.empty()) {
      if (parser.is_header_done()) {
        if (enough()) return finish();
        parser.get().body().data = reply.body.data() + got;
        parser.get().body().size = get.max_body - got;
      }
      boost::beast::error_code ec;
      const size_t used = parser.put(boost::asio::buffer(pending), ec);
      if (parser.is_header_done() && parser.get().body().data) {
        got = get.max_body - parser.get().body().size;
        parser.get().body().data = nullptr;
      }
      pending.erase(0, used);
      if (ec == http::error::need_buffer) continue;
      if (ec == http::error::need_more) break;
      if (ec) return finish();
      if (parser.is_done()) return finish();
      if (parser.is_header_done() && enough()) return finish();
      if (used == 0) break;
    }
  }
}

}  // namespace quenlor::loophttp
