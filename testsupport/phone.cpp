#include "testsupport/phone.h"

#include <map>
#include <thread>
#include <utility>

#include "agent/internal/netclock/netclock.h"
#include "agent/internal/signal/signal.h"
#include "pkg/base/format.h"
#include "pkg/base/random.h"
#include "pkg/base/stop.h"
#include "pkg/base/strings.h"

namespace quenlor::testsupport {

using namespace std::chrono_literals;

// ---- ChannelInbox ----

std::shared_ptr<ChannelInbox> ChannelInbox::Of(const std::shared_ptr<peer::DataChannel>& ch) {
  auto box = std::make_shared<ChannelInbox>();
  std::weak_ptr<ChannelInbox> weak = box;
  ch->OnMessage([weak](std::string_view m) {
    auto b = weak.lock();
    if (!b) return;
    {
      std::lock_guard lk(b->mu_);
      b->all_.emplace_back(m);
    }
    b->cv_.notify_all();
  });
  ch->OnClose([weak] {
    auto b = weak.lock();
    if (!b) return;
    {
      std::lock_guard lk(b->mu_);
      b->closed_ = true;
    }
    b->cv_.notify_all();
  });
  return box;
}

std::optional<std::string> ChannelInbox::Next(std::chrono::milliseconds wait) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, wait, [&] { return taken_ < all_.size() || closed_; })) return std::nullopt;
  if (taken_ == all_.size()) return std::nullopt;
  return all_[taken_++];
}

bool ChannelInbox::WaitText(std::string_view text, std::chrono::milliseconds wait) {
  std::unique_lock lk(mu_);
  // Joined once per arrival; the tests' texts are small.
  return cv_.wait_for(lk, wait, [&] {
    std::string joined;
    for (const auto& m : all_) joined += m;
    return joined.find(text) != std::string::npos;
  });
}

std::string ChannelInbox::Text() {
  std::lock_guard lk(mu_);
  std::string joined;
  for (const auto& m : all_) joined += m;
  return joined;
}

bool ChannelInbox::WaitClosed(std::chrono::milliseconds wait) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, wait, [&] { return closed_; });
}

// ---- Session ----

v1::Envelope TestPhone::Session::SentOffer() {
  std::lock_guard lk(mu_);
  return offer_;
}

bool TestPhone::Session::WaitOpen(std::chrono::milliseconds wait) {
  auto mu = std::make_shared<std::mutex>();
  auto cv = std::make_shared<std::condition_variable>();
  auto open = std::make_shared<bool>(false);
  first_->OnOpen([mu, cv, open] {
    std::lock_guard lk(*mu);
    *open = true;
    cv->notify_all();
  });
  std::unique_lock lk(*mu);
  return cv->wait_for(lk, wait, [&] { return *open; });
}

std::vector<TestPhone::Frame> TestPhone::Session::Frames() {
  std::lock_guard lk(mu_);
  return frames_;
}

bool TestPhone::Session::WaitFrames(size_t n, std::chrono::milliseconds wait) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, wait, [&] { return frames_.size() >= n; });
}

base::Result<std::shared_ptr<rtc::DataChannel>> TestPhone::Session::Open(std::string_view label,
                                                                         std::chrono::milliseconds wait) {
  auto ch = pc_->CreateDataChannel(std::string(label));
  if (!ch) return base::Fail(ch.error());
  auto mu = std::make_shared<std::mutex>();
  auto cv = std::make_shared<std::condition_variable>();
  auto open = std::make_shared<bool>(false);
  (*ch)->OnOpen([mu, cv, open] {
    std::lock_guard lk(*mu);
    *open = true;
    cv->notify_all();
  });
  std::unique_lock lk(*mu);
  if (!cv->wait_for(lk, wait, [&] { return *open; })) {
    return base::Fail(base::Format("channel %q did not open within %s", label, base::FormatDuration(wait)));
  }
  return *ch;
}

std::shared_ptr<rtc::DataChannel> TestPhone::Session::Incoming(std::string_view prefix,
                                                               std::chrono::milliseconds wait) {
  std::shared_ptr<rtc::DataChannel> found;
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, wait, [&] {
    for (auto it = incoming_.begin(); it != incoming_.end(); ++it) {
      if (base::HasPrefix((*it)->Label(), prefix)) {
        found = *it;
        incoming_.erase(it);
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<v1::SessionError> TestPhone::Session::Error(std::chrono::milliseconds wait) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, wait, [&] { return !errors_.empty(); })) return std::nullopt;
  v1::SessionError e = std::move(errors_.front());
  errors_.pop_front();
  return e;
}

std::string TestPhone::Session::AnswerProblem() {
  std::lock_guard lk(mu_);
  return answer_problem_;
}

void TestPhone::Session::Close() { pc_->Close(); }

// ---- the phone ----

struct TestPhone::State : std::enable_shared_from_this<State> {
  Options opts;
  std::shared_ptr<signal::Client> client;
  netclock::ServerClock clock;  // the phone's own; the process-wide one is the agent side's
  base::Stop stop;
  std::thread run;

  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  bool connected = false;
  identity::Identity identity;
  std::map<std::string, std::shared_ptr<Session>, std::less<>> sessions;

  std::shared_ptr<Session> session(std::string_view id) {
    std::lock_guard lk(mu);
    auto it = sessions.find(id);
    return it == sessions.end() ? nullptr : it->second;
  }

  void Handle(const v1::Envelope& env) {
    switch (env.kind_case()) {
      case v1::Envelope::kAnswer:
        return Answer(env.answer());
      case v1::Envelope::kCandidate: {
        const auto& c = env.candidate();
        if (auto s = session(c.session_id())) {
          if (auto st = s->pc_->AddIceCandidate(c.candidate(), c.sdp_mid(), c.sdp_mline_index()); !st) {
            opts.log.Warn("test phone: add candidate", {{"session_id", c.session_id()}, {"err", st.error()}});
          }
        }
        return;
      }
      case v1::Envelope::kSessionError: {
        const auto& e = env.session_error();
        if (auto s = session(e.session_id())) {
          {
            std::lock_guard lk(s->mu_);
            s->errors_.push_back(e);
          }
          s->cv_.notify_all();
        }
        return;
      }
      default:
        return;
    }
  }

  void Answer(const v1::Answer& a) {
    auto s = session(a.session_id());
    if (!s) return;
    std::string problem;
    if (!opts.agent_key.empty()) {
      // A phone checks the agent's answer as the agent checks its offer.
      auto fp = identity::ExtractFingerprint(a.sdp());
      base::Status st = fp ? identity::VerifyFingerprint(opts.agent_key, *fp, a.session_id(), a.nonce(), a.ts_unix(),
                                                        a.fingerprint_sig(), std::chrono::system_clock::now())
                           : base::Status(base::Fail(fp.error()));
      if (!st) problem = "answer does not verify: " + st.error().message();
    }
    if (problem.empty()) {
      if (auto st = s->pc_->SetRemoteDescription(rtc::SdpType::Answer, a.sdp()); !st) {
        problem = "apply answer: " + st.error().message();
      }
    }
    if (!problem.empty()) {
      std::lock_guard lk(s->mu_);
      s->answer_problem_ = problem;
    }
    s->cv_.notify_all();
  }
};

TestPhone::TestPhone(std::shared_ptr<State> state) : state_(std::move(state)) {}

base::Result<std::unique_ptr<TestPhone>> TestPhone::Start(Options options, std::chrono::milliseconds wait) {
  auto st = std::make_shared<State>();
  if (!options.log.handler()) options.log = base::DefaultLogger();
  st->identity = options.identity;
  st->opts = std::move(options);

  signal::Options so;
  so.reconnectUnit = 50ms;
  so.reconnectMax = 200ms;
  so.clock = &st->clock;
  std::weak_ptr<State> weak = st;
  auto client = signal::Client::New(
      st->opts.api_url, st->opts.token,
      [weak](const v1::Envelope& env) {
        if (auto s = weak.lock()) s->Handle(env);
      },
      st->opts.log.Component("testphone"), so);
  if (!client) return base::Fail(client.error());
  st->client = *client;
  st->client->SetOnConnect([weak] {
    if (auto s = weak.lock()) {
      std::lock_guard lk(s->mu);
      s->connected = true;
      s->cv.notify_all();
    }
  });
  // The state holds its own thread; the phone's destructor raises the stop and joins it.
  st->run = std::thread([client = st->client, stop = st->stop] { client->Run(stop); });
  std::unique_ptr<TestPhone> phone(new TestPhone(st));
  std::unique_lock lk(st->mu);
  if (!st->cv.wait_for(lk, wait, [&] { return st->connected; })) {
    return base::Fail(base::Format("sign in: no hello acknowledgement within %s", base::FormatDuration(wait)));
  }
  return phone;
}

TestPhone::~TestPhone() {
  std::map<std::string, std::shared_ptr<Session>, std::less<>> all;
  {
    std::lock_guard lk(state_->mu);
    all.swap(state_->sessions);
  }
  for (auto& [id, s] : all) s->pc_->Close();
  state_->stop.Raise();
  if (state_->run.joinable()) state_->run.join();
}

void TestPhone::SetIdentity(identity::Identity id) {
  std::lock_guard lk(state_->mu);
  state_->identity = std::move(id);
}

base::Result<std::shared_ptr<TestPhone::Session>> TestPhone::Offer(std::string_view first_label, const Spoil& spoil) {
  auto made = base::RandomHex(16);
  if (!made) return base::Fail(made.error());
  const std::string sid = std::move(*made);

  rtc::Config cfg;
  cfg.local_addresses = {"127.0.0.1"};
  cfg.log = state_->opts.log;
  auto pc = rtc::NewPeerConnection(cfg);
  if (!pc) return base::Fail(pc.error());
  auto s = std::make_shared<Session>();
  s->id_ = sid;
  s->pc_ = *pc;

  std::weak_ptr<Session> ws = s;
  std::weak_ptr<State> wstate = state_;
  const std::string agent = state_->opts.agent;
  s->pc_->OnIceCandidate([ws, wstate, agent](const rtc::Candidate& c) {
    auto s = ws.lock();
    auto st = wstate.lock();
    if (!s || !st) return;
    v1::Envelope env;
    auto* ic = env.mutable_candidate();
    ic->set_session_id(s->id_);
    ic->set_to_device_id(agent);
    ic->set_candidate(c.candidate);
    ic->set_sdp_mid(c.sdp_mid);
    ic->set_sdp_mline_index(c.sdp_mline_index);
    {
      // The agent drops candidates of a session it has not heard of yet.
      std::lock_guard lk(s->mu_);
      if (!s->offer_sent_) {
        s->pending_.push_back(std::move(env));
        return;
      }
    }
    (void)st->client->Send(env);
  });
  s->pc_->OnDataChannel([ws](std::shared_ptr<rtc::DataChannel> ch) {
    auto s = ws.lock();
    if (!s) return;
    {
      std::lock_guard lk(s->mu_);
      s->incoming_.push_back(std::move(ch));
    }
    s->cv_.notify_all();
  });
  if (state_->opts.video) {
    auto asked = s->pc_->ReceiveVideo([ws](std::string frame) {
      auto s = ws.lock();
      if (!s) return;
      {
        std::lock_guard lk(s->mu_);
        s->frames_.push_back({std::move(frame), std::chrono::steady_clock::now()});
      }
      s->cv_.notify_all();
    });
    if (!asked) {
      s->pc_->Close();
      return base::Fail(asked.error());
    }
  }
  auto first = s->pc_->CreateDataChannel(std::string(first_label));
  if (!first) {
    s->pc_->Close();
    return base::Fail(first.error());
  }
  s->first_ = *first;

  auto fail = [&](base::Error e) -> base::Result<std::shared_ptr<Session>> {
    s->pc_->Close();
    return base::Fail(std::move(e));
  };
  auto sdp = s->pc_->CreateOffer();
  if (!sdp) return fail(sdp.error());
  if (auto st = s->pc_->SetLocalDescription(rtc::SdpType::Offer, *sdp); !st) return fail(st.error());
  const std::string local = s->pc_->LocalDescription();
  auto fp = identity::ExtractFingerprint(local);
  if (!fp) return fail(fp.error());
  auto nonce = identity::NewNonce();
  if (!nonce) return fail(nonce.error());
  identity::Identity signer;
  {
    std::lock_guard lk(state_->mu);
    signer = spoil.sign_with ? *spoil.sign_with : state_->identity;
  }
  const int64_t ts =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
      spoil.skew.count();
  auto sig = signer.SignFingerprint(*fp, sid, *nonce, ts);
  if (!sig) return fail(sig.error());
  if (spoil.forge) (*sig)[10] ^= 1;

  v1::Envelope env;
  auto* o = env.mutable_offer();
  o->set_session_id(sid);
  o->set_to_device_id(agent);
  o->set_sdp(local);
  if (!spoil.no_signature) o->set_fingerprint_sig(*sig);
  if (!spoil.no_nonce) o->set_nonce(*nonce);
  o->set_ts_unix(ts);
  env.set_msg_id(signal::NewMsgID().value());

  {
    std::lock_guard lk(state_->mu);
    state_->sessions[sid] = s;
  }
  std::vector<v1::Envelope> pending;
  {
    std::lock_guard lk(s->mu_);
    s->offer_ = env;
  }
  if (auto st = state_->client->Send(env); !st) {
    {
      std::lock_guard lk(state_->mu);
      state_->sessions.erase(sid);
    }
    return fail(st.error());
  }
  {
    std::lock_guard lk(s->mu_);
    s->offer_sent_ = true;
    pending.swap(s->pending_);
  }
  for (const auto& c : pending) (void)state_->client->Send(c);
  return s;
}

base::Result<std::shared_ptr<TestPhone::Session>> TestPhone::Connect(std::string_view first_label,
                                                                     std::chrono::milliseconds wait) {
  auto s = Offer(first_label);
  if (!s) return s;
  if ((*s)->WaitOpen(wait)) return s;
  std::string why;
  {
    std::lock_guard lk((*s)->mu_);
    if (!(*s)->errors_.empty()) why = ": refused: " + (*s)->errors_.front().message();
    if (!(*s)->answer_problem_.empty()) why = ": " + (*s)->answer_problem_;
  }
  (*s)->Close();
  return base::Fail(base::Format("session %s did not come up within %s%s", (*s)->ID(), base::FormatDuration(wait), why));
}

base::Status TestPhone::Replay(Session& session) {
  return state_->client->Send(session.SentOffer());
}

}  // namespace quenlor::testsupport
