#include <utility>  // before Boost: its headers miss it under C++23

#include "agent/internal/loophttp/loophttp.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cerrno>
#include <limits>

#include "pkg/base/dial.h"
#include "pkg/base/fd.h"
#include "pkg/base/waiter.h"

namespace quenlor::loophttp {
namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

// One call's socket and limits: the connection, and a waiter that the stop
// ends at once.
class Call {
 public:
  Call(const LoopbackGet& get, const base::Stop& stop) : stop_(stop), waiter_(stop) {
    if (get.timeout.count() > 0) deadline_ = Clock::now() + get.timeout;
  }

  bool Connect(const std::string& host, int port) {
    auto fd = base::DialTCP(host, port, {.stop = &stop_, .deadline = deadline_, .nonblocking = true});
    if (!fd) return false;
    sock_ = std::move(*fd);
    const int on = 1;
    ::setsockopt(sock_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return true;
  }

  bool Send(std::string_view data) { return base::SendAll(sock_.get(), data, waiter_, deadline_) == base::Wake::kReady; }

  /// Bytes read, 0 at the end of the stream, -1 on an error, the stop or the deadline.
  ssize_t Receive(char* buf, size_t size) {
    while (true) {
      ssize_t n = ::recv(sock_.get(), buf, size, 0);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || waiter_.Wait(sock_.get(), POLLIN, deadline_) != base::Wake::kReady)
        return -1;
    }
  }

 private:
  const base::Stop& stop_;
  base::Waiter waiter_;
  base::Waiter::Deadline deadline_;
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
