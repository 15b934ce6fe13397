// Frames read whole from a real socket pair, the client token as the agent
// leaves it, and the hello the agent reads.
#include "desktop/local_client/local_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "testsupport/tempdir.h"

namespace quenlor::desktop::local_client {
namespace {

/// A connected pair: the test writes to one end, the reader reads the other.
struct Pair {
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~Pair() {
    if (fds[0] >= 0) ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
  }
  void EndWriting() {
    ::close(fds[1]);
    fds[1] = -1;
  }
  int fds[2] = {-1, -1};
};

std::string Header(uint32_t len, uint8_t kind, uint32_t id) {
  std::string h(kHeaderSize, '\0');
  for (int i = 0; i < 4; ++i) h[i] = static_cast<char>(len >> (24 - 8 * i));
  h[4] = static_cast<char>(kind);
  for (int i = 0; i < 4; ++i) h[5 + i] = static_cast<char>(id >> (24 - 8 * i));
  return h;
}

TEST(FrameReader, HandsOutEachFrameWithItsHeaderAndStopsAtTheEnd) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> frames;
    std::string failure;  // the error that follows the frames
    std::string_view kind;
  };
  const std::string empty = EncodeFrame(3, 7, "");
  const std::string data = EncodeFrame(3, 0xA1B2C3D4, std::string("a\0b", 3));
  const std::vector<Case> cases = {
      {"frames then the end", empty + data, {empty, data}, "early eof", kEarlyEof},
      {"cut inside the header", data.substr(0, 6), {}, "early eof", kEarlyEof},
      {"cut inside the payload", empty + data.substr(0, 10), {empty}, "early eof", kEarlyEof},
      {"length below five", Header(4, 3, 1), {}, "bad frame length 4", kBadFrameLength},
      {"length past 16 MiB", empty + Header(16777217, 3, 1), {empty}, "bad frame length 16777217", kBadFrameLength},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    ASSERT_TRUE(WriteAll(p.fds[1], c.stream));
    p.EndWriting();
    FrameReader r(p.fds[0]);
    for (const auto& want : c.frames) {
      auto got = r.Next();
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, want);
    }
    auto end = r.Next();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message(), c.failure);
    EXPECT_TRUE(end.error().Is(c.kind));
  }
  EXPECT_EQ(empty.size(), 9u);
  EXPECT_EQ(empty, Header(5, 3, 7));
}

TEST(FrameReader, TakesTheLargestFrameWhileTheWriterStillWrites) {
  Pair p;
  std::string big = EncodeFrame(3, 2, std::string((16u << 20) - 5, 'x'));
  big[big.size() - 1] = 'z';
  const std::string after = EncodeFrame(4, 2, "");
  std::thread writer([&] {
    EXPECT_TRUE(WriteAll(p.fds[1], big + after));
  });
  FrameReader r(p.fds[0]);
  auto got = r.Next();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), (16u << 20) + 4);
  EXPECT_TRUE(*got == big);
  auto next = r.Next();
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, after);
  writer.join();
}

TEST(ClientToken, IsTheFileWithoutSurroundingWhiteSpace) {
  const std::string hex(64, 'a');
  struct Case {
    const char* name;
    std::string file;
    std::string token;
  };
  const std::vector<Case> cases = {
      {"hex and a newline", hex + "\n", hex},
      {"spaces and CRLF", "  " + hex + " \r\n", hex},
      {"Unicode spaces", "\u00a0\u2003" + hex + "\u3000\u0085", hex},
      {"only white space", " \n\t", ""},
      {"inner space kept", "a b\n", "a b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    dir.Write("client-token", c.file);
    auto t = ReadClientToken(dir.path());
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(*t, c.token);
  }
  testsupport::TempDir none;
  EXPECT_FALSE(ReadClientToken(none.path()));
  none.Write("client-token", "\xff\xfe");
  EXPECT_FALSE(ReadClientToken(none.path()));
}

TEST(Hello, IsCompactJSONWithClientThenToken) {
  EXPECT_EQ(HelloPayload("ab\"c"), R"({"client":"desktop-v2","token":"ab\"c"})");
  EXPECT_EQ(HelloPayload(""), R"({"client":"desktop-v2","token":""})");
  EXPECT_EQ(SocketPath("/run/cfg"), "/run/cfg/client.sock");
}

TEST(Dial, NamesTheSystemsReasonAndDoesNotWait) {
  testsupport::TempDir dir;
  auto missing = Dial(SocketPath(dir.path()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no such file or directory");
}

}  // namespace
}  // namespace quenlor::desktop::local_client
