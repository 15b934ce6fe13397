// The stand-in's HTTP side is exercised by the httpc tests; these cover its
// websocket side with Beast's client and the route precedence.
#include "testsupport/standin.h"

// Boost 1.74's Asio misses this include under C++23 with g++ 12.
#include <utility>

#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "pkg/httpc/httpc.h"

namespace quenlor::testsupport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

TEST(StandIn, WebsocketEchoAndServerSide) {
  StandIn server;
  std::mutex mu;
  std::shared_ptr<StandIn::Websocket> conn;
  server.OnWebsocket("/v1/ws", [&](std::shared_ptr<StandIn::Websocket> ws) {
    std::lock_guard lock(mu);
    conn = ws;
  });

  asio::io_context io;
  websocket::stream<tcp::socket> client(io);
  client.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.Port()));
  client.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& r) { r.set(beast::http::field::authorization, "Bearer dev-token"); }));
  websocket::response_type answer;
  client.handshake(answer, "127.0.0.1", "/v1/ws?device=d1");
  EXPECT_FALSE(answer[beast::http::field::date].empty());

  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return conn != nullptr;
  }));
  EXPECT_EQ(conn->request().Header("Authorization"), "Bearer dev-token");
  EXPECT_EQ(conn->request().query, "device=d1");
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].websocket);

  // Client to server, then back.
  client.binary(true);
  client.write(asio::buffer(std::string("\x01\x02hello", 7)));
  auto got = conn->Receive(10s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->data, std::string("\x01\x02hello", 7));
  EXPECT_TRUE(got->binary);
  ASSERT_TRUE(conn->Send(got->data + "!"));
  beast::flat_buffer buf;
  client.read(buf);
  EXPECT_TRUE(client.got_binary());
  EXPECT_EQ(beast::buffers_to_string(buf.data()), std::string("\x01\x02hello!", 8));
  buf.consume(buf.size());

  // An echo through OnMessage.
  conn->OnMessage([c = conn.get()](const StandIn::Websocket::Message& m) { c->Send("echo:" + m.data, false); });
  client.text(true);
  client.write(asio::buffer(std::string("ping")));
  client.read(buf);
  EXPECT_FALSE(client.got_binary());
  EXPECT_EQ(beast::buffers_to_string(buf.data()), "echo:ping");
  buf.consume(buf.size());

  // The server closes with a code the client sees.
  conn->Close(4001, "replaced");
  beast::error_code ec;
  client.read(buf, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(client.reason().code, 4001);
  EXPECT_EQ(std::string(client.reason().reason.c_str()), "replaced");
  EXPECT_TRUE(conn->WaitClosed(10s));
  EXPECT_FALSE(conn->Send("late"));
}

TEST(StandIn, ClientsThatVanishAreHarmless) {
  StandIn server;
  server.Route("POST", "/x", [](const StandIn::Request& r) { return StandIn::Reply(200, r.body); });
  for (std::string partial : {"POS", "POST /x HTTP/1.1\r\nHost: a\r\n", "POST /x HTTP/1.1\r\nContent-Length: 9\r\n\r\nab"}) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.Port()));
    asio::write(s, asio::buffer(partial));
  }
  httpc::Client client;
  auto r = client.Do({.method = "POST", .url = server.URL() + "/x", .body = "still here"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body, "still here");
  EXPECT_EQ(server.Requests().size(), 1u);

  std::mutex mu;
  std::shared_ptr<StandIn::Websocket> conn;
  server.OnWebsocket("/ws", [&](std::shared_ptr<StandIn::Websocket> ws) {
    std::lock_guard lock(mu);
    conn = ws;
  });
  {
    asio::io_context io;
    websocket::stream<tcp::socket> client(io);
    client.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.Port()));
    client.handshake("127.0.0.1", "/ws");
  }  // dropped without a close frame
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return conn != nullptr;
  }));
  EXPECT_TRUE(conn->WaitClosed(10s));
  EXPECT_FALSE(conn->Receive(10ms).has_value());
}

TEST(StandIn, StopEndsOpenConnections) {
  auto server = std::make_unique<StandIn>();
  std::shared_ptr<StandIn::Websocket> conn;
  std::mutex mu;
  server->OnWebsocket("/ws", [&](std::shared_ptr<StandIn::Websocket> ws) {
    std::lock_guard lock(mu);
    conn = ws;
  });
  asio::io_context io;
  websocket::stream<tcp::socket> ws_client(io);
  ws_client.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->Port()));
  ws_client.handshake("127.0.0.1", "/ws");
  // An idle keep-alive connection and a half-sent request.
  tcp::socket idle(io), half(io);
  idle.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->Port()));
  half.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->Port()));
  asio::write(half, asio::buffer(std::string("POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nabc")));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return conn != nullptr;
  }));
  server->Stop();
  EXPECT_TRUE(conn->Closed());
  beast::flat_buffer buf;
  beast::error_code ec;
  ws_client.read(buf, ec);
  EXPECT_TRUE(ec);
  server.reset();
}

TEST(StandIn, SecureWebsocketAndScriptedRefusal) {
  StandIn server({.tls = true});
  ASSERT_EQ(server.WebsocketURL().substr(0, 6), "wss://");
  server.OnWebsocket("/ws", [](std::shared_ptr<StandIn::Websocket> ws) {
    ws->OnMessage([c = ws.get()](const StandIn::Websocket::Message& m) { c->Send(m.data); });
  });
  server.Script("GET", "/ws", {StandIn::Reply(401, "no")});

  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.load_verify_file(server.CAFile());
  tls.set_verify_mode(asio::ssl::verify_peer);
  auto dial = [&](websocket::stream<asio::ssl::stream<tcp::socket>>& ws, beast::error_code& ec) {
    beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.Port()));
    ws.next_layer().set_verify_callback(asio::ssl::host_name_verification("localhost"));
    ws.next_layer().handshake(asio::ssl::stream_base::client);
    ws.handshake("localhost", "/ws", ec);
  };

  beast::error_code ec;
  websocket::stream<asio::ssl::stream<tcp::socket>> refused(io, tls);
  dial(refused, ec);
  EXPECT_EQ(ec, websocket::error::upgrade_declined);

  websocket::stream<asio::ssl::stream<tcp::socket>> ws(io, tls);
  dial(ws, ec);
  ASSERT_FALSE(ec) << ec.message();
  ws.binary(true);
  ws.write(asio::buffer(std::string("over tls")));
  beast::flat_buffer buf;
  ws.read(buf);
  EXPECT_EQ(beast::buffers_to_string(buf.data()), "over tls");
  ws.close(websocket::close_code::normal);

  auto reqs = server.RequestsTo("GET", "/ws");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[0].websocket);
  EXPECT_TRUE(reqs[1].websocket);
}

TEST(StandIn, RoutesPreferTheMostSpecificEntry) {
  StandIn server;
  auto answer = [](std::string name) { return [name](const StandIn::Request&) { return StandIn::Reply(200, name); }; };
  server.Route("*", "/v1/*", answer("any v1"));
  server.Route("GET", "/v1/devices/*", answer("get device"));
  server.Route("*", "/v1/devices/*", answer("any device"));
  server.Route("GET", "/v1/devices/me", answer("me"));
  server.Script("POST", "/v1/devices/*", {StandIn::Reply(202, "scripted")});

  httpc::Client client;
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/v1/devices/me", 200, "me"},
      {"GET", "/v1/devices/d1", 200, "get device"},
      {"DELETE", "/v1/devices/d1", 200, "any device"},
      {"POST", "/v1/devices/d1", 202, "scripted"},
      {"POST", "/v1/devices/d1", 200, "any device"},  // the script is used up
      {"GET", "/v1/devices", 200, "any v1"},
      {"GET", "/v2", 404, "not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto r = client.Do({.method = c.method, .url = server.URL() + c.path});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
}

TEST(StandIn, DateHeaderFollowsTheSetting) {
  StandIn server;
  server.Route("GET", "/", [](const StandIn::Request&) { return StandIn::Reply(200, "ok"); });
  server.Script("GET", "/own", {StandIn::Reply(200, "").With("Date", "Mon, 01 Jan 2024 00:00:00 GMT")});
  httpc::Client client;
  auto date = [&](const char* path) {
    auto r = client.Do({.url = server.URL() + path});
    EXPECT_TRUE(r.has_value());
    return r ? r->Header("Date") : std::string("?");
  };
  EXPECT_EQ(date("/").size(), 29u);  // "Sun, 06 Nov 1994 08:49:37 GMT"
  server.SetDate("Tue, 15 Jul 2025 10:11:12 GMT");
  EXPECT_EQ(date("/"), "Tue, 15 Jul 2025 10:11:12 GMT");
  EXPECT_EQ(date("/own"), "Mon, 01 Jan 2024 00:00:00 GMT");
  server.SetDate("");
  EXPECT_EQ(date("/"), "");
}

}  // namespace
}  // namespace quenlor::testsupport

namespace quenlor::testsupport {
namespace {

// Limited bodies are counted and hashed whole but kept only in part, and the
// connection stays usable for the next request.
TEST(StandIn, LimitedBodiesAreCountedHashedAndCut) {
  StandIn server;
  server.LimitBodies("PUT", "/big/*", 4);
  server.Route("*", "*", [](const StandIn::Request&) { return StandIn::Reply(200, "ok"); });
  httpc::Client client;
  std::string body(3 * 1024 * 1024 + 7, 'x');
  auto r = client.Do({.method = "PUT", .url = server.URL() + "/big/a", .body = body});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(client.Do({.method = "PUT", .url = server.URL() + "/small", .body = "hello"}));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, "xxxx");
  EXPECT_EQ(reqs[0].bodySize, body.size());
  EXPECT_EQ(reqs[0].bodySha256, "2d4e7639119cfc09b3615864bd82ef299c4d26e3524a23a31fc37185216617f1");
  EXPECT_EQ(reqs[1].body, "hello");
  EXPECT_EQ(reqs[1].bodySize, 5u);
  EXPECT_EQ(reqs[1].bodySha256, "");
}

// A reader sees the whole body in order, in pieces, and its summary is
// handed to the route; the body itself is kept only up to the limit.
TEST(StandIn, ReadBodiesHandsEveryPieceToTheReader) {
  StandIn server;
  std::atomic<size_t> pieces{0};
  server.ReadBodies("POST", "/up", 3, [&](const StandIn::Request& head) -> StandIn::BodyReader {
    auto seen = std::make_shared<std::string>(head.path + ":");
    return [&pieces, seen](std::string_view piece, bool end) -> std::string {
      if (end) return *seen;
      pieces++;
      seen->append(piece);
      return "";
    };
  });
  server.Route("POST", "/up", [](const StandIn::Request& r) { return StandIn::Reply(200, r.bodyNote.substr(0, 8)); });
  std::string body;
  for (int i = 0; body.size() < 2 * 1024 * 1024; i++) body += std::to_string(i) + ",";
  httpc::Client client;
  auto r = client.Do({.method = "POST", .url = server.URL() + "/up", .body = body});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "/up:0,1,");
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].bodyNote == "/up:" + body);
  EXPECT_EQ(reqs[0].body, "0,1");
  EXPECT_EQ(reqs[0].bodySize, body.size());
  EXPECT_GT(pieces.load(), 1u);
}

}  // namespace
}  // namespace quenlor::testsupport
