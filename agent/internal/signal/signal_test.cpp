// The signalling client against the service stand-in: a real websocket on
// loopback, with the client's timings shortened so that reconnects and dead
// connections show within seconds.
#include "agent/internal/signal/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "agent/internal/netclock/netclock.h"
#include "pkg/base/format.h"
#include "quenlor/v1/signaling.pb.h"
#include "testsupport/log_records.h"
#include "testsupport/signalling.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::signal {
namespace {

using namespace std::chrono_literals;
using testsupport::LogRecords;
using testsupport::SignalService;
using testsupport::StandIn;
using testsupport::WaitUntil;

constexpr const char* kToken = "tok-7f3a-secret-device-token";
constexpr const char* kDevice = "agent-1";

Options Fast() {
  Options o;
  o.reconnectUnit = 50ms;
  o.reconnectMax = 250ms;
  o.dialLimit = 5s;
  o.helloWait = 5s;
  o.writeLimit = 5s;
  return o;
}

v1::IceServer Ice(const std::string& url) {
  v1::IceServer s;
  s.add_urls(url);
  return s;
}

/// A stand-in with the agent registered, a client on it with its log, and
/// what its handler was given. The client runs once Start is called.
struct Rig {
  explicit Rig(Options opt = Fast(), StandIn::Options server_opt = {}) : server(server_opt), service(server) {
    service.AddDevice({kToken, kDevice, v1::DEVICE_KIND_AGENT, std::string(32, 'k')});
    auto c = Client::New(server.URL(), kToken, [this](const v1::Envelope& e) {
      std::lock_guard lock(mu);
      handled.push_back(e);
    }, base::Logger(logs), std::move(opt));
    EXPECT_TRUE(c) << c.error().message();
    if (c) client = *c;
    // The hook starts once the client has taken the connection up.
    if (c) client->SetOnConnect([this] { connects++; });
  }
  ~Rig() {
    Stop();
    // Whatever happened, the device token never reached the log.
    for (const auto& e : logs->Entries()) {
      EXPECT_EQ(e.msg.find(kToken), std::string::npos) << e.msg;
      for (const auto& [k, v] : e.attrs) EXPECT_EQ(v.find(kToken), std::string::npos) << e.msg << " " << k << "=" << v;
    }
  }
  void Start() {
    runner = std::thread([this] { client->Run(stop); });
  }
  /// Raises the stop and waits for Run; false when it did not return within 10 s.
  bool Stop() {
    stop.Raise();
    if (!runner.joinable()) return true;
    auto ended = std::async(std::launch::async, [this] { runner.join(); });
    if (ended.wait_for(10s) == std::future_status::ready) return true;
    ADD_FAILURE() << "Run did not return after the stop";
    ended.wait();
    return false;
  }
  /// Waits until the n-th connection is up on both ends.
  bool Connected(int n = 1) {
    return WaitUntil([&] { return service.Acked(kDevice) >= n && service.Connected(kDevice) && connects >= n; });
  }
  /// The err attribute of every disconnect so far.
  std::vector<std::string> Drops() const {
    std::vector<std::string> out;
    for (auto& a : logs->Attrs("signaling disconnected; reconnecting")) out.push_back(a["err"]);
    return out;
  }
  bool DroppedWith(const std::string& err) {
    return WaitUntil([&] {
      for (auto& d : Drops())
        if (d == err) return true;
      return false;
    });
  }
  std::vector<v1::Envelope> Handled() {
    std::lock_guard lock(mu);
    return handled;
  }

  std::shared_ptr<LogRecords> logs = std::make_shared<LogRecords>();
  StandIn server;
  SignalService service;
  std::shared_ptr<Client> client;
  base::Stop stop;
  std::thread runner;
  std::atomic<int> connects{0};
  std::mutex mu;
  std::vector<v1::Envelope> handled;
};

v1::Envelope Notify(const std::string& id, const std::string& title) {
  v1::Envelope e;
  e.set_msg_id(id);
  e.mutable_notify()->set_title(title);
  return e;
}

TEST(Client, QueuedWhileDisconnectedThenSentInOrder) {
  Rig rig;
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(rig.client->Send(Notify(base::Format("m%d", i), "n")));
  auto full = rig.client->Send(Notify("m256", "n"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "signal: send queue full");
  EXPECT_EQ(rig.logs->Count(base::Level::Warn, "signal send queue full, dropping envelope"), 1);

  rig.Start();
  ASSERT_TRUE(rig.service.WaitFor(kDevice, [](const v1::Envelope& e) { return e.msg_id() == "m255"; }));
  auto got = rig.service.Received(kDevice);
  ASSERT_EQ(got.size(), 257u);  // the hello first
  EXPECT_TRUE(got[0].has_hello());
  EXPECT_EQ(got[0].hello().auth_token(), kToken);
  EXPECT_EQ(got[0].hello().device_kind(), v1::DEVICE_KIND_AGENT);
  EXPECT_EQ(got[0].hello().protocol_version(), 1u);
  EXPECT_EQ(got[0].msg_id().size(), 16u);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(got[i + 1].msg_id(), base::Format("m%d", i));

  // A msg_id given is kept; an empty one is filled in.
  ASSERT_TRUE(rig.client->Send(Notify("", "fresh")));
  auto fresh = rig.service.WaitFor(kDevice, [](const v1::Envelope& e) { return e.notify().title() == "fresh"; });
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->msg_id().size(), 16u);
  EXPECT_EQ(fresh->msg_id().find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Client, AcknowledgementsLeaveRoomForPushesAndSessions) {
  Rig rig;
  // Acknowledgements (and telemetry) take at most 192 of the 256 places...
  int acks = 0;
  for (int i = 0; i < 300; ++i) {
    v1::Envelope e;
    e.set_msg_id(base::Format("a%d", i));
    e.mutable_inbound_ack()->add_event_ids(base::Format("ev-%d", i));
    if (rig.client->Send(e)) ++acks;
  }
  EXPECT_EQ(acks, 192);
  v1::Envelope telemetry;
  telemetry.mutable_telemetry()->set_body("{}");
  EXPECT_FALSE(rig.client->Send(telemetry));
  // ...so that pushes and peer sessions still find room for the rest.
  v1::Envelope answer;
  answer.set_msg_id("answer");
  answer.mutable_answer()->set_session_id("s1");
  ASSERT_TRUE(rig.client->Send(answer));
  for (int i = 0; i < 63; ++i) ASSERT_TRUE(rig.client->Send(Notify(base::Format("m%d", i), "n"))) << i;
  auto full = rig.client->Send(Notify("m63", "n"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "signal: send queue full");

  rig.Start();
  ASSERT_TRUE(rig.service.WaitFor(kDevice, [](const v1::Envelope& e) { return e.msg_id() == "m62"; }));
  auto got = rig.service.Received(kDevice);
  ASSERT_EQ(got.size(), 257u);  // the hello first
  for (int i = 0; i < 192; ++i) EXPECT_EQ(got[i + 1].msg_id(), base::Format("a%d", i));
  EXPECT_TRUE(got[193].has_answer());
}

TEST(Client, ReconnectDelaysGrowAndReset) {
  Options opt = Fast();
  opt.reconnectUnit = 100ms;
  opt.reconnectMax = 500ms;
  opt.helloWait = 100ms;
  Rig rig(opt);
  rig.service.SetSilent(true);  // never acknowledges
  rig.Start();
  auto waits = [&] {
    std::vector<std::chrono::nanoseconds> out;
    for (auto& a : rig.logs->Attrs("signaling disconnected; reconnecting")) {
      auto d = base::ParseDuration(a["in"]);
      EXPECT_TRUE(d) << a["in"];
      out.push_back(d ? *d : 0ns);
    }
    return out;
  };
  ASSERT_TRUE(WaitUntil([&] { return waits().size() >= 6; }, 20s)) << waits().size();
  EXPECT_EQ(rig.Drops()[0], "await hello_ack: read envelope: no message for 100ms");

  // Then an acknowledged connection that drops: about one unit, then two.
  rig.service.SetSilent(false);
  ASSERT_TRUE(rig.Connected());
  size_t before = waits().size();
  rig.service.SetRefuseHello(true);
  rig.service.CloseAll();
  ASSERT_TRUE(WaitUntil([&] { return waits().size() >= before + 2; }, 20s));

  // The logged wait is rounded to the millisecond: 1.5 units may show.
  auto all = waits();
  std::vector<std::chrono::milliseconds> units = {100ms, 200ms, 400ms, 500ms, 500ms, 500ms};
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(all[i], units[i] / 2);
    EXPECT_LE(all[i], units[i] * 3 / 2);
  }
  EXPECT_EQ(rig.Drops()[before], "read envelope: the server closed the connection (status 1001)");
  EXPECT_GE(all[before], 50ms);
  EXPECT_LE(all[before], 150ms);
  EXPECT_GE(all[before + 1], 100ms);
  EXPECT_LE(all[before + 1], 300ms);
}

TEST(Client, SilenceAfterTheAckIsADeadConnection) {
  Options opt = Fast();
  opt.keepAliveEvery = 200ms;
  opt.keepAliveDead = 1s;
  Rig rig(opt);
  rig.Start();
  ASSERT_TRUE(rig.Connected());

  // Pongs keep it alive past the dead limit.
  auto pings = [&] {
    int n = 0;
    for (const auto& e : rig.service.Received(kDevice)) n += e.has_ping();
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return pings() >= 8; }));
  EXPECT_TRUE(rig.Drops().empty()) << rig.Drops()[0];
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (const auto& e : rig.service.Received(kDevice))
    if (e.has_ping()) {
      EXPECT_NEAR(e.ping().ts_unix(), now, 30);
    }

  rig.service.SetSilent(true);
  ASSERT_TRUE(WaitUntil([&] { return !rig.Drops().empty(); }));
  std::string err = rig.Drops()[0];
  EXPECT_TRUE(err == "no reply from the server for 1s" || err == "no reply from the server for 2s") << err;
  rig.service.SetSilent(false);
  EXPECT_TRUE(rig.Connected(2));
}

TEST(Client, HelloAckKeepsDeviceAndServers) {
  Rig rig;
  rig.service.SetICEServers({Ice("stun:a.test:3478")});
  rig.service.SetTurnExpires(1800000000);
  EXPECT_TRUE(rig.client->ICEServers().empty());
  EXPECT_EQ(rig.client->DeviceID(), "");
  rig.Start();
  ASSERT_TRUE(rig.Connected());
  ASSERT_TRUE(WaitUntil([&] { return rig.logs->Has(base::Level::Info, "signaling connected"); }));
  auto connected = rig.logs->Attrs("signaling connected")[0];
  EXPECT_EQ(connected["device_id"], kDevice);
  EXPECT_EQ(connected["ice_servers"], "1");
  EXPECT_EQ(connected["turn_expires_unix"], "1800000000");
  EXPECT_EQ(connected["component"], "");  // the caller's logger, as given
  EXPECT_EQ(rig.client->DeviceID(), kDevice);
  ASSERT_EQ(rig.client->ICEServers().size(), 1u);

  // A later acknowledgement on the same connection: new servers, same device.
  v1::Envelope again;
  again.mutable_hello_ack()->set_device_id("someone-else");
  *again.mutable_hello_ack()->add_ice_servers() = Ice("turn:b.test:3478");
  *again.mutable_hello_ack()->add_ice_servers() = Ice("turn:c.test:3478");
  ASSERT_TRUE(rig.service.Send(kDevice, again));
  ASSERT_TRUE(WaitUntil([&] { return rig.client->ICEServers().size() == 2; }));
  EXPECT_EQ(rig.client->ICEServers()[1].urls(0), "turn:c.test:3478");
  EXPECT_EQ(rig.client->DeviceID(), kDevice);
  EXPECT_TRUE(rig.Handled().empty());
}

TEST(Client, PingsAreAnsweredAndTheRestIsHandledInOrder) {
  Rig rig;
  rig.Start();
  ASSERT_TRUE(rig.Connected());

  v1::Envelope ping;
  ping.mutable_ping()->set_ts_unix(4242);
  ASSERT_TRUE(rig.service.Send(kDevice, ping));
  auto pong = rig.service.WaitFor(kDevice, [](const v1::Envelope& e) { return e.has_pong(); });
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->pong().ts_unix(), 4242);
  EXPECT_EQ(pong->msg_id().size(), 16u);

  // The client keeps pongs, acknowledgements and unknown telemetry acks; the
  // rest, an envelope without a kind too, goes to the handler in order.
  v1::Envelope pong_in, stray_ack, bare, offer;
  pong_in.mutable_pong()->set_ts_unix(1);
  stray_ack.mutable_telemetry_ack()->set_ack_id("no-such-batch");
  bare.set_msg_id("bare");
  offer.set_msg_id("offer");
  offer.mutable_offer()->set_session_id("s1");
  for (const auto& e : {pong_in, stray_ack, Notify("n1", "first"), bare, offer}) ASSERT_TRUE(rig.service.Send(kDevice, e));
  ASSERT_TRUE(WaitUntil([&] { return rig.Handled().size() >= 3; }));
  auto got = rig.Handled();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].msg_id(), "n1");
  EXPECT_EQ(got[1].msg_id(), "bare");
  EXPECT_EQ(got[1].kind_case(), v1::Envelope::KIND_NOT_SET);
  EXPECT_EQ(got[2].offer().session_id(), "s1");
  EXPECT_TRUE(rig.Drops().empty());

  // The connect hook runs once per connection.
  EXPECT_EQ(rig.connects, 1);
  rig.service.CloseAll();
  ASSERT_TRUE(rig.Connected(2));
  EXPECT_EQ(rig.connects, 2);
}

TEST(Client, TelemetryOnTheConnection) {
  Rig rig;
  base::Stop none;
  auto down = rig.client->SendTelemetry(none, "{}");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Is(kTelemetryUnavailable));
  EXPECT_EQ(down.error().message(), "signal: telemetry not available on this connection");

  rig.service.ScriptTelemetry({{429, R"({"accepted":0})", 30, true}, {200, "", 0, false}});
  rig.Start();
  ASSERT_TRUE(rig.Connected());
  auto ack = rig.client->SendTelemetry(none, R"({"events":[1]})");
  ASSERT_TRUE(ack) << ack.error().message();
  EXPECT_EQ(ack->status(), 429u);
  EXPECT_EQ(ack->body(), R"({"accepted":0})");
  EXPECT_EQ(ack->retry_after_secs(), 30u);
  auto batch = rig.service.WaitFor(kDevice, [](const v1::Envelope& e) { return e.has_telemetry(); });
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->telemetry().body(), R"({"events":[1]})");
  EXPECT_EQ(ack->ack_id(), batch->msg_id());

  // One that waits when the connection drops; then one that is stopped.
  auto waiting = std::async(std::launch::async, [&] { return rig.client->SendTelemetry(none, "{}"); });
  ASSERT_TRUE(rig.service.WaitFor(kDevice, [&](const v1::Envelope& e) {
    return e.has_telemetry() && e.msg_id() != batch->msg_id();
  }));
  rig.service.CloseAll();
  auto closed = waiting.get();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "signal: connection closed before the telemetry ack");

  ASSERT_TRUE(rig.Connected(2));
  rig.service.ScriptTelemetry({{200, "", 0, false}});
  base::Stop soon;
  auto stopped = std::async(std::launch::async, [&] { return rig.client->SendTelemetry(soon, "{}"); });
  ASSERT_TRUE(WaitUntil([&] {
    int n = 0;
    for (const auto& e : rig.service.Received(kDevice)) n += e.has_telemetry();
    return n == 3;
  }));
  soon.Raise();
  auto st = stopped.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "signal: stopped before the telemetry ack");

  // A connection whose acknowledgement did not allow telemetry.
  rig.service.SetTelemetry(false);
  rig.service.CloseAll();
  ASSERT_TRUE(rig.Connected(3));
  auto refused = rig.client->SendTelemetry(none, "{}");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kTelemetryUnavailable));
}

// Each case ends the connection with a record naming what was wrong, and
// the client connects again.
TEST(Client, BadInputEndsTheConnectionAndItComesBack) {
  struct Case {
    const char* name;
    std::function<void(SignalService&)> act;
    std::string err;
  } cases[] = {
      {"an envelope over 4 MiB",
       [](SignalService& s) {
         v1::Envelope big = Notify("big", std::string(4 << 20, 'x'));
         s.Send(kDevice, big);
       },
       "read envelope: message larger than 4194304 bytes"},
      {"a text frame", [](SignalService& s) { s.SendRaw(kDevice, "{\"hello\":1}", false); }, "unexpected text frame"},
      {"bytes that do not decode", [](SignalService& s) { s.SendRaw(kDevice, "\xff\xff\xff\xff\xff"); },
       "decode envelope: not a valid Envelope message"},
      {"the server closes", [](SignalService& s) { s.CloseAll(); },
       "read envelope: the server closed the connection (status 1001)"},
  };
  std::vector<std::unique_ptr<Rig>> rigs;
  for (size_t i = 0; i < std::size(cases); ++i) {
    rigs.push_back(std::make_unique<Rig>());
    rigs.back()->Start();
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    Rig& rig = *rigs[i];
    ASSERT_TRUE(rig.Connected());
    cases[i].act(rig.service);
    EXPECT_TRUE(rig.DroppedWith(cases[i].err)) << (rig.Drops().empty() ? "no drop" : rig.Drops()[0]);
    EXPECT_TRUE(rig.Connected(2));
    EXPECT_TRUE(rig.Handled().empty());
  }

  // The largest message allowed still arrives.
  Rig rig;
  rig.Start();
  ASSERT_TRUE(rig.Connected());
  v1::Envelope edge = Notify("edge", "");
  // The title's length prefix grows with it: settle the size in two steps.
  for (int i = 0; i < 2; ++i)
    edge.mutable_notify()->set_title(std::string(edge.notify().title().size() + (4 << 20) - edge.ByteSizeLong(), 'x'));
  ASSERT_EQ(edge.ByteSizeLong(), size_t{4} << 20);
  ASSERT_TRUE(rig.service.Send(kDevice, edge));
  EXPECT_TRUE(WaitUntil([&] { return rig.Handled().size() == 1; }));
  EXPECT_TRUE(rig.Drops().empty());
}

TEST(Client, ServersThatRefuse) {
  struct Case {
    const char* name;
    std::function<void(StandIn&, SignalService&)> setup;
    std::string err;  // URL stands for the websocket address
  } cases[] = {
      {"the hello", [](StandIn&, SignalService& s) { s.SetRefuseHello(true); },
       "await hello_ack: read envelope: the server closed the connection (status 1008)"},
      {"the upgrade", [](StandIn& srv, SignalService&) { srv.Script("GET", "/v1/ws", {StandIn::Reply(401, "no")}); },
       "dial URL: websocket upgrade refused with status 401"},
      {"with another kind first",
       [](StandIn& srv, SignalService&) {
         srv.OnWebsocket("/v1/ws", [](std::shared_ptr<StandIn::Websocket> ws) {
           ws->OnMessage([c = ws.get()](const StandIn::Websocket::Message&) {
             v1::Envelope ping;
             ping.mutable_ping()->set_ts_unix(1);
             c->Send(ping.SerializeAsString());
           });
         });
       },
       "expected hello_ack, got *v1.Envelope_Ping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.setup(rig.server, rig.service);
    rig.Start();
    std::string want = c.err;
    if (auto at = want.find("URL"); at != std::string::npos) want.replace(at, 3, rig.client->URL());
    EXPECT_TRUE(rig.DroppedWith(want)) << (rig.Drops().empty() ? "no drop" : rig.Drops()[0]);
    EXPECT_FALSE(rig.logs->Has(base::Level::Info, "signaling connected"));
  }

  // Nothing listening at all.
  StandIn gone;
  const std::string url = gone.URL();
  gone.Stop();
  auto logs = std::make_shared<LogRecords>();
  auto client = Client::New(url, kToken, nullptr, base::Logger(logs), Fast());
  ASSERT_TRUE(client);
  base::Stop stop;
  std::thread run([&] { (*client)->Run(stop); });
  EXPECT_TRUE(WaitUntil([&] { return !logs->Attrs("signaling disconnected; reconnecting").empty(); }));
  stop.Raise();
  run.join();
  EXPECT_EQ(logs->Attrs("signaling disconnected; reconnecting")[0]["err"],
            "dial " + (*client)->URL() + ": connection refused");
}

TEST(Client, SecureWebsocketTrustsOnlyWhatItShould) {
  StandIn::Options tls;
  tls.tls = true;
  {
    Rig untrusted(Fast(), tls);
    untrusted.Start();
    ASSERT_TRUE(WaitUntil([&] { return !untrusted.Drops().empty(); }));
    EXPECT_NE(untrusted.Drops()[0].find("certificate verify failed"), std::string::npos) << untrusted.Drops()[0];
    EXPECT_EQ(untrusted.service.Acked(kDevice), 0);
  }
  // The stand-in's certificate is made when it starts: read it first.
  Options opt = Fast();
  Rig probe(Fast(), tls);
  opt.caFile = probe.server.CAFile();
  auto client = Client::New(probe.server.URL(), kToken, nullptr, base::Logger(probe.logs), opt);
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ((*client)->URL().substr(0, 6), "wss://");
  probe.client = *client;
  probe.client->SetOnConnect([&] { probe.connects++; });
  probe.Start();
  EXPECT_TRUE(probe.Connected());
}

TEST(Client, TheHandshakeDateCorrectsTheClock) {
  netclock::ServerClock clock;
  Options opt = Fast();
  opt.clock = &clock;
  Rig rig(opt);
  auto ahead = std::chrono::system_clock::now() + 1h;
  time_t t = std::chrono::system_clock::to_time_t(ahead);
  char date[64];
  struct tm tm;
  gmtime_r(&t, &tm);
  strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  rig.server.SetDate(date);
  rig.Start();
  ASSERT_TRUE(rig.Connected());
  ASSERT_TRUE(WaitUntil([&] { return rig.logs->Has(base::Level::Warn, "this computer's clock is off; correcting peer handshakes"); }));
  auto offset = rig.logs->Attrs("this computer's clock is off; correcting peer handshakes")[0]["offset"];
  EXPECT_TRUE(offset == "1h0m0s" || offset == "59m59s") << offset;
  EXPECT_NEAR(std::chrono::duration_cast<std::chrono::seconds>(clock.Offset()).count(), 3600, 2);
  EXPECT_EQ(netclock::Offset(), 0ns);  // the process-wide clock was not asked
}

TEST(Client, StopEndsRunPromptly) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> reach;
  } cases[] = {
      {"connected", [](Rig& r) { ASSERT_TRUE(r.Connected()); }},
      {"awaiting the acknowledgement",
       [](Rig& r) { ASSERT_TRUE(r.service.WaitFor(kDevice, [](const v1::Envelope& e) { return e.has_hello(); })); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options opt = Fast();
    opt.helloWait = 60s;
    opt.readLimit = 60s;
    Rig rig(opt);
    if (std::string(c.name) == "awaiting the acknowledgement") rig.service.SetSilent(true);
    rig.Start();
    c.reach(rig);
    EXPECT_TRUE(rig.Stop());
    EXPECT_TRUE(rig.Drops().empty()) << rig.Drops()[0];
  }
}

}  // namespace
}  // namespace quenlor::signal
