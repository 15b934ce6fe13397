#include "agent/internal/loophttp/loophttp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "testsupport/loopback_server.h"

namespace quenlor::loophttp {
namespace {

TEST(Fetch, AServerThatClosesWithoutAnAnswerGivesNone) {
  // Closes at once; or reads the request and closes; or sends half a header.
  const std::function<void(int)> servers[] = {
      [](int) {},
      [](int fd) {
        char buf[512];
        (void)::read(fd, buf, sizeof buf);
      },
      [](int fd) {
        char buf[512];
        (void)::read(fd, buf, sizeof buf);
        const char half[] = "HTTP/1.1 200 OK\r\nContent-";
        (void)::write(fd, half, sizeof half - 1);
      },
  };
  for (const auto& serve : servers) {
    testsupport::LoopbackServer server(serve);
    ASSERT_TRUE(server.ok());
    LoopbackGet get;
    get.port = server.port();
    EXPECT_FALSE(Fetch(get, base::Stop()));
  }
}

TEST(Fetch, ReadsAsFarAsAskedAndNamesLocalhost) {
  std::string request;
  testsupport::LoopbackServer server([&](int fd) {
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) request.assign(buf, static_cast<size_t>(n));
    const std::string answer =
        "HTTP/1.1 503 Busy\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
    (void)::write(fd, answer.data(), answer.size());
  });
  ASSERT_TRUE(server.ok());
  LoopbackGet get;
  get.port = server.port();
  get.target = "/status";
  get.max_body = 8;
  auto r = Fetch(get, base::Stop());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "hello wo");
  EXPECT_TRUE(request.starts_with("GET /status HTTP/1.1\r\nHost: localhost:" + std::to_string(server.port()) + "\r\n"))
      << request;
}

}  // namespace
}  // namespace quenlor::loophttp
