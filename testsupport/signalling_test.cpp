// The signalling stand-in as a device meets it: a bare Beast websocket
// client on loopback, and the peer-key endpoint over HTTP.
#include "testsupport/signalling.h"

// Boost 1.74's Asio misses this include under C++23 with g++ 12.
#include <utility>

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "pkg/httpc/httpc.h"

namespace quenlor::testsupport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

/// A device's websocket; reads give up after 10 s instead of hanging.
/// Asio waits in poll() even on its synchronous calls, so a socket receive
/// timeout would never fire: the read runs asynchronously with a deadline.
class Device {
 public:
  explicit Device(uint16_t port) : ws_(io_) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.handshake("127.0.0.1", "/v1/ws");
    ws_.binary(true);
  }
  void Send(const v1::Envelope& env) { ws_.write(asio::buffer(env.SerializeAsString())); }
  /// The next envelope; nullopt when the connection ended (close() tells how).
  std::optional<v1::Envelope> Recv() {
    beast::flat_buffer buf;
    beast::error_code ec;
    bool done = false;
    ws_.async_read(buf, [&](beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
    io_.restart();
    io_.run_for(10s);
    if (!done) {
      ADD_FAILURE() << "no envelope and no close within 10 s";
      beast::error_code ignored;
      ws_.next_layer().close(ignored);
      io_.restart();
      io_.run();
      ended_ = asio::error::timed_out;
      return std::nullopt;
    }
    if (ec) {
      ended_ = ec;
      return std::nullopt;
    }
    v1::Envelope env;
    EXPECT_TRUE(env.ParseFromString(beast::buffers_to_string(buf.data())));
    return env;
  }
  /// Says hello and returns the first answer.
  std::optional<v1::Envelope> Hello(const std::string& token) {
    v1::Envelope h;
    h.set_msg_id("h");
    h.mutable_hello()->set_auth_token(token);
    Send(h);
    return Recv();
  }
  int CloseCode() const { return ws_.reason().code; }
  beast::error_code ended() const { return ended_; }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  beast::error_code ended_;
};

v1::IceServer Ice(const std::string& url) {
  v1::IceServer s;
  s.add_urls(url);
  s.set_username("u");
  s.set_credential("c");
  return s;
}

struct Service {
  Service() : signal(server) {
    signal.AddDevice({"tok-agent", "agent-1", v1::DEVICE_KIND_AGENT, std::string(32, 'a')});
    signal.AddDevice({"tok-phone", "phone-1", v1::DEVICE_KIND_PHONE, std::string(32, 'p')});
  }
  StandIn server;
  SignalService signal;
};

TEST(SignalService, HelloPingsAndTelemetry) {
  Service s;
  s.signal.SetICEServers({Ice("stun:stun.test:3478"), Ice("turn:turn.test:3478")});
  s.signal.SetTurnExpires(1700000000);
  s.signal.ScriptTelemetry({{429, "{}", 30, true}});

  Device agent(s.server.Port());
  auto ack = agent.Hello("tok-agent");
  ASSERT_TRUE(ack && ack->has_hello_ack());
  EXPECT_EQ(ack->hello_ack().device_id(), "agent-1");
  ASSERT_EQ(ack->hello_ack().ice_servers_size(), 2);
  EXPECT_EQ(ack->hello_ack().ice_servers(1).urls(0), "turn:turn.test:3478");
  EXPECT_EQ(ack->hello_ack().turn_expires_unix(), 1700000000);
  EXPECT_TRUE(ack->hello_ack().telemetry());
  EXPECT_TRUE(s.signal.WaitConnected("agent-1"));
  EXPECT_EQ(s.signal.Acked("agent-1"), 1);

  v1::Envelope ping;
  ping.set_msg_id("p1");
  ping.mutable_ping()->set_ts_unix(12345);
  agent.Send(ping);
  auto pong = agent.Recv();
  ASSERT_TRUE(pong && pong->has_pong());
  EXPECT_EQ(pong->pong().ts_unix(), 12345);

  // The scripted answer, then the default one; each names its batch.
  for (auto [id, status] : {std::pair{"b1", 429u}, std::pair{"b2", 200u}}) {
    v1::Envelope batch;
    batch.set_msg_id(id);
    batch.mutable_telemetry()->set_body(R"({"events":[]})");
    agent.Send(batch);
    auto got = agent.Recv();
    ASSERT_TRUE(got && got->has_telemetry_ack());
    EXPECT_EQ(got->telemetry_ack().ack_id(), id);
    EXPECT_EQ(got->telemetry_ack().status(), status);
  }

  // The service pings too; every envelope the device sent is on record.
  v1::Envelope theirs;
  theirs.mutable_ping()->set_ts_unix(7);
  ASSERT_TRUE(s.signal.Send("agent-1", theirs));
  auto got = agent.Recv();
  ASSERT_TRUE(got && got->has_ping());
  auto batch = s.signal.WaitFor("agent-1", [](const v1::Envelope& e) { return e.msg_id() == "b2"; });
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->telemetry().body(), R"({"events":[]})");
  EXPECT_EQ(s.signal.Received("agent-1").size(), 4u);  // hello, ping, two batches

  s.signal.SetTelemetry(false);
  Device again(s.server.Port());
  auto second = again.Hello("tok-agent");
  ASSERT_TRUE(second && second->has_hello_ack());
  EXPECT_FALSE(second->hello_ack().telemetry());
  EXPECT_EQ(s.signal.Acked("agent-1"), 2);
}

TEST(SignalService, RelayStampsTheSender) {
  Service s;
  Device agent(s.server.Port()), phone(s.server.Port());
  ASSERT_TRUE(agent.Hello("tok-agent"));
  ASSERT_TRUE(phone.Hello("tok-phone"));

  // What the sender claims about itself is replaced.
  v1::Envelope offer;
  offer.mutable_offer()->set_session_id("s1");
  offer.mutable_offer()->set_to_device_id("agent-1");
  offer.mutable_offer()->set_from_device_id("someone-else");
  offer.mutable_offer()->set_from_device_kind(v1::DEVICE_KIND_AGENT);
  offer.mutable_offer()->set_sdp("v=0");
  phone.Send(offer);
  auto got = agent.Recv();
  ASSERT_TRUE(got && got->has_offer());
  EXPECT_EQ(got->offer().from_device_id(), "phone-1");
  EXPECT_EQ(got->offer().from_device_kind(), v1::DEVICE_KIND_PHONE);
  EXPECT_EQ(got->offer().sdp(), "v=0");

  struct Case {
    const char* name;
    std::function<void(v1::Envelope&)> fill;
    std::function<std::string(const v1::Envelope&)> from;
  } cases[] = {
      {"answer", [](v1::Envelope& e) { e.mutable_answer()->set_to_device_id("phone-1"); e.mutable_answer()->set_from_device_id("x"); },
       [](const v1::Envelope& e) { return e.answer().from_device_id(); }},
      {"candidate", [](v1::Envelope& e) { e.mutable_candidate()->set_to_device_id("phone-1"); e.mutable_candidate()->set_candidate("c"); },
       [](const v1::Envelope& e) { return e.candidate().from_device_id(); }},
      {"session error", [](v1::Envelope& e) { e.mutable_session_error()->set_to_device_id("phone-1"); e.mutable_session_error()->set_code("offer_failed"); },
       [](const v1::Envelope& e) { return e.session_error().from_device_id(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1::Envelope env;
    c.fill(env);
    agent.Send(env);
    auto relayed = phone.Recv();
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->kind_case(), env.kind_case());
    EXPECT_EQ(c.from(*relayed), "agent-1");
  }

  // A target that is not connected: the sender hears of it.
  v1::Envelope lost;
  lost.mutable_offer()->set_session_id("s2");
  lost.mutable_offer()->set_to_device_id("phone-2");
  agent.Send(lost);
  auto err = agent.Recv();
  ASSERT_TRUE(err && err->has_session_error());
  EXPECT_EQ(err->session_error().session_id(), "s2");
  EXPECT_EQ(err->session_error().code(), "peer_offline");
  EXPECT_EQ(err->session_error().to_device_id(), "agent-1");
}

TEST(SignalService, RefusalsSilenceAndClosing) {
  Service s;
  {
    Device stranger(s.server.Port());
    EXPECT_FALSE(stranger.Hello("tok-unknown"));
    EXPECT_EQ(stranger.CloseCode(), 1008);
  }
  s.signal.SetRefuseHello(true);
  {
    Device refused(s.server.Port());
    EXPECT_FALSE(refused.Hello("tok-agent"));
    EXPECT_EQ(refused.CloseCode(), 1008);
  }
  s.signal.SetRefuseHello(false);

  // Silent: the hello is read and kept, and the first thing the device
  // hears afterwards is the close.
  s.signal.SetSilent(true);
  // The refused device's hello is on record already: wait for this one.
  const size_t before = s.signal.Received("agent-1").size();
  Device quiet(s.server.Port());
  v1::Envelope hello;
  hello.mutable_hello()->set_auth_token("tok-agent");
  quiet.Send(hello);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return s.signal.Received("agent-1").size() > before; }));
  EXPECT_FALSE(s.signal.Connected("agent-1"));
  // Still silent while closing: the hello is recorded before the service
  // looks at the switch, so turning it off first could still answer it.
  s.signal.CloseAll();
  EXPECT_FALSE(quiet.Recv());
  EXPECT_EQ(quiet.CloseCode(), 1001);
  s.signal.SetSilent(false);

  // Delayed answers still come, after the delay.
  Device slow(s.server.Port());
  s.signal.SetDelay(200ms);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(slow.Hello("tok-agent"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
}

TEST(SignalService, PeerKeys) {
  Service s;
  httpc::Client http;
  auto get = [&](const std::string& id, const std::string& token) {
    auto r = http.Do({.url = s.server.URL() + "/v1/agent/peer-keys/" + id, .headers = {{"Authorization", "Bearer " + token}}});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : httpc::Response{};
  };
  auto ok = get("phone-1", "tok-agent");
  EXPECT_EQ(ok.status, 200);
  EXPECT_NE(ok.body.find(R"("public_key":"cHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHA=")"), std::string::npos) << ok.body;
  s.signal.SetKey("phone-1", std::string(32, 'q'));
  EXPECT_NE(get("phone-1", "tok-agent").body.find("cXFxcXFx"), std::string::npos);
  EXPECT_EQ(get("phone-1", "tok-wrong").status, 401);
  EXPECT_EQ(get("phone-9", "tok-agent").status, 404);
  s.signal.FailPeerKeys(503);
  EXPECT_EQ(get("phone-1", "tok-agent").status, 503);
  s.signal.FailPeerKeys(0);
  EXPECT_EQ(get("phone-1", "tok-agent").status, 200);
}

TEST(SignalService, ARestartKeepsThePort) {
  auto first = std::make_unique<StandIn>();
  const uint16_t port = first->Port();
  auto service = std::make_unique<SignalService>(*first);
  service->AddDevice({"tok-agent", "agent-1", v1::DEVICE_KIND_AGENT, std::string(32, 'a')});
  Device before(port);
  ASSERT_TRUE(before.Hello("tok-agent"));
  service.reset();
  first.reset();
  EXPECT_FALSE(before.Recv());

  StandIn second({.port = port});
  EXPECT_EQ(second.Port(), port);
  SignalService again(second);
  again.AddDevice({"tok-agent", "agent-1", v1::DEVICE_KIND_AGENT, std::string(32, 'a')});
  Device after(port);
  auto ack = after.Hello("tok-agent");
  ASSERT_TRUE(ack && ack->has_hello_ack());
  EXPECT_EQ(again.Acked("agent-1"), 1);
}

}  // namespace
}  // namespace quenlor::testsupport
