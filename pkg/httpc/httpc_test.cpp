#include "pkg/httpc/httpc.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "pkg/base/digest.h"
#include "pkg/base/hex.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"
#include "testsupport/tinyproxy.h"

namespace quenlor::httpc {
namespace {

using namespace std::chrono_literals;
using testsupport::StandIn;
using testsupport::WaitUntil;
using Reply = StandIn::Reply;

TEST(Client, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  StandIn server;
  server.Route("POST", "/v1/items/*", [](const StandIn::Request& r) {
    return Reply(201, "got " + r.body + " for " + r.path + "?" + r.query, {{"X-Item", "7"}, {"Set-Cookie", "a=b"}});
  });
  server.Route("GET", "/v1/items", [](const StandIn::Request&) { return Reply::JSON(200, "[]"); });
  server.Route("PUT", "/v1/items/*", [](const StandIn::Request& r) { return Reply(200, r.method + ":" + r.body); });

  Client client;
  auto post = client.Do({.method = "POST",
                         .url = server.URL() + "/v1/items/abc?x=1",
                         .headers = {{"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}, {"X-Empty", ""}},
                         .body = R"({"a":1})"});
  ASSERT_TRUE(post.has_value()) << post.error().message();
  EXPECT_EQ(post->status, 201);
  EXPECT_EQ(post->body, R"(got {"a":1} for /v1/items/abc?x=1)");
  EXPECT_EQ(post->Header("x-item"), "7");
  EXPECT_EQ(post->Header("SET-COOKIE"), "a=b");
  EXPECT_FALSE(post->Header("Date").empty());
  EXPECT_EQ(post->Header("X-Missing"), "");

  auto get = client.Do({.url = server.URL() + "/v1/items"});
  ASSERT_TRUE(get.has_value()) << get.error().message();
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "[]");
  EXPECT_EQ(get->Header("Content-Type"), "application/json");

  auto put = client.Do({.method = "PUT", .url = server.URL() + "/v1/items/abc"});
  ASSERT_TRUE(put.has_value()) << put.error().message();
  EXPECT_EQ(put->body, "PUT:");

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/items/abc?x=1");
  EXPECT_EQ(reqs[0].Header("authorization"), "Bearer tok");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Expect"), "");
  EXPECT_EQ(reqs[0].Header("Content-Length"), "7");
  bool has_empty = false;
  for (const auto& [k, v] : reqs[0].headers) has_empty |= (k == "X-Empty" && v.empty());
  EXPECT_TRUE(has_empty);
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_EQ(reqs[2].Header("Content-Length"), "0");
  // No form content type is made up for a body.
  EXPECT_EQ(reqs[2].Header("Content-Type"), "");
}

TEST(Client, AnyStatusIsAResponse) {
  StandIn server;
  server.Script("GET", "/x", {Reply(503, "down"), Reply(404, "nope"), Reply(500, "")});
  Client client;
  for (int want : {503, 404, 500}) {
    auto r = client.Do({.url = server.URL() + "/x"});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, want);
  }
  // An empty script falls back to 404 (no handler).
  auto r = client.Do({.url = server.URL() + "/x"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 404);
}

TEST(Client, BrokenAnswersAreErrors) {
  StandIn server;
  server.Script("GET", "/cut", {Reply::CutOff("{\"partial\":", 20)});
  server.Script("GET", "/close", {Reply::Close()});
  Client client;
  struct Case {
    const char* path;
    const char* want;
    bool cut;
  } cases[] = {
      {"/cut", "response cut off", true},
      {"/close", "empty reply from server", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = client.Do({.url = server.URL() + c.path});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(kTransport));
    EXPECT_EQ(r.error().Is(kCutOff), c.cut);
    EXPECT_NE(r.error().message().find(std::string("GET ") + server.URL() + c.path + ": "), std::string::npos)
        << r.error().message();
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
  }
}

TEST(Client, RefusesBodiesOverTheCap) {
  StandIn server;
  const std::string big(5000, 'x');
  server.Route("GET", "/sized", [&](const StandIn::Request&) { return Reply(200, big); });
  server.Route("GET", "/chunked", [&](const StandIn::Request&) { return Reply(200, big, {{"Transfer-Encoding", "chunked"}}); });
  Client client;
  for (const char* path : {"/sized", "/chunked"}) {
    SCOPED_TRACE(path);
    auto r = client.Do({.url = server.URL() + path, .maxResponseBytes = 4999});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(kTooLarge));
    EXPECT_EQ(r.error().message(), "GET " + server.URL() + path + ": response body larger than 4999 bytes");

    auto exact = client.Do({.url = server.URL() + path, .maxResponseBytes = 5000});
    ASSERT_TRUE(exact.has_value()) << exact.error().message();
    EXPECT_EQ(exact->body, big);
  }
}

TEST(Client, KeepsTheStartOfABodyWhenAsked) {
  StandIn server;
  const std::string big(5000, 'x');
  server.Route("GET", "/sized", [&](const StandIn::Request&) { return Reply(503, big); });
  server.Route("GET", "/chunked", [&](const StandIn::Request&) { return Reply(200, big, {{"Transfer-Encoding", "chunked"}}); });
  server.Route("GET", "/small", [&](const StandIn::Request&) { return Reply(200, "abc"); });
  server.Script("GET", "/cut", {Reply::CutOff("{\"partial\":", 20)});
  server.Script("GET", "/close", {Reply::Close()});
  Client client;
  struct Case {
    const char* path;
    int status;
    std::string body;
    bool cut;
  } cases[] = {
      {"/sized", 503, big.substr(0, 1000), true},
      {"/chunked", 200, big.substr(0, 1000), true},
      {"/small", 200, "abc", false},
      {"/cut", 200, "{\"partial\":", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = client.Do({.url = server.URL() + c.path, .maxResponseBytes = 1000, .keepPartialBody = true});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->bodyCut, c.cut);
  }
  // Without any answer there is nothing to keep.
  auto closed = client.Do({.url = server.URL() + "/close", .keepPartialBody = true});
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().Is(kTransport));
}

TEST(Client, TimesOut) {
  StandIn server;
  server.Script("GET", "/slow", {Reply(200, "late").After(60s)});
  Client client;
  auto r = client.Do({.url = server.URL() + "/slow?token=secret", .timeout = 200ms});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kTimeout));
  EXPECT_EQ(r.error().message(), "GET " + server.URL() + "/slow: timed out after 200ms");

  // The client's own cap wins over a longer request timeout.
  server.Script("GET", "/slow", {Reply(200, "late").After(60s)});
  Client capped({.timeout = 100ms});
  auto c = capped.Do({.url = server.URL() + "/slow", .timeout = 60s});
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().Is(kTimeout));
}

TEST(Client, StopCancelsTheCall) {
  StandIn server;
  server.Script("POST", "/wait", {Reply(200, "late").After(60s)});
  Client client;
  base::Stop stop;
  std::thread raiser([&] {
    WaitUntil([&] { return server.Requests().size() == 1; });
    stop.Raise();
  });
  auto r = client.Do({.method = "POST", .url = server.URL() + "/wait", .body = "x", .timeout = 0ms, .stop = &stop});
  raiser.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kCanceled));
  EXPECT_EQ(r.error().message(), "POST " + server.URL() + "/wait: canceled");

  // Raised before the call: nothing is sent.
  auto again = client.Do({.url = server.URL() + "/other", .stop = &stop});
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(kCanceled));
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(Client, ConnectFailureNamesTheCall) {
  std::string url;
  {
    StandIn gone;
    url = gone.URL();
  }
  Client client;
  auto r = client.Do({.method = "POST", .url = url + "/v1/x"});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kTransport));
  EXPECT_EQ(r.error().message(), "POST " + url + "/v1/x: couldn't connect to server");
}

TEST(Client, HTTPSTrustsOnlyWhatItIsTold) {
  StandIn server({.tls = true});
  ASSERT_EQ(server.URL().substr(0, 8), "https://");
  server.Route("GET", "/hello", [](const StandIn::Request&) { return Reply(200, "secure"); });

  Client trusting({.caFile = server.CAFile()});
  auto ok = trusting.Do({.url = server.URL() + "/hello"});
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->body, "secure");
  // By name too: the certificate is for localhost as well.
  auto by_name = trusting.Do({.url = "https://localhost:" + std::to_string(server.Port()) + "/hello"});
  ASSERT_TRUE(by_name.has_value()) << by_name.error().message();

  Client plain;
  auto refused = plain.Do({.url = server.URL() + "/hello"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(kTransport));
  EXPECT_NE(refused.error().message().find("certificate"), std::string::npos) << refused.error().message();
  EXPECT_EQ(server.RequestsTo("GET", "/hello").size(), 2u);

  // A cut-off body over TLS is an error as well.
  server.Script("GET", "/cut", {Reply::CutOff("abc")});
  auto cut = trusting.Do({.url = server.URL() + "/cut"});
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().Is(kTransport));
}

TEST(Client, TrustsTheFileOfSSLCertFileWithoutACAFile) {
  StandIn server({.tls = true});
  server.Route("GET", "/hello", [](const StandIn::Request&) { return Reply(200, "secure"); });
  testsupport::TempDir dir;
  const std::string notPEM = dir.Write("not.pem", "not a certificate\n");
  struct Case {
    const char* name;
    std::string file;  ///< "" leaves the variable unset
    bool trusted;
  } cases[] = {
      {"the stand-in's CA", server.CAFile(), true},
      {"unset", "", false},
      {"a missing file", dir.Join("missing.pem"), false},
      {"no certificate in it", notPEM, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file.empty())
      ::unsetenv("SSL_CERT_FILE");
    else
      ::setenv("SSL_CERT_FILE", c.file.c_str(), 1);
    Client client;
    auto r = client.Do({.url = server.URL() + "/hello"});
    ::unsetenv("SSL_CERT_FILE");
    if (c.trusted) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->body, "secure");
      // Read once: the client keeps trusting it after the variable is gone.
      auto again = client.Do({.url = server.URL() + "/hello"});
      EXPECT_TRUE(again.has_value()) << again.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().message().find("certificate"), std::string::npos) << r.error().message();
    }
  }
}

TEST(Client, BadCAFileFailsEveryCall) {
  testsupport::TempDir dir;
  for (std::string path : {dir.Join("missing.pem"), dir.Write("empty.pem", "not a certificate\n")}) {
    SCOPED_TRACE(path);
    Client client({.caFile = path});
    auto r = client.Do({.url = "https://127.0.0.1:1/"});
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find(path), std::string::npos) << r.error().message();
  }
}

TEST(Client, FollowsRedirectsButKeepsCredentialsOnTheHost) {
  StandIn server;
  const std::string other = "http://localhost:" + std::to_string(server.Port());
  server.Route("GET", "/here", [](const StandIn::Request&) { return Reply(302, "", {{"Location", "/there"}}); });
  server.Route("GET", "/away", [&](const StandIn::Request&) { return Reply(302, "", {{"Location", other + "/there"}}); });
  server.Route("GET", "/there", [](const StandIn::Request&) { return Reply(200, "arrived", {{"X-Final", "1"}}); });

  Client client;
  for (const char* from : {"/here", "/away"}) {
    SCOPED_TRACE(from);
    server.ClearRequests();
    auto r = client.Do({.url = server.URL() + from, .headers = {{"Authorization", "Bearer tok"}}});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "arrived");
    EXPECT_EQ(r->Header("X-Final"), "1");
    EXPECT_EQ(r->Header("Location"), "");  // only the final answer's headers
    auto reqs = server.RequestsTo("GET", "/there");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Header("Authorization"), std::string(from) == "/here" ? "Bearer tok" : "");
  }

  Client staying({.followRedirects = false});
  auto r = staying.Do({.url = server.URL() + "/here"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->Header("Location"), "/there");
}

TEST(Client, KeepsCookiesInItsOwnJarWhenAsked) {
  StandIn server;
  server.Route("GET", "/login", [](const StandIn::Request&) {
    return Reply(302, "", {{"Location", "/home"}, {"Set-Cookie", "sid=s1; Path=/; HttpOnly"},
                           {"Set-Cookie", "deep=d1; Path=/inner"}});
  });
  server.Route("GET", "/*", [](const StandIn::Request& req) { return Reply(200, req.Header("Cookie")); });
  server.Route("GET", "/logout", [](const StandIn::Request&) {
    return Reply(200, "", {{"Set-Cookie", "sid=gone; Path=/; Max-Age=0"}});
  });

  Client jar({.cookies = true});
  auto first = jar.Do({.url = server.URL() + "/login"});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->body, "sid=s1");  // the followed redirect carries the new cookie
  struct Case {
    std::string path, want;
  } cases[] = {{"/home", "sid=s1"}, {"/inner/x", "deep=d1; sid=s1"}, {"/other", "sid=s1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string got;
    // Calls from another thread use the same jar.
    std::thread([&] {
      auto r = jar.Do({.url = server.URL() + c.path});
      if (r) got = r->body;
    }).join();
    EXPECT_EQ(got, c.want);
  }
  ASSERT_TRUE(jar.Do({.url = server.URL() + "/logout"}).has_value());
  auto after = jar.Do({.url = server.URL() + "/home"});
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->body, "");  // an expired cookie is dropped

  // Neither a plain client nor another client with a jar of its own sends them.
  Client plain, other({.cookies = true});
  ASSERT_TRUE(plain.Do({.url = server.URL() + "/login"}).has_value());
  for (Client* c : {&plain, &other}) {
    auto r = c->Do({.url = server.URL() + "/home"});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "");
  }
}

TEST(Client, GivesTheAddressOfARedirectItDoesNotFollow) {
  StandIn server;
  server.Route("GET", "/a/b/*", [](const StandIn::Request& req) {
    return Reply(307, "", {{"Location", req.query.empty() ? "/a/b/c" : req.query.substr(3)}});
  });
  server.Route("GET", "/done", [](const StandIn::Request&) { return Reply(200, "ok"); });
  const std::string local = "http://localhost:" + std::to_string(server.Port());
  struct Case {
    std::string location, want;
  } cases[] = {
      {"/there", server.URL() + "/there"},
      {"there", server.URL() + "/a/b/there"},
      {"../up?x=1", server.URL() + "/a/up?x=1"},
      {"?page=2", server.URL() + "/a/b/from?page=2"},
      {"//localhost:" + std::to_string(server.Port()) + "/y", local + "/y"},
      {"https://elsewhere.test/x", "https://elsewhere.test/x"},
  };
  Client staying({.followRedirects = false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    auto r = staying.Do({.url = server.URL() + "/a/b/from?to=" + c.location});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 307);
    EXPECT_EQ(r->redirectURL, c.want);
  }
  auto plain = staying.Do({.url = server.URL() + "/done"});
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(plain->redirectURL, "");
}

TEST(Client, APinnedNameConnectsToItsAddressWithoutALookup) {
  StandIn server;
  server.Route("GET", "/here", [](const StandIn::Request& req) { return Reply(200, req.Header("Host")); });
  const std::string port = std::to_string(server.Port());
  Client client;
  // The name has no address anywhere; only the pin gets the call through,
  // with the name still in the Host header.
  auto r = client.Do({.url = "http://pinned.invalid:" + port + "/here",
                      .pinned = {"pinned.invalid:" + port + ":127.0.0.1"}});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "pinned.invalid:" + port);
  auto unpinned = Client().Do({.url = "http://pinned.invalid:" + port + "/here"});
  EXPECT_FALSE(unpinned.has_value());
}

TEST(Client, RefusesBadRequestsBeforeSending) {
  StandIn server;
  Client client;
  struct Case {
    Request req;
    const char* want;
  } cases[] = {
      {{.url = server.URL() + "/a", .headers = {{"X-Evil", "a\r\nX-Injected: 1"}}}, "the value of header \"X-Evil\" holds a line break"},
      {{.url = server.URL() + "/a", .headers = {{"Bad Name", "v"}}}, "header name \"Bad Name\" is not valid"},
      {{.method = "GE T", .url = server.URL() + "/a"}, "the method is not a valid HTTP token"},
      {{.url = ""}, "no address given"},
      {{.url = "file:///etc/passwd"}, "protocol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = client.Do(c.req);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
    // The header's value never shows in the error.
    EXPECT_EQ(r.error().message().find("Injected"), std::string::npos);
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST(Client, ManyThreadsShareOneClient) {
  StandIn server;
  std::atomic<int> served{0};
  server.Route("*", "/n/*", [&](const StandIn::Request& r) {
    served++;
    return Reply(200, r.path.substr(3));
  });
  Client client;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; i++) {
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        auto r = client.Do({.url = server.URL() + "/n/" + id});
        if (r && r->status == 200 && r->body == id) good++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 200);
  EXPECT_EQ(served.load(), 200);
}

TEST(Client, ReusesConnections) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    StandIn server({.tls = tls});
    server.Route("GET", "/", [](const StandIn::Request&) { return Reply(200, "ok"); });
    Client client({.caFile = server.CAFile()});
    for (int i = 0; i < 5; i++) {
      auto r = client.Do({.url = server.URL() + "/"});
      ASSERT_TRUE(r.has_value()) << r.error().message();
    }
    EXPECT_EQ(server.Connections(), 1u);
  }
}

TEST(Client, HeadGivesHeadersWithoutBody) {
  StandIn server;
  server.Route("HEAD", "/f", [](const StandIn::Request&) { return Reply(200, "12345"); });
  Client client;
  auto r = client.Do({.method = "HEAD", .url = server.URL() + "/f"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->Header("Content-Length"), "5");
}

// A file body is sent as it is read: exactly the bytes asked for, with
// Content-Length and without chunking, also when a redirect sends it again.
TEST(Client, StreamsAFileAsTheBody) {
  StandIn server;
  server.LimitBodies("*", "/up/*", 16);
  server.Route("*", "/up/*", [](const StandIn::Request& r) {
    return Reply(200, std::to_string(r.bodySize) + " " + r.bodySha256 + " " + r.Header("Content-Length") + " " +
                          r.Header("Transfer-Encoding"));
  });
  server.Route("*", "/moved", [&](const StandIn::Request&) {
    return Reply(307, "", {{"Location", server.URL() + "/up/again"}});
  });
  testsupport::TempDir dir;
  std::string content;
  for (int i = 0; content.size() < 3 * 1024 * 1024 + 11; i++) content += std::to_string(i) + ",";
  std::string path = dir.Write("body.bin", content);

  struct Case {
    std::string method, route;
    uint64_t size;
  } cases[] = {{"PUT", "/up/a", content.size()}, {"POST", "/up/b", content.size()}, {"POST", "/up/c", 1000},
               {"PUT", "/moved", content.size()}, {"PUT", "/up/d", 0}};
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.route + " " + std::to_string(c.size));
    auto r = client.Do({.method = c.method, .url = server.URL() + c.route, .bodyFile = path, .bodyFileSize = c.size});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    std::string sent = content.substr(0, c.size);
    EXPECT_EQ(r->body, std::to_string(c.size) + " " + base::HexEncode(base::Sha256(sent)) + " " + std::to_string(c.size) + " ");
    EXPECT_EQ(server.Requests().back().method, c.method);
  }
}

// A head and a tail around a file body (a multipart form around an upload)
// go out in order with the file's bytes between them, counted in
// Content-Length, also when a redirect rewinds the body into its head.
TEST(Client, StreamsAFileBetweenAHeadAndATail) {
  StandIn server;
  server.LimitBodies("*", "/up/*", 1 << 20);
  server.Route("*", "/up/*", [](const StandIn::Request& r) {
    return Reply(200, std::to_string(r.bodySize) + " " + r.bodySha256 + " " + r.Header("Content-Length"));
  });
  server.Route("*", "/moved", [&](const StandIn::Request&) {
    return Reply(307, "", {{"Location", server.URL() + "/up/again"}});
  });
  testsupport::TempDir dir;
  std::string content;
  for (int i = 0; content.size() < 2 * 1024 * 1024 + 5; i++) content += std::to_string(i) + ";";
  const std::string path = dir.Write("file.bin", content);
  const std::string head = "--b\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n";
  const std::string tail = "\r\n--b--\r\n";

  struct Case {
    std::string name, route, head, tail;
    uint64_t size;
  } cases[] = {
      {"both", "/up/a", head, tail, content.size()},
      {"head only", "/up/b", head, "", content.size()},
      {"tail only", "/up/c", "", tail, 1000},
      {"empty file", "/up/d", head, tail, 0},
      {"rewound by a redirect", "/moved", head, tail, content.size()},
  };
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client.Do({.method = "POST",
                        .url = server.URL() + c.route,
                        .bodyFile = path,
                        .bodyFileSize = c.size,
                        .bodyHead = c.head,
                        .bodyTail = c.tail});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    const std::string sent = c.head + content.substr(0, c.size) + c.tail;
    const std::string n = std::to_string(sent.size());
    EXPECT_EQ(r->body, n + " " + base::HexEncode(base::Sha256(sent)) + " " + n);
    EXPECT_EQ(server.Requests().back().body.substr(0, c.head.size()), c.head);
  }

  // The file still has to hold its bytes: the tail is not sent in their place.
  auto short_file = client.Do({.method = "POST",
                               .url = server.URL() + "/up/e",
                               .bodyFile = path,
                               .bodyFileSize = content.size() + 1,
                               .bodyHead = head,
                               .bodyTail = tail});
  ASSERT_FALSE(short_file.has_value());
  EXPECT_NE(short_file.error().message().find("ended after " + std::to_string(content.size()) + " of"),
            std::string::npos)
      << short_file.error().message();
}

// A form goes out as text fields, then the file as its last part with the
// header lines given (libcurl puts a Content-Type line first), framed by
// the boundary libcurl names in Content-Type;
// a redirect rewinds it, and a file that is a link is refused.
TEST(Client, SendsAFormWithTheFileAsItsLastPart) {
  StandIn server;
  server.Route("*", "/form", [](const StandIn::Request& r) {
    return Reply(200, r.Header("Content-Type") + "\n" + r.Header("Content-Length") + "\n" + r.body);
  });
  server.Route("*", "/moved", [&](const StandIn::Request&) {
    return Reply(307, "", {{"Location", server.URL() + "/form"}});
  });
  testsupport::TempDir dir;
  std::string content;
  for (int i = 0; content.size() < 100000; i++) content += std::to_string(i) + ";";
  const std::string path = dir.Write("file.bin", content);
  ASSERT_EQ(::symlink(path.c_str(), dir.Join("link.bin").c_str()), 0);
  const Request form{.method = "POST",
                     .bodyFile = path,
                     .bodyFileSize = content.size(),
                     .bodyFileNoFollow = true,
                     .formFields = {{"to", "u1"}, {"caption", "two\r\nlines"}},
                     .formFileHeaders = {"Content-Disposition: form-data; name=\"file\"; filename=\"a\\\"b\"",
                                         "Content-Type: text/plain"}};
  Client client;
  for (const char* route : {"/form", "/moved"}) {
    SCOPED_TRACE(route);
    Request req = form;
    req.url = server.URL() + route;
    auto r = client.Do(req);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    const size_t nl = r->body.find('\n'), nl2 = r->body.find('\n', nl + 1);
    ASSERT_NE(nl2, std::string::npos);
    const std::string type = r->body.substr(0, nl);
    const std::string prefix = "multipart/form-data; boundary=";
    ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
    const std::string dash = "--" + type.substr(prefix.size());
    const std::string body = r->body.substr(nl2 + 1);
    EXPECT_EQ(body, dash + "\r\nContent-Disposition: form-data; name=\"to\"\r\n\r\nu1\r\n" + dash +
                        "\r\nContent-Disposition: form-data; name=\"caption\"\r\n\r\ntwo\r\nlines\r\n" + dash +
                        "\r\nContent-Type: text/plain\r\n"
                        "Content-Disposition: form-data; name=\"file\"; filename=\"a\\\"b\"\r\n\r\n" +
                        content + "\r\n" + dash + "--\r\n");
    EXPECT_EQ(r->body.substr(nl + 1, nl2 - nl - 1), std::to_string(body.size()));
  }
  Request link = form;
  link.url = server.URL() + "/form";
  link.bodyFile = dir.Join("link.bin");
  auto refused = client.Do(link);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(kTransport)) << refused.error().message();
}

// With sinkOnlySuccess a download target gets only a 2xx answer's body; an
// error answer's text stays readable in the Response, also after a redirect.
TEST(Client, SinkOnlySuccessKeepsErrorBodiesOutOfTheSink) {
  StandIn server;
  server.Route("GET", "/ok", [](const StandIn::Request&) { return Reply(200, "the file"); });
  server.Route("GET", "/gone", [](const StandIn::Request&) { return Reply::JSON(404, R"({"error":"no such file"})"); });
  server.Route("GET", "/moved", [&](const StandIn::Request&) {
    return Reply(302, "see there", {{"Location", server.URL() + "/ok"}});
  });
  struct Case {
    std::string route;
    bool only_success;
    int status;
    std::string sunk, body;
  } cases[] = {
      {"/ok", true, 200, "the file", ""},
      {"/gone", true, 404, "", R"({"error":"no such file"})"},
      {"/moved", true, 200, "the file", ""},
      {"/gone", false, 404, R"({"error":"no such file"})", ""},
  };
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + (c.only_success ? " only success" : " any"));
    std::string sunk;
    auto r = client.Do({.url = server.URL() + c.route,
                        .bodySink = [&](std::string_view piece) {
                          sunk += piece;
                          return true;
                        },
                        .sinkOnlySuccess = c.only_success});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(sunk, c.sunk);
    EXPECT_EQ(r->body, c.body);
  }
}

// With sinkOnlySuccess a large error page is cut at maxErrorBytes, not
// refused as too large, so the caller still reads its status and start;
// a 2xx body is still capped by maxResponseBytes alone.
TEST(Client, SinkOnlySuccessCutsLargeErrorBodies) {
  StandIn server;
  const std::string page(100000, 'e');
  server.Route("GET", "/sized", [&](const StandIn::Request&) { return Reply(502, page); });
  server.Route("GET", "/chunked", [&](const StandIn::Request&) {
    return Reply(502, page, {{"Transfer-Encoding", "chunked"}});
  });
  server.Route("GET", "/small", [](const StandIn::Request&) { return Reply(404, "no such file"); });
  server.Route("GET", "/ok", [&](const StandIn::Request&) { return Reply(200, page); });
  struct Case {
    std::string route;
    size_t max_error, max_response;
    int status;
    std::string body;
    bool cut;
  } cases[] = {
      {"/sized", 16 * 1024, 50 * 1024 * 1024, 502, page.substr(0, 16 * 1024), true},
      {"/chunked", 16 * 1024, 50 * 1024 * 1024, 502, page.substr(0, 16 * 1024), true},
      {"/sized", 1000000, 5000, 502, page.substr(0, 5000), true},
      {"/small", 16 * 1024, 50 * 1024 * 1024, 404, "no such file", false},
  };
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + " " + std::to_string(c.max_error) + " " + std::to_string(c.max_response));
    std::string sunk;
    auto r = client.Do({.url = server.URL() + c.route,
                        .maxResponseBytes = c.max_response,
                        .bodySink = [&](std::string_view piece) {
                          sunk += piece;
                          return true;
                        },
                        .sinkOnlySuccess = true,
                        .maxErrorBytes = c.max_error});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->bodyCut, c.cut);
    EXPECT_EQ(sunk, "");
  }

  // A success past maxResponseBytes is still too large, whatever maxErrorBytes is.
  auto big = client.Do({.url = server.URL() + "/ok",
                        .maxResponseBytes = 5000,
                        .bodySink = [](std::string_view) { return true; },
                        .sinkOnlySuccess = true,
                        .maxErrorBytes = 1000000});
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(big.error().Is(kTooLarge));
}

TEST(Client, AFileBodyThatEndsEarlyFailsTheCall) {
  StandIn server;
  server.Route("*", "*", [](const StandIn::Request&) { return Reply(200, "ok"); });
  testsupport::TempDir dir;
  std::string path = dir.Write("short.bin", std::string(70000, 'a'));
  Client client;
  auto r = client.Do({.method = "PUT", .url = server.URL() + "/x", .bodyFile = path, .bodyFileSize = 70001});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kTransport));
  EXPECT_NE(r.error().message().find("ended after 70000 of 70001 bytes"), std::string::npos) << r.error().message();

  auto missing = client.Do({.method = "PUT", .url = server.URL() + "/x", .bodyFile = dir.Join("none"), .bodyFileSize = 1});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(kTransport));
  EXPECT_NE(missing.error().message().find("no such file"), std::string::npos) << missing.error().message();
}

// With bodyFileNoFollow a link, something other than a regular file, or a
// file shorter than the size given fails the call before anything is sent;
// without it the link is followed as before.
TEST(Client, ABodyFileThatMustNotBeALink) {
  StandIn server;
  server.Route("*", "*", [](const StandIn::Request& r) { return Reply(200, std::to_string(r.bodySize)); });
  testsupport::TempDir dir;
  const std::string file = dir.Write("real.bin", std::string(1000, 'r'));
  const std::string link = dir.Join("link.bin");
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  struct Case {
    std::string name, path;
    bool no_follow;
    uint64_t size;
    std::string error;  // "" for a call that goes
  } cases[] = {
      {"a regular file", file, true, 1000, ""},
      {"a link, followed", link, false, 1000, ""},
      {"a link", link, true, 1000, "open " + link},
      {"a folder", dir.path(), true, 1, "not a regular file"},
      {"too short", file, true, 1001, "holds 1000 of 1001 bytes"},
  };
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = server.Requests().size();
    auto r = client.Do(
        {.method = "PUT", .url = server.URL() + "/x", .bodyFile = c.path, .bodyFileSize = c.size, .bodyFileNoFollow = c.no_follow});
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->body, std::to_string(c.size));
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(kTransport));
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    EXPECT_EQ(server.Requests().size(), before);
  }
}

// Every call goes through the proxy it names, loopback addresses included,
// which otherwise never take one.
TEST(Client, GoesThroughTheProxyItIsGivenEvenToLoopback) {
  testsupport::Tinyproxy proxy;
  if (!proxy.ok()) GTEST_SKIP() << proxy.problem();
  StandIn server;
  server.Route("GET", "/file", [](const StandIn::Request&) { return Reply(200, "through"); });
  Client client;
  for (const std::string& setting : {proxy.address(), "http://" + proxy.address()}) {
    SCOPED_TRACE(setting);
    server.ClearRequests();
    auto r = client.Do({.url = server.URL() + "/file", .proxy = setting});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->body, "through");
    auto seen = server.RequestsTo("GET", "/file");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].Header("Via").find("tinyproxy"), std::string::npos) << seen[0].Header("Via");
  }
  EXPECT_NE(proxy.Log().find(server.URL() + "/file"), std::string::npos) << proxy.Log();

  // Without one the call is direct.
  server.ClearRequests();
  ASSERT_TRUE(client.Do({.url = server.URL() + "/file"}).has_value());
  EXPECT_EQ(server.RequestsTo("GET", "/file").at(0).Header("Via"), "");
}

// A listener that answers a head announcing a body of 100 bytes, sends one
// of them and then nothing, holding the connection until the client goes.
class StallingServer {
 public:
  StallingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0";
      (void)!::write(c, answer.data(), answer.size());
      // Until the client closes (read gives 0) or the test ends.
      pollfd p{c, POLLIN, 0};
      while (!done_ && ::poll(&p, 1, 100) >= 0) {
        if ((p.revents & (POLLIN | POLLHUP)) && ::read(c, buf, sizeof buf) <= 0) break;
      }
      ::close(c);
    });
  }
  ~StallingServer() {
    done_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A call without an overall limit still ends when nothing arrives for the
// stall limit: before the head, and in the middle of the body.
TEST(Client, AStalledCallEndsAtItsStallLimit) {
  StandIn server;
  server.Script("GET", "/late", {Reply(200, "late").After(60s)});
  StallingServer stalling;
  Client client;
  for (const std::string& url : {server.URL() + "/late", stalling.URL() + "/half"}) {
    SCOPED_TRACE(url);
    std::string sunk;
    auto r = client.Do({.url = url, .timeout = 0ms, .stallTimeout = 1s, .bodySink = [&](std::string_view piece) {
                          sunk += piece;
                          return true;
                        }});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(kTimeout));
    EXPECT_EQ(r.error().message(), "GET " + url + ": stalled: nothing received for 1s");
  }
}

// The sink learns the answer's status and headers before its first piece.
TEST(Client, BodyStartComesBeforeTheFirstPiece) {
  StandIn server;
  server.Route("GET", "/ok", [](const StandIn::Request&) { return Reply(200, "the file", {{"X-Size", "8"}}); });
  server.Route("GET", "/empty", [](const StandIn::Request&) { return Reply(200, ""); });
  Client client;
  std::vector<std::string> seen;
  auto call = [&](const std::string& path) {
    return client.Do({.url = server.URL() + path,
                      .bodySink =
                          [&](std::string_view piece) {
                            seen.push_back("piece " + std::string(piece));
                            return true;
                          },
                      .bodyStart =
                          [&](int status, const Headers& headers) {
                            std::string size;
                            for (const auto& [k, v] : headers)
                              if (k == "X-Size") size = v;
                            seen.push_back("start " + std::to_string(status) + " " + size);
                          }});
  };
  ASSERT_TRUE(call("/ok").has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"start 200 8", "piece the file"}));
  seen.clear();
  ASSERT_TRUE(call("/empty").has_value());
  EXPECT_TRUE(seen.empty());
}

TEST(RedactURL, DropsUserInfoAndQuery) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://api.example/v1/x?token=abc", "https://api.example/v1/x"},
      {"https://user:pw@api.example/v1", "https://api.example/v1"},
      {"https://api.example/a@b", "https://api.example/a@b"},
      {"http://127.0.0.1:80/#frag", "http://127.0.0.1:80/"},
      {"https://u@h?x=@", "https://h"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quenlor::httpc
