#include "testsupport/signalling.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "pkg/base/strings.h"
#include "pkg/base/base64.h"

namespace quenlor::testsupport {

namespace {

using Websocket = StandIn::Websocket;

}  // namespace

struct SignalService::State : std::enable_shared_from_this<State> {
  struct Conn {
    std::shared_ptr<Websocket> ws;
    std::string device_id;  // "" until its hello was acknowledged
    v1::DeviceKind kind = v1::DEVICE_KIND_UNSPECIFIED;
  };

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool detached = false;
  std::vector<Device> devices;
  int fail_keys = 0;
  std::vector<v1::IceServer> ice;
  int64_t turn_expires = 0;
  bool telemetry = true;
  std::deque<TelemetryAnswer> script;
  bool silent = false;
  bool refuse = false;
  std::chrono::milliseconds delay{0};
  std::vector<std::shared_ptr<Conn>> conns;
  std::map<std::string, std::vector<v1::Envelope>, std::less<>> received;
  std::map<std::string, int, std::less<>> acked;

  const Device* findLocked(auto pred) const {
    for (const auto& d : devices)
      if (pred(d)) return &d;
    return nullptr;
  }

  // The device's latest open, acknowledged connection.
  std::shared_ptr<Conn> latestLocked(std::string_view id) const {
    for (auto it = conns.rbegin(); it != conns.rend(); ++it)
      if ((*it)->device_id == id && !(*it)->ws->Closed()) return *it;
    return nullptr;
  }

  void Accept(std::shared_ptr<Websocket> ws) {
    auto conn = std::make_shared<Conn>();
    conn->ws = ws;
    {
      std::lock_guard lock(mu);
      if (detached) return ws->Close(1011, "gone");
      conns.push_back(conn);
    }
    // Weak holds both: the connection keeps its callback, and this keeps the connection.
    ws->OnMessage([weak = weak_from_this(), wconn = std::weak_ptr<Conn>(conn)](const Websocket::Message& m) {
      auto self = weak.lock();
      auto c = wconn.lock();
      if (self && c) self->OnMessage(*c, m);
    });
  }

  void OnMessage(Conn& c, const Websocket::Message& m) {
    v1::Envelope env;
    if (!m.binary || !env.ParseFromString(m.data)) return c.ws->Close(1003, "not an envelope");
    std::chrono::milliseconds wait;
    bool quiet;
    {
      std::lock_guard lock(mu);
      std::string who = c.device_id;
      if (who.empty() && env.has_hello()) {
        const Device* d = findLocked([&](const Device& d) { return d.token == env.hello().auth_token(); });
        if (d) who = d->id;
      }
      if (!who.empty()) received[who].push_back(env);
      wait = delay;
      quiet = silent;
    }
    cv.notify_all();
    if (quiet) return;
    if (wait.count() > 0) std::this_thread::sleep_for(wait);

    if (c.device_id.empty()) return Hello(c, env);
    switch (env.kind_case()) {
      case v1::Envelope::kPing: {
        v1::Envelope pong;
        pong.set_msg_id(env.msg_id() + "-pong");
        pong.mutable_pong()->set_ts_unix(env.ping().ts_unix());
        c.ws->Send(pong.SerializeAsString());
        return;
      }
      case v1::Envelope::kOffer:
        env.mutable_offer()->set_from_device_id(c.device_id);
        env.mutable_offer()->set_from_device_kind(c.kind);
        return Relay(c, env, env.offer().to_device_id(), env.offer().session_id());
      case v1::Envelope::kAnswer:
        env.mutable_answer()->set_from_device_id(c.device_id);
        return Relay(c, env, env.answer().to_device_id(), env.answer().session_id());
      case v1::Envelope::kCandidate:
        env.mutable_candidate()->set_from_device_id(c.device_id);
        return Relay(c, env, env.candidate().to_device_id(), env.candidate().session_id());
      case v1::Envelope::kSessionError:
        env.mutable_session_error()->set_from_device_id(c.device_id);
        return Relay(c, env, env.session_error().to_device_id(), env.session_error().session_id());
      case v1::Envelope::kTelemetry: {
        TelemetryAnswer a;
        {
          std::lock_guard lock(mu);
          if (!script.empty()) {
            a = std::move(script.front());
            script.pop_front();
          }
        }
        if (!a.answer) return;
        v1::Envelope ack;
        ack.set_msg_id(env.msg_id() + "-ack");
        auto* t = ack.mutable_telemetry_ack();
        t->set_ack_id(env.msg_id());
        t->set_status(a.status);
        t->set_body(a.body);
        t->set_retry_after_secs(a.retry_after_secs);
        c.ws->Send(ack.SerializeAsString());
        return;
      }
      default:
        return;
    }
  }

  void Hello(Conn& c, const v1::Envelope& env) {
    v1::Envelope ack;
    std::string id;
    decltype(c.kind) kind{};
    {
      std::lock_guard lock(mu);
      const Device* d = env.has_hello() && !refuse ? findLocked([&](const Device& d) {
        return d.token == env.hello().auth_token();
      })
                                                   : nullptr;
      if (!d) {
        c.ws->Close(1008, "unauthorized");
        return;
      }
      id = d->id;
      kind = d->kind;
      ack.set_msg_id("ack-" + std::to_string(++acked[d->id]));
      auto* a = ack.mutable_hello_ack();
      a->set_device_id(d->id);
      for (const auto& s : ice) *a->add_ice_servers() = s;
      a->set_turn_expires_unix(turn_expires);
      a->set_telemetry(telemetry);
    }
    // The acknowledgement goes out before the connection counts as the
    // device's: a test that waits for it and then sends to the device never
    // has its envelope overtake the acknowledgement.
    c.ws->Send(ack.SerializeAsString());
    {
      std::lock_guard lock(mu);
      c.device_id = std::move(id);
      c.kind = kind;
    }
    cv.notify_all();
  }

  void Relay(Conn& from, const v1::Envelope& env, const std::string& to, const std::string& session) {
    std::shared_ptr<Conn> target;
    {
      std::lock_guard lock(mu);
      target = latestLocked(to);
    }
    if (target && target->ws->Send(env.SerializeAsString())) return;
    v1::Envelope err;
    err.set_msg_id(env.msg_id() + "-offline");
    auto* e = err.mutable_session_error();
    e->set_session_id(session);
    e->set_code("peer_offline");
    e->set_message("device " + to + " is not connected");
    e->set_to_device_id(from.device_id);
    e->set_from_device_id(to);
    from.ws->Send(err.SerializeAsString());
  }

  StandIn::Reply PeerKey(const StandIn::Request& req) {
    const std::string_view raw = std::string_view(req.path).substr(std::string_view("/v1/agent/peer-keys/").size());
    std::string id = base::PercentDecode(raw).value_or(std::string(raw));
    std::string auth = req.Header("Authorization");
    std::lock_guard lock(mu);
    if (fail_keys != 0) return StandIn::Reply::JSON(fail_keys, R"({"error":"scripted failure"})");
    const std::string bearer = "Bearer ";
    bool known = auth.starts_with(bearer) && findLocked([&](const Device& d) {
                   return d.token == std::string_view(auth).substr(bearer.size());
                 });
    if (!known) return StandIn::Reply::JSON(401, R"({"error":"unauthorized"})");
    const Device* d = findLocked([&](const Device& d) { return d.id == id; });
    if (!d) return StandIn::Reply::JSON(404, R"({"error":"no such device"})");
    return StandIn::Reply::JSON(200, R"({"device_id":")" + d->id + R"(","public_key":")" + base::Base64Encode(d->public_key) + "\"}");
  }
};

SignalService::SignalService(StandIn& server) : state_(std::make_shared<State>()) {
  std::weak_ptr<State> weak = state_;
  server.OnWebsocket("/v1/ws", [weak](std::shared_ptr<Websocket> ws) {
    if (auto s = weak.lock()) {
      s->Accept(std::move(ws));
    } else {
      ws->Close(1011, "gone");
    }
  });
  server.Route("GET", "/v1/agent/peer-keys/*", [weak](const StandIn::Request& req) {
    if (auto s = weak.lock()) return s->PeerKey(req);
    return StandIn::Reply(503, "gone\n");
  });
}

SignalService::~SignalService() {
  std::lock_guard lock(state_->mu);
  state_->detached = true;
}

void SignalService::AddDevice(Device d) {
  std::lock_guard lock(state_->mu);
  state_->devices.push_back(std::move(d));
}

void SignalService::SetKey(std::string_view device_id, std::string key) {
  std::lock_guard lock(state_->mu);
  for (auto& d : state_->devices)
    if (d.id == device_id) d.public_key = key;
}

void SignalService::FailPeerKeys(int status) {
  std::lock_guard lock(state_->mu);
  state_->fail_keys = status;
}

void SignalService::SetICEServers(std::vector<v1::IceServer> servers) {
  std::lock_guard lock(state_->mu);
  state_->ice = std::move(servers);
}

void SignalService::SetTurnExpires(int64_t unix_seconds) {
  std::lock_guard lock(state_->mu);
  state_->turn_expires = unix_seconds;
}

void SignalService::SetTelemetry(bool allowed) {
  std::lock_guard lock(state_->mu);
  state_->telemetry = allowed;
}

void SignalService::ScriptTelemetry(std::vector<TelemetryAnswer> answers) {
  std::lock_guard lock(state_->mu);
  for (auto& a : answers) state_->script.push_back(std::move(a));
}

void SignalService::SetSilent(bool silent) {
  std::lock_guard lock(state_->mu);
  state_->silent = silent;
}

void SignalService::SetRefuseHello(bool refuse) {
  std::lock_guard lock(state_->mu);
  state_->refuse = refuse;
}

void SignalService::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mu);
  state_->delay = delay;
}

void SignalService::CloseAll() {
  std::vector<std::shared_ptr<State::Conn>> all;
  {
    std::lock_guard lock(state_->mu);
    all = state_->conns;
  }
  for (auto& c : all) c->ws->Close(1001, "going away");
}

bool SignalService::Send(std::string_view device_id, v1::Envelope env) {
  return SendRaw(device_id, env.SerializeAsString(), true);
}

bool SignalService::SendRaw(std::string_view device_id, std::string data, bool binary) {
  std::shared_ptr<State::Conn> c;
  {
    std::lock_guard lock(state_->mu);
    c = state_->latestLocked(device_id);
  }
  return c && c->ws->Send(std::move(data), binary);
}

std::vector<v1::Envelope> SignalService::Received(std::string_view device_id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->received.find(device_id);
  return it == state_->received.end() ? std::vector<v1::Envelope>() : it->second;
}

std::optional<v1::Envelope> SignalService::WaitFor(std::string_view device_id,
                                                   const std::function<bool(const v1::Envelope&)>& match,
                                                   std::chrono::milliseconds deadline) const {
  std::optional<v1::Envelope> found;
  std::unique_lock lock(state_->mu);
  state_->cv.wait_for(lock, deadline, [&] {
    auto it = state_->received.find(device_id);
    if (it == state_->received.end()) return false;
    for (const auto& e : it->second)
      if (match(e)) {
        found = e;
        return true;
      }
    return false;
  });
  return found;
}

bool SignalService::Connected(std::string_view device_id) const {
  std::lock_guard lock(state_->mu);
  return state_->latestLocked(device_id) != nullptr;
}

bool SignalService::WaitConnected(std::string_view device_id, std::chrono::milliseconds deadline) const {
  // A connection's end is not signalled here: poll its state.
  auto until = std::chrono::steady_clock::now() + deadline;
  std::unique_lock lock(state_->mu);
  for (;;) {
    if (state_->latestLocked(device_id)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    state_->cv.wait_for(lock, std::chrono::milliseconds(20));
  }
}

int SignalService::Acked(std::string_view device_id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->acked.find(device_id);
  return it == state_->acked.end() ? 0 : it->second;
}

}  // namespace quenlor::testsupport
