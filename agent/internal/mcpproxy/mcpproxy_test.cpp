#include <utility>

#include "agent/internal/mcpproxy/mcpproxy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "pkg/httpc/httpc.h"
#include "testsupport/closed_port.h"
#include "testsupport/log_records.h"
#include "testsupport/scoped_env.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::mcpproxy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using testsupport::HeaderList;
using testsupport::StandIn;

/// Reads on the socket give up after 10 s, so that a proxy that holds an
/// answer back fails the test instead of hanging it.
void LimitReads(tcp::socket& s) {
  timeval tv{10, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

struct Answer {
  int status = -1;  ///< -1: no answer (the connection ended first)
  std::string body;
  std::map<std::string, std::string> headers;
};

/// One request over a fresh connection, written exactly as given (raw
/// target, chosen Host) and read with Beast.
Answer Send(uint16_t port, const std::string& method, const std::string& target, const HeaderList& headers,
            const std::string& body = "", std::optional<std::string> host = std::nullopt) {
  Answer a;
  try {
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    LimitReads(s);
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, host.value_or("127.0.0.1:" + std::to_string(port)));
    for (const auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    req.prepare_payload();
    http::write(s, req);
    beast::flat_buffer b;
    http::response<http::string_body> res;
    http::read(s, b, res);
    a.status = res.result_int();
    a.body = res.body();
    for (const auto& f : res) a.headers[std::string(f.name_string())] = std::string(f.value());
  } catch (const std::exception&) {
  }
  return a;
}

std::string Spec(const std::string& url, const std::string& extra = "") {
  return R"({"transport":"http","url":")" + url + R"(","auth":{"type":"bearer"})" + extra + "}";
}

class Proxy : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = dir_.Join("integrations-credentials.json");
    auto s = Server::Start(vault_, base::Logger(rec_));
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
    upstream_.Route("*", "/*", [](const StandIn::Request& r) {
      return StandIn::Reply(200, "upstream saw " + r.method, {{"X-Up", "1"}});
    });
  }
  void TearDown() override {
    for (const auto& e : rec_->Entries()) {
      for (const auto& [k, v] : e.attrs) {
        EXPECT_EQ(v.find(srv_->Token()), std::string::npos) << "the proxy's secret was logged";
        EXPECT_EQ(v.find("tok-1"), std::string::npos) << "a credential was logged";
      }
    }
  }

  /// Stores one provider with an MCP definition and a token.
  void Store(const std::string& provider, const std::string& spec, const std::string& token = "tok-1") {
    nlohmann::json doc;
    doc["providers"][provider]["fields"] = {{"__mcp", spec}, {"access_token", token}};
    ASSERT_TRUE(base::WriteFileAtomic(vault_, doc.dump()));
  }
  HeaderList Secret() const { return {{std::string(kTokenHeader), srv_->Token()}}; }
  uint16_t port() const { return srv_->Port(); }

  testsupport::TempDir dir_;
  std::shared_ptr<testsupport::LogRecords> rec_ = std::make_shared<testsupport::LogRecords>();
  StandIn upstream_;
  std::string vault_;
  std::unique_ptr<Server> srv_;
};

TEST(PathHelpers, SplitJoinAndNormalise) {
  const struct {
    std::string path, provider, rest;
  } splits[] = {
      {"/mcp/p", "p", ""}, {"/mcp/p/", "p", "/"}, {"/mcp/p/a/b", "p", "/a/b"},
      {"/mcp/", "", ""},   {"/other/p", "", ""},  {"/mcp", "", ""},
  };
  for (const auto& c : splits) {
    SCOPED_TRACE(c.path);
    auto got = splitProviderPath(c.path);
    EXPECT_EQ(got.provider, c.provider);
    EXPECT_EQ(got.rest, c.rest);
  }
  const struct {
    std::string a, b, want;
  } joins[] = {
      {"/mcp/", "", "/mcp/"}, {"/mcp", "", "/mcp"},         {"/mcp/", "/tools", "/mcp/tools"},
      {"/mcp", "/tools", "/mcp/tools"}, {"/mcp/", "tools", "/mcp/tools"}, {"/mcp", "tools", "/mcp/tools"},
      {"", "/x", "/x"},       {"", "", ""},
  };
  for (const auto& c : joins) {
    SCOPED_TRACE(c.a + " + " + c.b);
    EXPECT_EQ(singleJoiningSlash(c.a, c.b), c.want);
  }
  const struct {
    std::string rest;
    std::optional<std::string> want;
  } norms[] = {
      {"", ""},
      {"/", "/"},
      {"/tools/list", "/tools/list"},
      {"/a//b", "/a//b"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/a/b/..", "/a/"},
      {"/a/..", "/"},
      {"/.", "/"},
      {"/a/%2e%2E/b", "/b"},
      {"/a/.%2e/b", "/b"},
      {"/a%20b/%41", "/a%20b/%41"},
      {"/..", std::nullopt},
      {"/a/../../b", std::nullopt},
      {"/%2e%2e/x", std::nullopt},
      {"/%2E./x", std::nullopt},
      {"/..%2fx", std::nullopt},
      {"/a%2f..%2f..", std::nullopt},
      {"/..\\x", std::nullopt},
      {"/a\\..\\..\\x", std::nullopt},
      {"/a%5c..%5cx", std::nullopt},
      {"/bad%zz", std::nullopt},
      {"/bad%2", std::nullopt},
  };
  for (const auto& c : norms) {
    SCOPED_TRACE(c.rest);
    EXPECT_EQ(normalizeRest(c.rest), c.want);
  }
}

TEST_F(Proxy, JoinsPathsAndKeepsTheQuery) {
  const struct {
    std::string stored;  ///< path and query of the stored URL
    std::string target;  ///< what the assistant asks for
    std::string want;    ///< what reaches the server
  } cases[] = {
      {"/mcp/", "/mcp/p", "/mcp/"},
      {"/mcp", "/mcp/p", "/mcp"},
      {"/mcp/", "/mcp/p/tools", "/mcp/tools"},
      {"/mcp", "/mcp/p/tools", "/mcp/tools"},
      {"", "/mcp/p/x", "/x"},
      {"", "/mcp/p", "/"},
      {"/mcp/", "/mcp/p/", "/mcp/"},
      {"/v1/mcp", "/mcp/p/sse?session=a%20b&x=1", "/v1/mcp/sse?session=a%20b&x=1"},
      {"/v1/mcp?stored=1", "/mcp/p?q=2", "/v1/mcp?q=2"},
      {"/v1/mcp?stored=1", "/mcp/p/t", "/v1/mcp/t"},
      {"/base/", "/mcp/p/a/../b", "/base/b"},
      {"/base/", "/mcp/p/a/%2e%2e/b/./c", "/base/b/c"},
      {"/base/", "/mcp/p/a/..", "/base/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored + " <- " + c.target);
    Store("p", Spec(upstream_.URL() + c.stored));
    upstream_.ClearRequests();
    auto a = Send(port(), "GET", c.target, Secret());
    EXPECT_EQ(a.status, 200) << a.body;
    auto seen = upstream_.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, c.want);
  }
}

TEST_F(Proxy, RewritesHeadersAndPassesMethodAndBody) {
  Store("linear", Spec(upstream_.URL() + "/mcp", R"(,"staticHeaders":{"x-static-one":"s1"})"));
  upstream_.Route("*", "/mcp/*", [](const StandIn::Request&) {
    return StandIn::Reply(201, "created", {{"X-Up", "2"}, {"Content-Type", "application/json"}});
  });
  httpc::Client client;
  for (const std::string method : {"POST", "PUT", "DELETE", "PATCH"}) {
    SCOPED_TRACE(method);
    upstream_.ClearRequests();
    httpc::Request req;
    req.method = method;
    req.url = srv_->BaseURL() + "/mcp/linear/messages?sid=7";
    req.headers = {{"Authorization", "Bearer from-the-assistant"},
                   {"X-Static-One", "from-the-assistant"},
                   {"X-Kept", "k"},
                   {"Content-Type", "application/json"},
                   {std::string(kTokenHeader), srv_->Token()}};
    req.body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
    auto res = client.Do(req);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(res->body, "created");
    EXPECT_EQ(res->Header("X-Up"), "2");

    auto seen = upstream_.Requests();
    ASSERT_EQ(seen.size(), 1u);
    const auto& r = seen[0];
    EXPECT_EQ(r.method, method);
    EXPECT_EQ(r.target, "/mcp/messages?sid=7");
    EXPECT_EQ(r.body, req.body);
    EXPECT_EQ(r.Header("Host"), "127.0.0.1:" + std::to_string(upstream_.Port()));
    EXPECT_EQ(r.Header("X-Kept"), "k");
    EXPECT_EQ(r.Header(kTokenHeader), "") << "the proxy's secret goes no further";
    int auths = 0;
    for (const auto& [name, value] : r.headers) {
      if (base::ToLower(name) == "authorization") {
        auths++;
        EXPECT_EQ(value, "Bearer tok-1");
      }
      if (base::ToLower(name) == "x-static-one") {
        EXPECT_EQ(name, "X-Static-One") << "provider headers go out under their canonical name";
        EXPECT_EQ(value, "s1");
      }
    }
    EXPECT_EQ(auths, 1);
  }
}

/// A server that answers one request with three events, sending each only
/// when the test has released it (the first at once), so that the events
/// can reach the client one by one only if nothing on the way holds them.
class EventUpstream {
 public:
  explicit EventUpstream(bool chunked) : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, chunked] { Serve(chunked); });
  }
  ~EventUpstream() {
    {
      std::lock_guard l(mu_);
      released_ = 100;
    }
    cv_.notify_all();
    error_code ignored;
    acceptor_.close(ignored);
    thread_.join();
  }
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  void Release() {
    {
      std::lock_guard l(mu_);
      released_++;
    }
    cv_.notify_all();
  }

 private:
  using error_code = boost::system::error_code;
  void Serve(bool chunked) {
    error_code ec;
    tcp::socket s(io_);
    acceptor_.accept(s, ec);
    if (ec) return;
    LimitReads(s);
    asio::streambuf in;
    asio::read_until(s, in, "\r\n\r\n", ec);
    if (ec) return;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n";
    head += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Connection: close\r\n\r\n";
    asio::write(s, asio::buffer(head), ec);
    for (int i = 0; i < 3 && !ec; i++) {
      {
        std::unique_lock l(mu_);
        if (!cv_.wait_for(l, std::chrono::seconds(10), [&] { return released_ >= i; })) return;
      }
      std::string event = "event: message\ndata: " + std::to_string(i) + "\n\n";
      if (chunked) {
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", event.size());
        event = size + event + "\r\n";
      }
      asio::write(s, asio::buffer(event), ec);
    }
    if (chunked) asio::write(s, asio::buffer(std::string("0\r\n\r\n")), ec);
    s.shutdown(tcp::socket::shutdown_both, ec);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int released_ = 0;
};

TEST_F(Proxy, StreamsEventsAsTheyCome) {
  for (bool chunked : {true, false}) {
    SCOPED_TRACE(chunked ? "chunked upstream" : "upstream ends with the connection");
    EventUpstream events(chunked);
    Store("ev", R"({"transport":"sse","url":"http://127.0.0.1:)" + std::to_string(events.Port()) +
                    R"(/sse","auth":{"type":"bearer"}})");
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port()});
    LimitReads(s);
    const std::string req = "GET /mcp/ev HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) + "\r\n" +
                            std::string(kTokenHeader) + ": " + srv_->Token() + "\r\nAccept: text/event-stream\r\n\r\n";
    asio::write(s, asio::buffer(req));
    std::string got;
    const auto readUntil = [&](const std::string& want) {
      std::array<char, 4096> buf{};
      while (got.find(want) == std::string::npos) {
        boost::system::error_code ec;
        size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec) return false;
        got.append(buf.data(), n);
      }
      return true;
    };
    for (int i = 0; i < 3; i++) {
      ASSERT_TRUE(readUntil("data: " + std::to_string(i) + "\n\n")) << "event " << i << " held back; got: " << got;
      EXPECT_EQ(got.find("data: " + std::to_string(i + 1)), std::string::npos);
      events.Release();
    }
    ASSERT_TRUE(readUntil("0\r\n\r\n")) << "the stream is ended properly: " << got;
    EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos) << got;
    EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos) << got;
  }
}

TEST_F(Proxy, RefusesWithoutReachingTheServer) {
  Store("p", Spec(upstream_.URL() + "/mcp/"));
  const std::string ours = "127.0.0.1:" + std::to_string(port());
  const HeaderList wrong = {{std::string(kTokenHeader), std::string(srv_->Token().size(), '0')}};
  const HeaderList shorter = {{std::string(kTokenHeader), srv_->Token().substr(1)}};
  const HeaderList asBearer = {{"Authorization", "Bearer " + srv_->Token()}};
  const struct {
    std::string name, target;
    HeaderList headers;
    std::string host;
    int status;
    std::string body;
  } cases[] = {
      {"no secret", "/mcp/p/x", {}, ours, 401, "missing or wrong proxy token\n"},
      {"wrong secret", "/mcp/p/x", wrong, ours, 401, "missing or wrong proxy token\n"},
      {"cut secret", "/mcp/p/x", shorter, ours, 401, "missing or wrong proxy token\n"},
      {"secret in the wrong header", "/mcp/p/x", asBearer, ours, 401, "missing or wrong proxy token\n"},
      {"foreign host", "/mcp/p/x", Secret(), "evil.example:" + std::to_string(port()), 403, "forbidden host\n"},
      {"another port", "/mcp/p/x", Secret(), "127.0.0.1:1", 403, "forbidden host\n"},
      {"bare address", "/mcp/p/x", Secret(), "127.0.0.1", 403, "forbidden host\n"},
      {"localhost", "/mcp/nobody", Secret(), "localhost:" + std::to_string(port()), 404, "404 page not found\n"},
      {"ipv6 loopback", "/mcp/nobody", Secret(), "[::1]:" + std::to_string(port()), 404, "404 page not found\n"},
      {"unknown provider", "/mcp/nobody/x", Secret(), ours, 404, "404 page not found\n"},
      {"no provider", "/mcp/", Secret(), ours, 404, "404 page not found\n"},
      {"outside /mcp/", "/other/p", Secret(), ours, 404, "404 page not found\n"},
      {"climbing", "/mcp/p/../x", Secret(), ours, 400, "bad path\n"},
      {"climbing escaped", "/mcp/p/%2e%2e/x", Secret(), ours, 400, "bad path\n"},
      {"climbing twice", "/mcp/p/a/../../x", Secret(), ours, 400, "bad path\n"},
      {"escaped slash", "/mcp/p/..%2f..%2fx", Secret(), ours, 400, "bad path\n"},
      {"backslashes", "/mcp/p/a\\..\\..\\x", Secret(), ours, 400, "bad path\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Send(port(), "POST", c.target, c.headers, "{}", c.host);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
  }
  EXPECT_TRUE(upstream_.Requests().empty()) << upstream_.Requests().size() << " requests reached the server";
}

TEST_F(Proxy, UpstreamFailuresAre502) {
  testsupport::ClosedPort closed;
  StandIn untrusted(StandIn::Options{.tls = true});
  const struct {
    std::string name, url, body;
    bool warned;
  } cases[] = {
      {"url does not parse", "http://[::1", "bad upstream\n", false},
      {"not http", "ftp://127.0.0.1/x", "bad upstream\n", false},
      {"nothing listening", closed.URL() + "/mcp", "", true},
      {"certificate not trusted", untrusted.URL() + "/mcp", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store("p", Spec(c.url));
    const int before = rec_->Count(base::Level::Warn, "mcpproxy upstream error");
    auto a = Send(port(), "POST", "/mcp/p/x", Secret(), "{}");
    EXPECT_EQ(a.status, 502);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(rec_->Count(base::Level::Warn, "mcpproxy upstream error"), before + (c.warned ? 1 : 0));
    if (c.warned) {
      EXPECT_EQ(rec_->Attrs("mcpproxy upstream error").back()["provider"], "p");
    }
  }
  EXPECT_TRUE(untrusted.Requests().empty());
}

TEST_F(Proxy, RelaysOverTlsAndKeepsTheConnection) {
  StandIn secure(StandIn::Options{.tls = true});
  secure.Route("POST", "/mcp/echo", [](const StandIn::Request& r) { return StandIn::Reply(200, r.body); });
  secure.Route("POST", "/mcp/chunked", [](const StandIn::Request& r) {
    return StandIn::Reply(200, r.body + r.body, {{"Transfer-Encoding", "chunked"}});
  });
  {
    // The proxy trusts the system's roots, which OpenSSL reads from here.
    testsupport::ScopedEnv trust("SSL_CERT_FILE", secure.CAFile());
    auto s = Server::Start(vault_, base::Logger(rec_));
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
  }
  // An address (no server name sent) and a name (sent, and checked).
  const std::string port = std::to_string(secure.Port());
  nlohmann::json doc;
  for (const auto& [provider, host] : {std::pair{"byaddress", "127.0.0.1"}, std::pair{"byname", "localhost"}}) {
    doc["providers"][provider]["fields"] = {{"__mcp", Spec("https://" + std::string(host) + ":" + port + "/mcp")},
                                            {"access_token", "tok-1"}};
  }
  ASSERT_TRUE(base::WriteFileAtomic(vault_, doc.dump()));

  httpc::Client client;
  // Bodies of many TLS records both ways, a request and an answer at a time.
  std::string body;
  for (int i = 0; body.size() < (200u << 10); i++) body += "{\"piece\":" + std::to_string(i) + "}\n";
  for (const std::string provider : {"byaddress", "byname"}) {
    for (const std::string rest : {"/echo", "/chunked", "/echo"}) {
      SCOPED_TRACE(provider + rest);
      httpc::Request req{.method = "POST",
                         .url = srv_->BaseURL() + "/mcp/" + provider + rest,
                         .headers = {{std::string(kTokenHeader), srv_->Token()}},
                         .body = body};
      auto res = client.Do(req);
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->status, 200);
      EXPECT_TRUE(res->body == (rest == "/echo" ? body : body + body)) << res->body.size() << " bytes came";
      EXPECT_EQ(secure.Requests().back().Header("Authorization"), "Bearer tok-1");
    }
  }
  EXPECT_EQ(secure.Connections(), 2u) << "each provider's requests went on its one kept connection";
  EXPECT_FALSE(rec_->Has(base::Level::Warn, "mcpproxy upstream error"));
}

TEST_F(Proxy, KeepsServingOnOneConnectionAndCloses) {
  Store("p", Spec(upstream_.URL() + "/mcp"));
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port()});
  LimitReads(s);
  beast::flat_buffer b;
  for (int i = 0; i < 3; i++) {
    http::request<http::string_body> req{http::verb::get, "/mcp/p/" + std::to_string(i), 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port()));
    req.set(kTokenHeader.data(), srv_->Token());
    http::write(s, req);
    http::response<http::string_body> res;
    http::read(s, b, res);
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), "upstream saw GET");
  }
  EXPECT_EQ(upstream_.Requests().size(), 3u);

  auto other = Server::Start(vault_, base::Logger(rec_));
  ASSERT_TRUE(other);
  EXPECT_NE((*other)->Token(), srv_->Token()) << "every start makes a secret of its own";
  EXPECT_EQ(srv_->BaseURL(), "http://127.0.0.1:" + std::to_string(port()));

  ASSERT_TRUE(srv_->Close());
  ASSERT_TRUE(srv_->Close());
  EXPECT_EQ(Send(port(), "GET", "/mcp/p", Secret()).status, -1);
  EXPECT_FALSE(rec_->Has(base::Level::Warn, "mcpproxy cannot accept for now")) << "the close was taken for a failure";
}

TEST_F(Proxy, KeepsServerConnectionsAndUsesTheCredentialOfTheMoment) {
  upstream_.Route("*", "/mcp/chunked", [](const StandIn::Request&) {
    return StandIn::Reply(200, "in pieces", {{"Transfer-Encoding", "chunked"}});
  });
  httpc::Client client;
  const auto post = [&](const std::string& rest) {
    httpc::Request req{.method = "POST",
                       .url = srv_->BaseURL() + "/mcp/p" + rest,
                       .headers = {{std::string(kTokenHeader), srv_->Token()}},
                       .body = "{}"};
    return client.Do(req);
  };
  // Tokens of one length written back to back: the file's size and times
  // may all stay the same, only the file itself is new.
  for (int i = 0; i < 6; i++) {
    const std::string tok = "tok-" + std::string(1, static_cast<char>('a' + i));
    SCOPED_TRACE(tok);
    Store("p", Spec(upstream_.URL() + "/mcp"), tok);
    auto res = post(i % 2 ? "/chunked" : "");
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, i % 2 ? "in pieces" : "upstream saw POST");
    EXPECT_EQ(upstream_.Requests().back().Header("Authorization"), "Bearer " + tok);
  }
  EXPECT_EQ(upstream_.Connections(), 1u) << "every request went on the one kept connection";

  // An answer cut off in the middle leaves the connection unusable: the
  // next request takes a new one.
  upstream_.Script("POST", "/mcp/cut", {StandIn::Reply::CutOff("half")});
  auto cut = post("/cut");
  EXPECT_TRUE(!cut || cut->body != "half") << "a cut answer passed for a whole one";
  auto after = post("");
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(upstream_.Connections(), 2u);
}

TEST_F(Proxy, AKeptConnectionTheServerClosedIsReplacedUnseen) {
  const auto ok = [](const std::string& body) {
    return [body](const StandIn::Request&) { return StandIn::Reply(200, body); };
  };
  {
    SCOPED_TRACE("closed while idle");
    auto first = std::make_unique<StandIn>();
    first->Route("POST", "/mcp", ok("first"));
    const uint16_t upPort = first->Port();
    Store("p", Spec(first->URL() + "/mcp"));
    EXPECT_EQ(Send(port(), "POST", "/mcp/p", Secret(), "{}").body, "first");
    first->Stop();  // ends the connection the proxy keeps
    StandIn second(StandIn::Options{.port = upPort});
    second.Route("POST", "/mcp", ok("second"));
    auto a = Send(port(), "POST", "/mcp/p", Secret(), "{}");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "second");
    EXPECT_EQ(second.Requests().size(), 1u);
  }
  {
    SCOPED_TRACE("closed when the next request came");
    Store("p", Spec(upstream_.URL() + "/mcp"));
    upstream_.Script("POST", "/mcp", {StandIn::Reply(200, "first"), StandIn::Reply::Close()});
    EXPECT_EQ(Send(port(), "POST", "/mcp/p", Secret(), "{}").body, "first");
    auto a = Send(port(), "POST", "/mcp/p", Secret(), "{}");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "upstream saw POST");
    EXPECT_EQ(upstream_.RequestsTo("POST", "/mcp").size(), 3u) << "sent once more, on a new connection";
    EXPECT_EQ(upstream_.Connections(), 2u);
  }
  {
    SCOPED_TRACE("a new connection closed is not tried again");
    Store("q", Spec(upstream_.URL() + "/other"));
    upstream_.Script("POST", "/other", {StandIn::Reply::Close()});
    const int before = rec_->Count(base::Level::Warn, "mcpproxy upstream error");
    auto a = Send(port(), "POST", "/mcp/q", Secret(), "{}");
    EXPECT_EQ(a.status, 502);
    EXPECT_EQ(upstream_.RequestsTo("POST", "/other").size(), 1u);
    EXPECT_EQ(rec_->Count(base::Level::Warn, "mcpproxy upstream error"), before + 1);
  }
}

/// Reads until the proxy ends the connection or the time is up: "closed"
/// when it ended it without a word, "answered: ..." when it wrote first,
/// "still open" (and what came) when the time ran out. (Asio's own reads
/// wait on through SO_RCVTIMEO.)
std::string Outcome(tcp::socket& s, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string got;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{s.native_handle(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
      return "still open" + (got.empty() ? "" : ", answered: " + got);
    }
    ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    return got.empty() ? "closed" : "answered: " + got;
  }
}

TEST_F(Proxy, AStrangersRequestIsRefusedBeforeItsBodyIsRead) {
  const std::string ours = "127.0.0.1:" + std::to_string(port());
  const struct {
    std::string name, host, secret, status;
  } cases[] = {
      {"no secret", ours, "", "HTTP/1.1 401 Unauthorized"},
      {"wrong secret", ours, std::string(64, '0'), "HTTP/1.1 401 Unauthorized"},
      {"foreign host", "evil.example:" + std::to_string(port()), srv_->Token(), "HTTP/1.1 403 Forbidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port()});
    LimitReads(s);
    // A 60 MiB body is announced and only its first kilobyte sent.
    std::string req = "POST /mcp/p/x HTTP/1.1\r\nHost: " + c.host + "\r\nContent-Length: 62914560\r\n";
    if (!c.secret.empty()) req += std::string(kTokenHeader) + ": " + c.secret + "\r\n";
    req += "\r\n" + std::string(1024, '{');
    asio::write(s, asio::buffer(req));
    const std::string got = Outcome(s);
    EXPECT_TRUE(got.starts_with("answered: " + c.status)) << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
  }
  EXPECT_TRUE(upstream_.Requests().empty());
}

TEST(ProxyLimits, ARequestMustArriveInTime) {
  testsupport::TempDir dir;
  Options opts;
  opts.request_limit = std::chrono::milliseconds(200);
  auto srv = Server::Start(dir.Join("vault.json"), {}, opts);
  ASSERT_TRUE(srv) << srv.error().message();
  const std::string head = "POST /mcp/p/x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string((*srv)->Port()) + "\r\n";
  const struct {
    std::string name, sent;
  } cases[] = {
      {"nothing at all", ""},
      {"half a header", head},
      {"a body that does not come", head + std::string(kTokenHeader) + ": " + (*srv)->Token() +
                                        "\r\nContent-Length: 10\r\n\r\n{\"a\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), (*srv)->Port()});
    LimitReads(s);
    if (!c.sent.empty()) asio::write(s, asio::buffer(c.sent));
    EXPECT_EQ(Outcome(s), "closed");
  }
}

TEST(ProxyLimits, AtTheCapTheConnectionIdleLongestMakesRoom) {
  testsupport::TempDir dir;
  Options opts;
  opts.max_connections = 2;
  auto srv = Server::Start(dir.Join("vault.json"), {}, opts);
  ASSERT_TRUE(srv) << srv.error().message();
  const uint16_t port = (*srv)->Port();
  asio::io_context io;
  auto dial = [&] {
    auto s = std::make_unique<tcp::socket>(io);
    s->connect({asio::ip::make_address("127.0.0.1"), port});
    LimitReads(*s);
    return s;
  };
  // One answer on a connection that stays open for more.
  auto ask = [&](tcp::socket& s) {
    http::request<http::string_body> req{http::verb::get, "/mcp/nobody", 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    req.set(kTokenHeader.data(), (*srv)->Token());
    beast::flat_buffer b;
    http::response<http::string_body> res;
    boost::system::error_code ec;
    http::write(s, req, ec);
    if (!ec) http::read(s, b, res, ec);
    return ec ? -1 : res.result_int();
  };
  // Two that say nothing fill the proxy. Each newer connection takes the
  // place of the one idle longest and is answered; one that was answered
  // and waits for its next request counts as idle from its answer on.
  auto first = dial();
  auto second = dial();
  auto third = dial();
  EXPECT_EQ(Outcome(*first), "closed");
  EXPECT_EQ(ask(*third), 404);
  auto fourth = dial();
  EXPECT_EQ(Outcome(*second), "closed");
  EXPECT_EQ(ask(*fourth), 404);
  EXPECT_EQ(ask(*third), 404) << "a connection answered more recently than others waited was cut";
}

TEST(ProxyLimits, ConnectionsBeingAnsweredAreNeverCut) {
  testsupport::TempDir dir;
  const std::string vault = dir.Join("vault.json");
  Options opts;
  opts.max_connections = 1;
  auto srv = Server::Start(vault, {}, opts);
  ASSERT_TRUE(srv) << srv.error().message();
  const uint16_t port = (*srv)->Port();
  EventUpstream events(true);
  nlohmann::json doc;
  doc["providers"]["ev"]["fields"] = {
      {"__mcp", R"({"transport":"sse","url":"http://127.0.0.1:)" + std::to_string(events.Port()) +
                    R"(/sse","auth":{"type":"bearer"}})"},
      {"access_token", "tok-1"}};
  ASSERT_TRUE(base::WriteFileAtomic(vault, doc.dump()));
  const std::string secret = std::string(kTokenHeader) + ": " + (*srv)->Token() + "\r\n";
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";

  asio::io_context io;
  tcp::socket streaming(io);
  streaming.connect({asio::ip::make_address("127.0.0.1"), port});
  LimitReads(streaming);
  asio::write(streaming, asio::buffer("GET /mcp/ev HTTP/1.1\r\n" + host + secret + "Connection: close\r\n\r\n"));
  std::string got;
  std::array<char, 4096> buf{};
  while (got.find("data: 0\n\n") == std::string::npos) {
    boost::system::error_code ec;
    size_t n = streaming.read_some(asio::buffer(buf), ec);
    ASSERT_FALSE(ec) << got;
    got.append(buf.data(), n);
  }
  // The one connection the proxy serves is answering: a newer one waits
  // for it rather than cutting it.
  tcp::socket waiting(io);
  waiting.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(waiting, asio::buffer("GET /mcp/nobody HTTP/1.1\r\n" + host + secret + "Connection: close\r\n\r\n"));
  EXPECT_EQ(Outcome(waiting, std::chrono::milliseconds(300)), "still open") << "answered while the cap was taken";
  events.Release();
  events.Release();
  const std::string rest = Outcome(streaming);
  EXPECT_NE(rest.find("data: 2\n\n"), std::string::npos) << "the answer was cut: " << rest;
  EXPECT_TRUE(Outcome(waiting).starts_with("answered: HTTP/1.1 404 Not Found"));
}

/// Takes every descriptor the process may still open, under a lowered
/// limit, until destroyed.
class DescriptorsTaken {
 public:
  DescriptorsTaken() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::stoi(e.path().filename().string()));
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(highest) + 8;
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        all_ = errno == EMFILE;
        break;
      }
      fds_.push_back(fd);
    }
  }
  ~DescriptorsTaken() {
    for (int fd : fds_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool all() const { return all_; }

 private:
  rlimit saved_{};
  std::vector<int> fds_;
  bool all_ = false;
};

TEST_F(Proxy, AcceptingGoesOnAfterTheProcessRanOutOfDescriptors) {
  asio::io_context io;
  tcp::socket s(io);
  s.open(tcp::v4());  // the client's own descriptor, taken while there are some
  {
    DescriptorsTaken taken;
    ASSERT_TRUE(taken.all());
    s.connect({asio::ip::make_address("127.0.0.1"), port()});
    ASSERT_TRUE(testsupport::WaitUntil([&] { return rec_->Has(base::Level::Warn, "mcpproxy cannot accept for now"); }));
  }
  LimitReads(s);
  const std::string req = "GET /mcp/nobody HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) + "\r\n" +
                          std::string(kTokenHeader) + ": " + srv_->Token() + "\r\nConnection: close\r\n\r\n";
  asio::write(s, asio::buffer(req));
  EXPECT_TRUE(Outcome(s).starts_with("answered: HTTP/1.1 404 Not Found"));
  EXPECT_EQ(Send(port(), "GET", "/mcp/nobody", Secret()).status, 404);
}

}  // namespace
}  // namespace quenlor::mcpproxy
