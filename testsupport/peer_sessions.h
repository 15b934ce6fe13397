// Fixtures of the tests of the peer sessions and of the services that dial
// them: the signalling service in memory (a relay that stamps the sender's
// device id and kind as the service does and hands each envelope to the
// receiver's handler on a task of the receiver's own), a phone made of a
// WebRTC peer connection and an identity of its own, and an agent made of a
// peer manager over the real channel router.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/peer/events.h"
#include "agent/internal/peer/router.h"
#include "agent/internal/peer/rtc/rtc.h"
#include "agent/internal/peer/session/manager.h"
#include "pkg/base/strings.h"
#include "quenlor/v1/control.pb.h"
#include "quenlor/v1/signaling.pb.h"
#include "testsupport/log_records.h"
#include "testsupport/tempdir.h"

namespace quenlor::peer::sessiontest {

using namespace std::chrono_literals;

/// Generous bound for anything that should happen promptly on loopback.
inline constexpr std::chrono::seconds kWait{20};

/// A queue that one thread drains.
template <typename T>
class Inbox {
 public:
  void Push(T v) {
    {
      std::lock_guard lk(mu_);
      items_.push_back(std::move(v));
    }
    cv_.notify_all();
  }
  std::optional<T> Pop(std::chrono::milliseconds d = kWait) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, d, [&] { return !items_.empty() || closed_; })) return std::nullopt;
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  size_t Size() {
    std::lock_guard lk(mu_);
    return items_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

/// The signalling service between the devices of one user, in memory.
class Relay : public std::enable_shared_from_this<Relay> {
 public:
  using Handler = std::function<void(const v1::Envelope&)>;
  /// Sees every envelope after stamping, before delivery; may change it;
  /// false drops it.
  using Tap = std::function<bool(v1::Envelope&)>;

  ~Relay() { Stop(); }

  /// The device's sender; the handler runs on a thread of the device's own.
  std::shared_ptr<Sender> Join(const std::string& device, v1::DeviceKind kind, Handler handler) {
    auto d = std::make_shared<Device>();
    d->kind = kind;
    d->handler = std::move(handler);
    d->thread = std::thread([d] {
      while (auto env = d->inbox.Pop(std::chrono::hours(1))) d->handler(*env);
    });
    {
      std::lock_guard lk(mu_);
      devices_[device] = d;
    }
    return std::make_shared<RelaySender>(weak_from_this(), device);
  }

  /// Ends the device's thread, waiting for the envelope in hand; call it
  /// before what the handler uses goes away.
  void Leave(const std::string& device) {
    std::shared_ptr<Device> d;
    {
      std::lock_guard lk(mu_);
      auto it = devices_.find(device);
      if (it == devices_.end()) return;
      d = it->second;
      devices_.erase(it);
    }
    d->inbox.Close();
    if (d->thread.joinable()) d->thread.join();
  }

  void SetTap(Tap tap) {
    std::lock_guard lk(mu_);
    tap_ = std::move(tap);
  }

  /// Every envelope routed so far, stamped.
  std::vector<v1::Envelope> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

  /// Delivers an envelope to a device as if the service sent it.
  void Deliver(const std::string& to, const v1::Envelope& env) {
    std::shared_ptr<Device> d;
    {
      std::lock_guard lk(mu_);
      auto it = devices_.find(to);
      if (it == devices_.end()) return;
      d = it->second;
    }
    d->inbox.Push(env);
  }

  /// Ends every device's thread; later sends are refused.
  void Stop() {
    std::map<std::string, std::shared_ptr<Device>> all;
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
      all.swap(devices_);
    }
    for (auto& [name, d] : all) d->inbox.Close();
    for (auto& [name, d] : all)
      if (d->thread.joinable()) d->thread.join();
  }

 private:
  struct Device {
    v1::DeviceKind kind;
    Handler handler;
    Inbox<v1::Envelope> inbox;
    std::thread thread;
  };

  class RelaySender : public Sender {
   public:
    RelaySender(std::weak_ptr<Relay> relay, std::string device)
        : relay_(std::move(relay)), device_(std::move(device)) {}
    std::vector<v1::IceServer> ICEServers() override { return {}; }
    base::Status Send(const v1::Envelope& env) override {
      auto r = relay_.lock();
      if (!r) return base::Fail("signal: send queue full");
      return r->route(device_, env);
    }

   private:
    std::weak_ptr<Relay> relay_;
    std::string device_;
  };

  base::Status route(const std::string& from, v1::Envelope env) {
    std::shared_ptr<Device> to;
    Tap tap;
    {
      std::lock_guard lk(mu_);
      if (stopped_) return base::Fail("signal: send queue full");
      auto self = devices_.find(from);
      const v1::DeviceKind kind = self == devices_.end() ? v1::DEVICE_KIND_UNSPECIFIED : self->second->kind;
      std::string dest;
      switch (env.kind_case()) {
        case v1::Envelope::kOffer:
          env.mutable_offer()->set_from_device_id(from);
          env.mutable_offer()->set_from_device_kind(kind);
          dest = env.offer().to_device_id();
          break;
        case v1::Envelope::kAnswer:
          env.mutable_answer()->set_from_device_id(from);
          dest = env.answer().to_device_id();
          break;
        case v1::Envelope::kCandidate:
          env.mutable_candidate()->set_from_device_id(from);
          dest = env.candidate().to_device_id();
          break;
        case v1::Envelope::kSessionError:
          env.mutable_session_error()->set_from_device_id(from);
          dest = env.session_error().to_device_id();
          break;
        default:
          break;
      }
      tap = tap_;
      if (tap && !tap(env)) return base::Ok();
      seen_.push_back(env);
      auto it = devices_.find(dest);
      if (it != devices_.end()) to = it->second;
    }
    if (to) to->inbox.Push(std::move(env));
    return base::Ok();
  }

  std::mutex mu_;
  bool stopped_ = false;
  std::map<std::string, std::shared_ptr<Device>> devices_;
  Tap tap_;
  std::vector<v1::Envelope> seen_;
};

/// Peer connections of the tests gather candidates on loopback only.
inline base::Result<std::shared_ptr<rtc::PeerConnection>> LoopbackConnection(const rtc::Config& c) {
  rtc::Config cfg = c;
  cfg.local_addresses = {"127.0.0.1"};
  return rtc::NewPeerConnection(cfg);
}

/// The other devices' keys as the key store would give them.
class FakeKeys : public KeyResolver {
 public:
  std::optional<std::string> RefreshKey(std::string_view id) override {
    std::lock_guard lk(mu);
    refreshes++;
    auto it = fresh.find(std::string(id));
    if (it == fresh.end()) return std::nullopt;
    pinned[it->first] = it->second;
    return it->second;
  }
  std::optional<std::string> ResolveKey(std::string_view id) override {
    std::lock_guard lk(mu);
    auto it = pinned.find(std::string(id));
    if (it == pinned.end()) return std::nullopt;
    return it->second;
  }
  void Pin(const std::string& id, const std::string& key) {
    std::lock_guard lk(mu);
    pinned[id] = key;
  }
  void Fresh(const std::string& id, const std::string& key) {
    std::lock_guard lk(mu);
    fresh[id] = key;
  }
  void Forget(const std::string& id) {
    std::lock_guard lk(mu);
    pinned.erase(id);
  }

  std::mutex mu;
  std::map<std::string, std::string> pinned, fresh;
  int refreshes = 0;
};

inline identity::Identity NewIdentity() {
  auto id = identity::Generate();
  EXPECT_TRUE(id);
  return id ? *id : identity::Identity();
}

/// A session of the phone: its connection, the channels it opened and the
/// ones the agent opened towards it.
class PhoneSession {
 public:
  std::string id;
  std::shared_ptr<rtc::PeerConnection> pc;
  std::shared_ptr<rtc::DataChannel> first;  ///< the channel made before the offer
  Inbox<std::shared_ptr<rtc::DataChannel>> incoming;
  Inbox<v1::SessionError> errors;
  std::atomic<bool> answered{false};
  std::atomic<bool> ignoreAnswer{false};

  /// Opens a further channel and waits for it to open; null when it did not.
  std::shared_ptr<rtc::DataChannel> Open(const std::string& label) {
    auto ch = pc->CreateDataChannel(label);
    if (!ch) return nullptr;
    return WaitOpen(*ch) ? *ch : nullptr;
  }

  static bool WaitOpen(const std::shared_ptr<rtc::DataChannel>& ch, std::chrono::milliseconds d = kWait) {
    auto done = std::make_shared<Inbox<bool>>();
    ch->OnOpen([done] { done->Push(true); });
    return done->Pop(d).has_value();
  }

  /// Sends the offer (as changed by the test), then the candidates
  /// gathered so far; later ones go out as they come.
  base::Status SendOffer(const v1::Envelope& offer) {
    auto st = signal->Send(offer);
    std::vector<v1::Envelope> pending;
    {
      std::lock_guard lk(mu_);
      offerSent_ = true;
      pending.swap(localPending_);
    }
    for (auto& env : pending) (void)signal->Send(env);
    return st;
  }
  void localCandidate(const v1::Envelope& env) {
    {
      std::lock_guard lk(mu_);
      if (!offerSent_) {
        localPending_.push_back(env);
        return;
      }
    }
    (void)signal->Send(env);
  }

  std::shared_ptr<Sender> signal;

  void addCandidate(const v1::IceCandidate& c) {
    (void)pc->AddIceCandidate(c.candidate(), c.sdp_mid(), c.sdp_mline_index());
  }
  void applyAnswer(const std::string& sdp) {
    if (pc->SetRemoteDescription(rtc::SdpType::Answer, sdp)) answered = true;
  }

 private:
  std::mutex mu_;
  bool offerSent_ = false;
  std::vector<v1::Envelope> localPending_;
};

/// Messages received on a channel.
inline std::shared_ptr<Inbox<std::string>> Collect(const std::shared_ptr<DataChannel>& ch) {
  auto box = std::make_shared<Inbox<std::string>>();
  ch->OnMessage([box](std::string_view m) { box->Push(std::string(m)); });
  return box;
}

/// Whether the channel closes within the wait.
inline bool WaitClosed(const std::shared_ptr<DataChannel>& ch, std::chrono::milliseconds d = kWait) {
  auto done = std::make_shared<Inbox<bool>>();
  ch->OnClose([done] { done->Push(true); });
  return done->Pop(d).has_value();
}

/// The log records of a test's agents, printed together in time order when
/// the test has failed: a stall under load is read from what both sides of
/// a session did. Each line starts with the name the records were added by.
class RecordsOnFailure {
 public:
  void Add(std::string name, std::shared_ptr<testsupport::LogRecords> records) {
    std::lock_guard lk(mu_);
    sources_.emplace_back(std::move(name), std::move(records));
  }
  /// Prints the records when the running test has failed (call it at the
  /// end of TearDown, so that the shutdown's records are in too).
  void PrintIfFailed() const {
    if (!::testing::Test::HasFailure()) return;
    struct Line {
      std::chrono::system_clock::time_point time;
      std::string text;
    };
    std::vector<Line> lines;
    {
      std::lock_guard lk(mu_);
      for (const auto& [name, records] : sources_)
        for (const auto& e : records->Entries()) lines.push_back({e.time, name + " | " + e.line});
    }
    std::stable_sort(lines.begin(), lines.end(), [](const Line& x, const Line& y) { return x.time < y.time; });
    std::string out = "log records of the test's agents:\n";
    for (const auto& l : lines) out.append(l.text).append("\n");
    std::fputs(out.c_str(), stderr);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::shared_ptr<testsupport::LogRecords>>> sources_;
};

/// The user's phone: an identity of its own and WebRTC sessions that it
/// offers to the agent through the relay.
class Phone {
 public:
  Phone(const std::shared_ptr<Relay>& relay, std::string device = "phone", v1::DeviceKind kind = v1::DEVICE_KIND_PHONE)
      : device_(std::move(device)), relay_(relay), identity(NewIdentity()) {
    signal = relay->Join(device_, kind, [this](const v1::Envelope& env) { handle(env); });
  }

  /// A new session with a first channel; its offer is made and signed but
  /// not sent (the test may change it first).
  std::shared_ptr<PhoneSession> Start(const std::string& session_id, const std::string& first_label = "ctl") {
    auto s = std::make_shared<PhoneSession>();
    s->id = session_id;
    auto pc = LoopbackConnection(rtc::Config{});
    EXPECT_TRUE(pc) << pc.error().message();
    if (!pc) return nullptr;
    s->pc = *pc;
    std::weak_ptr<PhoneSession> ws = s;
    std::string to = agent;
    s->pc->OnIceCandidate([ws, session_id, to](const rtc::Candidate& c) {
      v1::Envelope env;
      auto* ic = env.mutable_candidate();
      ic->set_session_id(session_id);
      ic->set_to_device_id(to);
      ic->set_candidate(c.candidate);
      ic->set_sdp_mid(c.sdp_mid);
      ic->set_sdp_mline_index(c.sdp_mline_index);
      if (auto s = ws.lock()) s->localCandidate(env);
    });
    s->signal = signal;
    s->pc->OnDataChannel([ws](std::shared_ptr<rtc::DataChannel> ch) {
      if (auto s = ws.lock()) s->incoming.Push(std::move(ch));
    });
    auto first = s->pc->CreateDataChannel(first_label);
    EXPECT_TRUE(first);
    if (first) s->first = *first;
    {
      std::lock_guard lk(mu_);
      sessions_[session_id] = s;
    }
    return s;
  }

  /// A signed offer of the session, stamped with the given time.
  v1::Envelope Offer(const std::shared_ptr<PhoneSession>& s,
                     std::chrono::system_clock::time_point at = std::chrono::system_clock::now()) {
    v1::Envelope env;
    auto sdp = s->pc->CreateOffer();
    EXPECT_TRUE(sdp) << sdp.error().message();
    if (!sdp) return env;
    EXPECT_TRUE(s->pc->SetLocalDescription(rtc::SdpType::Offer, *sdp));
    const std::string local = s->pc->LocalDescription();
    auto fp = identity::ExtractFingerprint(local);
    EXPECT_TRUE(fp);
    auto nonce = identity::NewNonce();
    const int64_t ts = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
    auto* o = env.mutable_offer();
    o->set_session_id(s->id);
    o->set_to_device_id(agent);
    o->set_sdp(local);
    o->set_nonce(*nonce);
    o->set_ts_unix(ts);
    o->set_fingerprint_sig(*identity.SignFingerprint(*fp, s->id, *nonce, ts));
    return env;
  }

  /// Starts a session, offers it and waits until its first channel is open.
  std::shared_ptr<PhoneSession> Connect(const std::string& session_id, const std::string& first_label = "ctl") {
    auto s = Start(session_id, first_label);
    if (!s) return nullptr;
    EXPECT_TRUE(s->SendOffer(Offer(s)));
    EXPECT_TRUE(PhoneSession::WaitOpen(s->first)) << "session " << session_id << " did not come up";
    return s;
  }

  /// Drops the session (the agent is not told).
  void Drop(const std::string& session_id) {
    std::shared_ptr<PhoneSession> s;
    {
      std::lock_guard lk(mu_);
      auto it = sessions_.find(session_id);
      if (it == sessions_.end()) return;
      s = it->second;
      sessions_.erase(it);
    }
    s->pc->Close();
  }

  ~Phone() {
    if (auto r = relay_.lock()) r->Leave(device_);
    std::map<std::string, std::shared_ptr<PhoneSession>> all;
    {
      std::lock_guard lk(mu_);
      all.swap(sessions_);
    }
    for (auto& [id, s] : all) s->pc->Close();
  }

  /// The agent's public key, to check its answers' signatures.
  std::string agentKey;
  std::string agent = "agent";
  const std::string& device() const { return device_; }

 private:
  std::shared_ptr<PhoneSession> session(const std::string& id) {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second;
  }

  void handle(const v1::Envelope& env) {
    switch (env.kind_case()) {
      case v1::Envelope::kAnswer: {
        const auto& a = env.answer();
        auto s = session(a.session_id());
        if (!s || s->ignoreAnswer) return;
        if (!agentKey.empty()) {
          // The phone checks the agent's signature as the agent checks ours.
          auto fp = identity::ExtractFingerprint(a.sdp());
          EXPECT_TRUE(fp);
          EXPECT_TRUE(identity::VerifyFingerprint(agentKey, fp ? *fp : "", a.session_id(), a.nonce(), a.ts_unix(),
                                                  a.fingerprint_sig(), std::chrono::system_clock::now()))
              << "the agent's answer does not verify";
        }
        s->applyAnswer(a.sdp());
        return;
      }
      case v1::Envelope::kCandidate:
        if (auto s = session(env.candidate().session_id())) s->addCandidate(env.candidate());
        return;
      case v1::Envelope::kSessionError:
        if (auto s = session(env.session_error().session_id())) s->errors.Push(env.session_error());
        return;
      default:
        return;
    }
  }

  std::string device_;
  std::weak_ptr<Relay> relay_;

 public:
  identity::Identity identity;
  std::shared_ptr<Sender> signal;

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<PhoneSession>> sessions_;
};

/// The agent's corrected clock: the system clock until the test freezes it.
struct TestClock {
  std::atomic<int64_t> frozen_ns{0};  // 0: the system clock
  TimeSource source() {
    return [this] {
      const int64_t f = frozen_ns.load();
      if (f == 0) return std::chrono::system_clock::now();
      return std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(f)));
    };
  }
  void Freeze(std::chrono::system_clock::time_point t) {
    frozen_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }
};

/// A route that keeps every channel it is given, open.
struct Keeper {
  std::shared_ptr<Inbox<DataChannelPtr>> chans = std::make_shared<Inbox<DataChannelPtr>>();
  ChannelRoute Func() {
    return [box = chans](DataChannelPtr ch, std::shared_ptr<ChannelOpener>, base::Logger) { box->Push(std::move(ch)); };
  }
};

/// Joins the relay as one of the user's computers; what the relay hands it
/// goes to the manager in slot once there is one.
inline std::shared_ptr<Sender> JoinAsAgent(const std::shared_ptr<Relay>& relay, const std::string& device,
                                           const std::shared_ptr<std::weak_ptr<Manager>>& slot) {
  return relay->Join(device, v1::DEVICE_KIND_AGENT, [slot](const v1::Envelope& env) {
    if (auto m = slot->lock()) m->HandleEnvelope(env);
  });
}

/// Registers a stand-in of the control service on "ctl" that answers every
/// request with an empty ok (the control service is a package beside the
/// peer layer).
inline void RouteAsTheDaemon(Router& router) {
  router.Handle("ctl", [](DataChannelPtr ch, std::shared_ptr<ChannelOpener>, base::Logger) {
    // The callback holds the channel, as a control object does; a closed
    // channel drops its callbacks.
    ch->OnMessage([c = ch](std::string_view m) {
      v1::CtlRequest req;
      if (!req.ParseFromString(std::string(m))) return;
      v1::CtlResponse resp;
      resp.set_req_id(req.req_id());
      resp.mutable_ok();
      (void)c->Send(resp.SerializeAsString());
    });
  });
}

/// The real channel router, with the services as RouteAsTheDaemon registers
/// them, and a manager over deps that routes to it over loopback WebRTC, put
/// in slot.
struct Served {
  std::shared_ptr<Router> router;
  std::shared_ptr<Manager> manager;
};
inline Served ServeOnLoopback(const Deps& deps, const std::shared_ptr<Events>& events,
                              const std::shared_ptr<std::weak_ptr<Manager>>& slot,
                              const std::function<void(ManagerOptions&)>& tweak = nullptr) {
  Served s;
  s.router = NewRouter(deps.Log, events);
  ManagerOptions opts;
  opts.route = s.router->Func();
  opts.connect = LoopbackConnection;
  if (tweak) tweak(opts);
  s.manager = NewManager(deps, opts);
  RouteAsTheDaemon(*s.router);
  *slot = s.manager;
  return s;
}

/// One agent: a peer manager over the real channel router and events, its
/// identity, its keys of the other devices and its log records.
class Agent {
 public:
  Agent(const std::shared_ptr<Relay>& relay, std::string device = "agent",
        std::function<void(ManagerOptions&)> tweak = nullptr, std::shared_ptr<VideoSource> video = nullptr)
      : device_(std::move(device)),
        relay_(relay),
        identity(NewIdentity()),
        keys(std::make_shared<FakeKeys>()),
        rec(std::make_shared<testsupport::LogRecords>()),
        events(std::make_shared<Events>()) {
    auto slot = std::make_shared<std::weak_ptr<Manager>>();
    signal = JoinAsAgent(relay, device_, slot);
    Deps deps;
    deps.Identity = identity;
    deps.Signal = signal;
    deps.Resolver = keys;
    deps.Log = base::Logger(rec).Component("peer");
    deps.Video = std::move(video);
    auto served = ServeOnLoopback(deps, events, slot, [&](ManagerOptions& opts) {
      opts.now = clock.source();
      if (tweak) tweak(opts);
    });
    router = served.router;
    manager = served.manager;
  }
  ~Agent() {
    if (auto r = relay_.lock()) r->Leave(device_);
    if (manager) manager->Close();
  }

  /// Lets the phone in: pins its key and tells it ours.
  void Trust(Phone& phone) {
    keys->Pin(phone.device(), phone.identity.Public());
    phone.agentKey = identity.Public();
    phone.agent = device_;
  }
  void Trust(Agent& other) { keys->Pin(other.device_, other.identity.Public()); }

  const std::string& device() const { return device_; }

 private:
  std::string device_;
  std::weak_ptr<Relay> relay_;

 public:
  identity::Identity identity;
  std::shared_ptr<FakeKeys> keys;
  std::shared_ptr<testsupport::LogRecords> rec;
  std::shared_ptr<Events> events;
  TestClock clock;
  std::shared_ptr<Sender> signal;
  std::shared_ptr<Router> router;
  std::shared_ptr<Manager> manager;
};

}  // namespace quenlor::peer::sessiontest
