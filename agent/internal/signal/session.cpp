#include "agent/internal/signal/session.h"

#include <future>

#include "agent/internal/signal/round.h"
#include "pkg/base/format.h"

namespace quenlor::signal {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using detail::error_code;
using detail::IOText;
using detail::RoundTo;
namespace asio = detail::asio;

namespace {

constexpr nanoseconds kCloseWait = 2s;  // for the server's close frame, at most

int64_t SteadyNanos() {
  return std::chrono::duration_cast<nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

Session::Session(std::shared_ptr<asio::io_context> io, Deps c)
    : io_(std::move(io)),
      c_(c),
      sock_(detail::NewSocket(*io_, c.tls, c.target.tls)),
      read_timer_(*io_),
      write_timer_(*io_),
      ka_timer_(*io_),
      close_timer_(*io_) {}

std::pair<error_code, detail::DialAnswer> Session::DialSync(netclock::Clock::time_point* received) {
  std::promise<std::pair<error_code, detail::DialAnswer>> p;
  Post([this, self = shared_from_this(), &p, received] {
    if (aborted_) return p.set_value({asio::error::operation_aborted, {}});
    timed_out_dial_ = false;
    close_timer_.expires_after(c_.opt.dialLimit);
    close_timer_.async_wait([this, self](error_code ec) {
      if (ec || dialed_) return;
      timed_out_dial_ = true;
      abort();
    });
    sock_->Dial(c_.target, [this, self, &p, received](error_code ec, detail::DialAnswer a) {
      *received = netclock::Clock::now();
      close_timer_.cancel();
      if (!ec && aborted_) ec = asio::error::operation_aborted;
      if (!ec) dialed_ = true;
      p.set_value({ec, std::move(a)});
    });
  });
  return p.get_future().get();
}

Session::Read Session::ReadSync(nanoseconds limit) {
  std::promise<Read> p;
  Post([this, self = shared_from_this(), &p, limit] {
    uint64_t gen = ++read_gen_;
    read_timer_.expires_after(limit);
    read_timer_.async_wait([this, self, gen](error_code ec) {
      if (ec || gen != read_gen_ || !reading_) return;
      read_timed_out_ = true;
      closeWs();
    });
    reading_ = true;
    read_timed_out_ = false;
    inbox_.clear();
    sock_->Read(&inbox_, [this, self, &p](error_code ec, bool binary) {
      reading_ = false;
      read_timer_.cancel();
      Read r{ec, binary, read_timed_out_, sock_->PeerCloseCode(), std::move(inbox_)};
      if (!ec && aborted_) r.ec = asio::error::operation_aborted;
      p.set_value(std::move(r));
    });
  });
  return p.get_future().get();
}

std::optional<base::Error> Session::WriteNowSync(const v1::Envelope& env) {
  std::promise<std::optional<base::Error>> p;
  std::string data = env.SerializeAsString();
  Post([this, self = shared_from_this(), &p, data = std::move(data)]() mutable {
    urgent_.push_back({std::move(data), [&p](std::optional<base::Error> err) { p.set_value(std::move(err)); }});
    pump();
  });
  return p.get_future().get();
}

void Session::Start() {
  last_recv_.store(SteadyNanos());
  Post([this, self = shared_from_this()] {
    writer_on_ = true;
    pump();
    keepAlive();
  });
}

void Session::EndSync() {
  std::promise<void> p;
  Post([this, self = shared_from_this(), &p] {
    ended_ = true;
    writer_on_ = false;
    ka_timer_.cancel();
    close_waiters_.push_back([&p] { p.set_value(); });
    if (!dialed_) return abort();
    closeWs();
  });
  p.get_future().get();
}

void Session::Interrupt() {
  // A weak hold: this may be posted after the io thread has ended.
  Post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    if (!self->dialed_) return self->abort();
    self->closeWs();
  });
}

void Session::Kick() {
  Post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->pump();
  });
}

void Session::Received() { last_recv_.store(SteadyNanos()); }

std::optional<base::Error> Session::KeepAliveError() {
  std::lock_guard lock(err_mu_);
  return ka_err_;
}

std::optional<base::Error> Session::WriterError() {
  std::lock_guard lock(err_mu_);
  return writer_err_;
}

void Session::SetReadLimit(uint64_t n) {
  std::promise<void> p;
  Post([this, self = shared_from_this(), &p, n] {
    sock_->SetReadLimit(n);
    p.set_value();
  });
  p.get_future().get();
}

// The writer: the urgent slot first, then the client's queue and this
// connection's, in random order when both hold envelopes.
void Session::pump() {
  if (writing_) return;
  if (writer_stopped_ || aborted_) {
    base::Error why = writer_err_copy_ ? *writer_err_copy_ : base::Error("connection closed");
    while (!urgent_.empty()) {
      auto u = std::move(urgent_.front());
      urgent_.pop_front();
      u.done(why);
    }
    return;
  }
  if (!urgent_.empty()) {
    auto u = std::move(urgent_.front());
    urgent_.pop_front();
    write(std::move(u.data), std::move(u.done));
    return;
  }
  if (!writer_on_) return;
  std::optional<v1::Envelope> next;
  {
    std::lock_guard lock(c_.mu);
    bool shared = !c_.out.empty(), own = !conn_out.empty();
    if (shared && own) (coin_() & 1 ? shared : own) = false;
    if (shared) {
      next = std::move(c_.out.front());
      c_.out.pop_front();
    } else if (own) {
      next = std::move(conn_out.front());
      conn_out.pop_front();
    }
  }
  if (!next) return;
  write(next->SerializeAsString(), nullptr);
}

// One timed write; a failure stops the writer and closes the connection
// so that the reader's next read fails at once.
void Session::write(std::string data, std::function<void(std::optional<base::Error>)> done) {
  writing_ = true;
  write_data_ = std::move(data);
  uint64_t gen = ++write_gen_;
  write_timed_out_ = false;
  write_timer_.expires_after(c_.opt.writeLimit);
  write_timer_.async_wait([this, self = shared_from_this(), gen](error_code ec) {
    if (ec || gen != write_gen_ || !writing_) return;
    write_timed_out_ = true;
    abort();
  });
  sock_->Write(write_data_, [this, self = shared_from_this(), done = std::move(done)](error_code ec) {
    writing_ = false;
    write_timer_.cancel();
    std::optional<base::Error> err;
    if (write_timed_out_) {
      err = base::Errorf("write envelope: timed out after %s", c_.opt.writeLimit);
    } else if (ec) {
      err = base::Error("write envelope: " + (ec == asio::error::operation_aborted ? "connection closed" : IOText(ec)));
    }
    if (err) {
      writer_stopped_ = true;
      writer_err_copy_ = err;
      {
        std::lock_guard lock(err_mu_);
        if (!ended_) writer_err_ = err;
      }
      abort();
    }
    if (done) done(err);
    pump();
  });
}

void Session::keepAlive() {
  ka_timer_.expires_after(c_.opt.keepAliveEvery);
  ka_timer_.async_wait([this, self = shared_from_this()](error_code ec) {
    if (ec || ended_) return;
    nanoseconds since(SteadyNanos() - last_recv_.load());
    if (since > c_.opt.keepAliveDead) {
      {
        std::lock_guard lock(err_mu_);
        ka_err_ = base::Errorf("no reply from the server for %s", RoundTo(since, 1s));
      }
      ended_ = true;
      writer_on_ = false;
      closeWs();
      return;
    }
    // Without an id this round's ping is left out; the next one tries again.
    if (auto id = NewMsgID()) {
      v1::Envelope ping;
      ping.set_msg_id(*id);
      ping.mutable_ping()->set_ts_unix(
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
      std::lock_guard lock(c_.mu);
      if (conn_out.size() < kConnQueueSize) conn_out.push_back(std::move(ping));
    }
    pump();
    keepAlive();
  });
}

// The closing handshake (status 1000), bounded; then the socket closes.
void Session::closeWs() {
  if (closing_ || aborted_) {
    if (aborted_) finishClose();
    return;
  }
  closing_ = true;
  close_timer_.expires_after(std::min(kCloseWait, c_.opt.writeLimit));
  close_timer_.async_wait([this, self = shared_from_this()](error_code ec) {
    if (!ec) abort();
  });
  sock_->Close([this, self = shared_from_this()](error_code) {
    close_timer_.cancel();
    abort();
  });
}

void Session::abort() {
  aborted_ = true;
  sock_->Abort();
  read_timer_.cancel();
  write_timer_.cancel();
  ka_timer_.cancel();
  close_timer_.cancel();
  finishClose();
}

void Session::finishClose() {
  auto waiters = std::move(close_waiters_);
  close_waiters_.clear();
  for (auto& w : waiters) w();
  if (!urgent_.empty() && !writing_) pump();
}

}  // namespace quenlor::signal
