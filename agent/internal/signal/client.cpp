#include "agent/internal/signal/signal.h"

#include <boost/beast/websocket/error.hpp>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "agent/internal/netclock/netclock.h"
#include "agent/internal/signal/round.h"
#include "agent/internal/signal/session.h"
#include "agent/internal/signal/transport.h"
#include "pkg/base/format.h"
#include "pkg/base/platform.h"
#include "pkg/base/random.h"
#include "pkg/base/url.h"
#include "quenlor/v1/signaling.pb.h"

namespace quenlor::signal {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using detail::asio::io_context;
using detail::error_code;
using detail::IOText;
using detail::RoundTo;
namespace asio = detail::asio;
namespace websocket = boost::beast::websocket;

namespace {

constexpr size_t kQueueSize = 256;        // envelopes queued across connections
// The part of the queue that inbound acknowledgements and telemetry never
// take, so that a burst of them leaves room for pushes and peer sessions.
constexpr size_t kReserved = 64;
constexpr uint64_t kReadLimit = 4 << 20;  // bytes of one incoming message

// Go's %T of an envelope's kind, the wording the service's developers know.
std::string KindTypeName(const v1::Envelope& env) {
  const auto* oneof = v1::Envelope::descriptor()->FindOneofByName("kind");
  const auto* field = env.GetReflection()->GetOneofFieldDescriptor(env, oneof);
  if (!field) return "<nil>";
  std::string name = "*v1.Envelope_";
  bool upper = true;
  for (char c : field->name()) {
    if (c == '_') {
      upper = true;
      continue;
    }
    name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return name;
}

// A one-slot queue for one telemetry acknowledgement.
struct AckSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<v1::TelemetryAck> ack;
  bool closed = false;
  bool stopped = false;
};

}  // namespace

base::Error ErrTelemetryUnavailable() {
  return base::Error("signal: telemetry not available on this connection").WithKind(std::string(kTelemetryUnavailable));
}

base::Result<std::string> NewMsgID() { return base::RandomHex(8); }

struct Client::Impl {
  std::string url;
  detail::DialTarget target;
  std::string token;
  Handler handler;
  base::Logger log;
  Options opt;
  std::unique_ptr<asio::ssl::context> tls;
  std::optional<base::Error> tls_error;

  // The one lock over the fields below; never held while writing to the
  // websocket or waiting on a queue.
  mutable std::mutex mu;
  std::deque<v1::Envelope> out;
  std::vector<v1::IceServer> ice;
  std::string device_id;
  std::function<void()> on_connect;
  std::shared_ptr<Session> live;  // the acknowledged connection, with its short queue
  bool telemetry = false;
  std::map<std::string, std::shared_ptr<AckSlot>, std::less<>> acks;

  // Only on Run's thread.
  struct Hook {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Hook> hooks;

  netclock::Observation observe(std::string_view date, netclock::Clock::time_point at) const {
    return opt.clock ? opt.clock->ObserveDate(date, at) : netclock::ObserveDate(date, at);
  }
  nanoseconds offset() const { return opt.clock ? opt.clock->Offset() : netclock::Offset(); }

  struct Ended {
    bool acked = false;
    base::Error err;
  };
  Ended connectOnce(const std::shared_ptr<io_context>& io, const base::Stop& stop);
  void serve(const std::shared_ptr<Session>& s, const v1::HelloAck& ack);
  void endTelemetry();
  void deliver(const v1::TelemetryAck& ack);
  void startHook();
  void joinHooks(bool all);
};

// ---------------------------------------------------------------------------

namespace {

// The error of a failed read, as the reader reports it.
base::Error ReadError(const Session::Read& r, nanoseconds limit) {
  if (r.timed_out) return base::Errorf("read envelope: no message for %s", limit);
  if (r.ec == websocket::error::closed)
    return base::Errorf("read envelope: the server closed the connection (status %d)", r.close_code);
  if (r.ec == websocket::error::message_too_big)
    return base::Errorf("read envelope: message larger than %d bytes", kReadLimit);
  if (r.ec == asio::error::operation_aborted) return base::Error("read envelope: connection closed");
  return base::Error("read envelope: " + IOText(r.ec));
}

// One received message as an envelope.
base::Result<v1::Envelope> Decode(const Session::Read& r) {
  if (!r.binary) return base::Fail("unexpected text frame");
  v1::Envelope env;
  if (!env.ParseFromString(r.data)) return base::Fail("decode envelope: not a valid Envelope message");
  return env;
}

}  // namespace

Client::Impl::Ended Client::Impl::connectOnce(const std::shared_ptr<io_context>& io, const base::Stop& stop) {
  auto s = std::make_shared<Session>(io, Session::Deps{target, tls.get(), opt, mu, out});
  std::weak_ptr<Session> weak = s;
  auto sub = stop.OnRaise([weak] {
    if (auto live = weak.lock()) live->Interrupt();
  });

  // 1. Dial.
  if (tls_error) {
    s->EndSync();
    return {false, base::Errorf("dial %s: %w", url, *tls_error)};
  }
  netclock::Clock::time_point received;
  auto [ec, answer] = s->DialSync(&received);
  if (ec) {
    base::Error why;
    if (s->DialTimedOut()) {
      why = base::Errorf("timed out after %s", opt.dialLimit);
    } else if (ec == websocket::error::upgrade_declined && answer.status != 0) {
      why = base::Errorf("websocket upgrade refused with status %d", answer.status);
    } else if (ec == asio::error::operation_aborted) {
      why = base::Error("stopped");
    } else {
      why = base::Error(IOText(ec));
    }
    s->EndSync();
    return {false, base::Errorf("dial %s: %w", url, why)};
  }

  // 2. The service's clock, for the peer handshakes.
  nanoseconds before = offset();
  netclock::Observation seen = observe(answer.date, received);
  if (seen.ok && seen.offset != before)
    log.Warn("this computer's clock is off; correcting peer handshakes", {{"offset", RoundTo(seen.offset, 1s)}});

  // 3, 4. The limit, then the hello.
  s->SetReadLimit(kReadLimit);
  auto hello_id = NewMsgID();
  if (!hello_id) {
    s->EndSync();
    return {false, base::Errorf("send hello: %w", hello_id.error())};
  }
  v1::Envelope hello;
  hello.set_msg_id(*hello_id);
  hello.mutable_hello()->set_auth_token(token);
  hello.mutable_hello()->set_device_kind(v1::DEVICE_KIND_AGENT);
  hello.mutable_hello()->set_protocol_version(1);
  if (auto err = s->WriteNowSync(hello)) {
    s->EndSync();
    return {false, base::Errorf("send hello: %w", *err)};
  }

  // 5. The acknowledgement.
  Session::Read r = s->ReadSync(opt.helloWait);
  base::Result<v1::Envelope> first =
      r.ec ? base::Result<v1::Envelope>(base::Fail(ReadError(r, opt.helloWait))) : Decode(r);
  if (!first) {
    s->EndSync();
    return {false, base::Errorf("await hello_ack: %w", first.error())};
  }
  if (!first->has_hello_ack()) {
    s->EndSync();
    return {false, base::Errorf("expected hello_ack, got %s", KindTypeName(*first))};
  }
  s->Received();

  // 6. What the service says about this device.
  const v1::HelloAck& ack = first->hello_ack();
  {
    std::lock_guard lock(mu);
    ice.assign(ack.ice_servers().begin(), ack.ice_servers().end());
    device_id = ack.device_id();
  }
  // Logged once the connection is in use, telemetry included.
  serve(s, ack);
  log.Info("signaling connected", {{"device_id", ack.device_id()},
                                   {"ice_servers", ack.ice_servers_size()},
                                   {"turn_expires_unix", ack.turn_expires_unix()}});
  Ended e{true, base::Error()};

  // 11. Why it ended: a dead connection, a failed write, else the read.
  Session::Read last;
  for (;;) {
    last = s->ReadSync(opt.readLimit);
    if (last.ec) break;
    s->Received();
    auto env = Decode(last);
    if (!env) {
      e.err = env.error();
      break;
    }
    switch (env->kind_case()) {
      case v1::Envelope::kTelemetryAck:
        deliver(env->telemetry_ack());
        continue;
      case v1::Envelope::kPing: {
        auto pong_id = NewMsgID();
        if (!pong_id) {
          e.err = base::Errorf("pong: %w", pong_id.error());
          break;
        }
        v1::Envelope pong;
        pong.set_msg_id(*pong_id);
        pong.mutable_pong()->set_ts_unix(env->ping().ts_unix());
        if (auto err = s->WriteNowSync(pong)) {
          e.err = base::Errorf("pong: %w", *err);
          break;
        }
        continue;
      }
      case v1::Envelope::kHelloAck: {
        std::lock_guard lock(mu);
        ice.assign(env->hello_ack().ice_servers().begin(), env->hello_ack().ice_servers().end());
        continue;
      }
      case v1::Envelope::kPong:
        continue;
      default:
        if (handler) handler(*env);
        continue;
    }
    break;
  }
  if (last.ec) {
    base::Error read = ReadError(last, opt.readLimit);
    if (auto ka = s->KeepAliveError()) {
      e.err = *ka;
    } else if (auto w = s->WriterError()) {
      e.err = base::Errorf("read: %v (write: %w)", read, *w);
    } else {
      e.err = read;
    }
  }

  // In this order: telemetry, the connection's tasks, the websocket.
  endTelemetry();
  s->EndSync();
  return e;
}

// Steps 7 to 9: the connection is acknowledged; its queue, writer,
// keep-alive and connect hook start.
void Client::Impl::serve(const std::shared_ptr<Session>& s, const v1::HelloAck& ack) {
  {
    std::lock_guard lock(mu);
    live = s;
    telemetry = ack.telemetry();
  }
  s->Start();
  startHook();
}

void Client::Impl::startHook() {
  joinHooks(false);
  std::function<void()> hook;
  {
    std::lock_guard lock(mu);
    hook = on_connect;
  }
  if (!hook) return;
  auto done = std::make_shared<std::atomic<bool>>(false);
  hooks.push_back({std::thread([hook = std::move(hook), done] {
                     base::SetThreadName("signal.connect");
                     hook();
                     done->store(true);
                   }),
                   done});
}

void Client::Impl::joinHooks(bool all) {
  for (auto it = hooks.begin(); it != hooks.end();) {
    if (all || it->done->load()) {
      it->thread.join();
      it = hooks.erase(it);
    } else {
      ++it;
    }
  }
}

void Client::Impl::endTelemetry() {
  std::map<std::string, std::shared_ptr<AckSlot>, std::less<>> pending;
  {
    std::lock_guard lock(mu);
    live = nullptr;
    telemetry = false;
    pending.swap(acks);
  }
  for (auto& [id, slot] : pending) {
    std::lock_guard lock(slot->mu);
    slot->closed = true;
    slot->cv.notify_all();
  }
}

void Client::Impl::deliver(const v1::TelemetryAck& ack) {
  std::shared_ptr<AckSlot> slot;
  {
    std::lock_guard lock(mu);
    auto it = acks.find(ack.ack_id());
    if (it == acks.end()) return;
    slot = it->second;
    acks.erase(it);
  }
  std::lock_guard lock(slot->mu);
  slot->ack = ack;
  slot->cv.notify_all();
}

// ---------------------------------------------------------------------------

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

base::Result<std::shared_ptr<Client>> Client::New(std::string_view api_url, std::string device_token, Handler handler,
                                                  base::Logger log, Options options) {
  if (auto st = CheckAPIURL(api_url); !st) return base::Fail(st.error());
  auto url = WSURL(api_url);
  auto parts = base::ParseURL(*url);
  if (!parts) return base::Fail(base::Errorf("parse api url: %w", parts.error()));
  const bool tls = parts->scheme == "wss";
  const std::string host = parts->Host();

  auto impl = std::make_shared<Impl>();
  impl->url = *url;
  impl->target.tls = tls;
  impl->target.host = host;
  impl->target.port = parts->Port().empty() ? (tls ? "443" : "80") : parts->Port();
  impl->target.host_header = parts->HostPort();
  impl->target.target = (parts->path.empty() ? "/" : parts->path) + (parts->query.empty() ? "" : "?" + parts->query);
  impl->token = std::move(device_token);
  impl->handler = std::move(handler);
  impl->log = std::move(log);
  impl->opt = std::move(options);
  if (tls) {
    impl->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    error_code ec;
    impl->tls->set_default_verify_paths(ec);
    if (!impl->opt.caFile.empty()) {
      impl->tls->load_verify_file(impl->opt.caFile, ec);
      if (ec) impl->tls_error = base::Errorf("load CA file %s: %s", impl->opt.caFile, IOText(ec));
    }
  }
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

const std::string& Client::URL() const { return impl_->url; }

base::Status Client::Send(const v1::Envelope& env) {
  v1::Envelope e = env;
  if (e.msg_id().empty()) {
    auto id = NewMsgID();
    if (!id) return base::Fail(id.error());
    e.set_msg_id(*id);
  }
  // Acknowledgements can be sent again (the service delivers what it holds
  // no acknowledgement for) and telemetry waits; the others can't.
  const bool deferrable = e.has_inbound_ack() || e.has_telemetry();
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->out.size() < (deferrable ? kQueueSize - kReserved : kQueueSize)) {
      impl_->out.push_back(std::move(e));
      if (impl_->live) impl_->live->Kick();
      return base::Ok();
    }
  }
  impl_->log.Warn("signal send queue full, dropping envelope");
  return base::Fail("signal: send queue full");
}

std::vector<v1::IceServer> Client::ICEServers() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ice;
}

std::string Client::DeviceID() const {
  std::lock_guard lock(impl_->mu);
  return impl_->device_id;
}

void Client::SetOnConnect(std::function<void()> hook) {
  std::lock_guard lock(impl_->mu);
  impl_->on_connect = std::move(hook);
}

void Client::Run(const base::Stop& stop) {
  auto io = std::make_shared<io_context>();
  auto work = asio::make_work_guard(*io);
  // The resolver's thread, made from this one, takes its name too.
  std::thread io_thread([io] {
    base::SetThreadName("signal.io");
    io->run();
  });

  std::mt19937_64 rng(std::random_device{}());
  const Options& opt = impl_->opt;
  nanoseconds base = opt.reconnectUnit;
  while (!stop.Raised()) {
    Impl::Ended e = impl_->connectOnce(io, stop);
    if (stop.Raised()) break;
    nanoseconds a = e.acked ? opt.reconnectUnit : base;
    double u = static_cast<double>(rng() >> 11) * 0x1.0p-53;
    nanoseconds wait(static_cast<int64_t>(static_cast<double>(a.count()) * (0.5 + u)));
    impl_->log.Warn("signaling disconnected; reconnecting", {{"err", e.err}, {"in", RoundTo(wait, 1ms)}});
    base = std::min(2 * a, opt.reconnectMax);
    if (stop.WaitFor(wait)) break;
  }

  work.reset();
  io_thread.join();
  impl_->joinHooks(true);
}

base::Result<v1::TelemetryAck> Client::SendTelemetry(const base::Stop& stop, std::string_view body) {
  auto made = NewMsgID();
  if (!made) return base::Fail(made.error());
  const std::string id = std::move(*made);
  auto slot = std::make_shared<AckSlot>();
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->live || !impl_->telemetry || impl_->live->conn_out.size() >= kConnQueueSize)
      return base::Fail(ErrTelemetryUnavailable());
    impl_->acks[id] = slot;
    v1::Envelope env;
    env.set_msg_id(id);
    env.mutable_telemetry()->set_body(std::string(body));
    impl_->live->conn_out.push_back(std::move(env));
    impl_->live->Kick();
  }
  // The entry goes on every way out.
  struct Unfile {
    Impl& c;
    const std::string& id;
    ~Unfile() {
      std::lock_guard lock(c.mu);
      c.acks.erase(id);
    }
  } unfile{*impl_, id};

  auto sub = stop.OnRaise([slot] {
    std::lock_guard lock(slot->mu);
    slot->stopped = true;
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->mu);
  slot->cv.wait(lock, [&] { return slot->ack || slot->closed || slot->stopped; });
  if (slot->ack) return std::move(*slot->ack);
  if (slot->closed) return base::Fail("signal: connection closed before the telemetry ack");
  return base::Fail("signal: stopped before the telemetry ack");
}

}  // namespace quenlor::signal
