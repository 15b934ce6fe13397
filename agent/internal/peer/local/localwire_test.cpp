#include "agent/internal/peer/local/localwire.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <thread>
#include <vector>

#include "agent/internal/peer/local/localsock.h"

namespace quenlor::peer {
namespace {

std::string Header(uint32_t len, uint8_t kind, uint32_t id) {
  std::string h(9, '\0');
  h[0] = static_cast<char>(len >> 24);
  h[1] = static_cast<char>(len >> 16);
  h[2] = static_cast<char>(len >> 8);
  h[3] = static_cast<char>(len);
  h[4] = static_cast<char>(kind);
  h[5] = static_cast<char>(id >> 24);
  h[6] = static_cast<char>(id >> 16);
  h[7] = static_cast<char>(id >> 8);
  h[8] = static_cast<char>(id);
  return h;
}

/// Feeds the stream in pieces of `step` bytes; gives the frames and whether
/// the parser failed.
std::pair<std::vector<LocalFrame>, bool> ParseAll(std::string_view stream, size_t step, uint32_t max = kLocalMaxLength) {
  LocalFrameParser p(max);
  std::vector<LocalFrame> out;
  while (!stream.empty()) {
    std::string_view piece = stream.substr(0, step);
    while (!piece.empty()) {
      size_t used = 0;
      auto r = p.Feed(piece, &used);
      piece.remove_prefix(used);
      stream.remove_prefix(used);
      if (r == LocalFrameParser::Result::kBadLength) return {out, true};
      if (r == LocalFrameParser::Result::kFrame) out.push_back(p.Take());
      else break;
    }
  }
  return {out, false};
}

TEST(LocalWire, EncodesHeaderBigEndian) {
  std::string f = EncodeLocalFrame(kLocalOpen, 0x01020304, "ctl");
  EXPECT_EQ(f, Header(8, 2, 0x01020304) + "ctl");
  EXPECT_EQ(EncodeLocalFrame(kLocalClose, 7, ""), Header(5, 4, 7));
}

TEST(LocalWire, ParsesFramesWhateverTheChunking) {
  std::string big(200000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  std::string stream = EncodeLocalFrame(kLocalHello, 0, R"({"token":"t"})") + EncodeLocalFrame(kLocalOpen, 1, "ctl") +
                       EncodeLocalFrame(kLocalData, 1, big) + EncodeLocalFrame(kLocalClose, 1, "") +
                       EncodeLocalFrame(200, 0xffffffff, "odd kind");
  for (size_t step : {size_t(1), size_t(3), size_t(9), size_t(4096), stream.size()}) {
    SCOPED_TRACE(step);
    auto [frames, failed] = ParseAll(stream, step);
    EXPECT_FALSE(failed);
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[0].kind, kLocalHello);
    EXPECT_EQ(frames[1].payload, "ctl");
    EXPECT_EQ(frames[1].id, 1u);
    EXPECT_EQ(frames[2].payload, big);
    EXPECT_EQ(frames[3].kind, kLocalClose);
    EXPECT_TRUE(frames[3].payload.empty());
    EXPECT_EQ(frames[4].kind, 200);
    EXPECT_EQ(frames[4].id, 0xffffffffu);
  }
}

TEST(LocalWire, PayloadKeepsItsExactSize) {
  // Sizes around the string's short-buffer and growth steps.
  for (size_t n : {0, 1, 15, 16, 20, 29, 30, 31, 100, 65535, 65536, 65537}) {
    SCOPED_TRACE(n);
    std::string payload(n, '\0');
    for (size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(i);
    auto [frames, failed] = ParseAll(EncodeLocalFrame(kLocalData, 3, payload) + EncodeLocalFrame(kLocalClose, 3, ""), 7);
    ASSERT_FALSE(failed);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].payload, payload);
    EXPECT_EQ(frames[1].kind, kLocalClose);
  }
}

TEST(LocalWire, LengthLimits) {
  struct Case {
    uint32_t len;
    uint32_t max;
    bool bad;
  } cases[] = {
      {0, kLocalMaxLength, true},
      {4, kLocalMaxLength, true},
      {5, kLocalMaxLength, false},  // empty payload
      {kLocalMaxLength, kLocalMaxLength, false},
      {kLocalMaxLength + 1, kLocalMaxLength, true},
      {0xffffffff, kLocalMaxLength, true},
      {kLocalMaxHelloLength, kLocalMaxHelloLength, false},
      {kLocalMaxHelloLength + 1, kLocalMaxHelloLength, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    LocalFrameParser p(c.max);
    size_t used = 0;
    auto r = p.Feed(Header(c.len, kLocalData, 1), &used);
    EXPECT_EQ(used, 9u);
    if (c.bad) {
      EXPECT_EQ(r, LocalFrameParser::Result::kBadLength);
      EXPECT_EQ(p.bad_length(), c.len);
      // A failed parser stays failed.
      EXPECT_EQ(p.Feed(Header(5, 3, 1), &used), LocalFrameParser::Result::kBadLength);
      EXPECT_EQ(used, 0u);
    } else {
      EXPECT_EQ(r, c.len == 5 ? LocalFrameParser::Result::kFrame : LocalFrameParser::Result::kNeedMore);
      // The payload space is exactly the announced payload.
      if (c.len > 5) {
        EXPECT_EQ(p.PayloadSpace().size(), c.len - 5);
      }
    }
  }
}

TEST(LocalWire, DirectPayloadFill) {
  std::string payload = "hello, direct";
  LocalFrameParser p;
  size_t used = 0;
  ASSERT_EQ(p.Feed(Header(5 + payload.size(), kLocalData, 9), &used), LocalFrameParser::Result::kNeedMore);
  auto space = p.PayloadSpace();
  ASSERT_EQ(space.size(), payload.size());
  std::memcpy(space.data(), payload.data(), 5);
  EXPECT_EQ(p.Commit(5), LocalFrameParser::Result::kNeedMore);
  space = p.PayloadSpace();
  std::memcpy(space.data(), payload.data() + 5, space.size());
  EXPECT_EQ(p.Commit(space.size()), LocalFrameParser::Result::kFrame);
  // Feed stops at the end of a frame until it is taken.
  EXPECT_EQ(p.Feed("more", &used), LocalFrameParser::Result::kFrame);
  EXPECT_EQ(used, 0u);
  LocalFrame f = p.Take();
  EXPECT_EQ(f.payload, payload);
  EXPECT_EQ(f.id, 9u);
  EXPECT_TRUE(p.at_boundary());
  EXPECT_TRUE(p.PayloadSpace().empty());
}

TEST(LocalWire, RaisingTheLimitAfterAFrameAppliesToTheNext) {
  std::string stream = EncodeLocalFrame(kLocalHello, 0, "{}") + EncodeLocalFrame(kLocalData, 1, std::string(100, 'a'));
  LocalFrameParser p(kLocalMinLength + 10);
  size_t used = 0;
  ASSERT_EQ(p.Feed(stream, &used), LocalFrameParser::Result::kFrame);
  EXPECT_EQ(used, 11u);
  p.Take();
  p.SetMaxLength(kLocalMaxLength);
  std::string_view rest(stream);
  rest.remove_prefix(used);
  ASSERT_EQ(p.Feed(rest, &used), LocalFrameParser::Result::kFrame);
  EXPECT_EQ(p.Take().payload.size(), 100u);
}

TEST(LocalWire, ReaderOverASocketGivesEveryFrameWhole) {
  // With a buffer of 1 KiB, frames from its size on are read straight into
  // place to their end, with the header after them (or part of it); with
  // a 64 KiB buffer, frames from 8 KiB on, or from 64 KiB. The header after
  // such a frame that did not come with it is read on its own, the rest through
  // the buffer. Mixed in any order and cut anywhere by the writes, every
  // frame comes out whole, in order, with nothing of its neighbours. And so
  // with a taker that moves such a payload off the socket before it is
  // read: all of it, offered again each time the bytes so far are gone; or
  // half, or none. What it took and the rest make the payload.
  struct Case {
    const char* name;
    std::vector<size_t> payloads;
    size_t step;  // bytes per write
    bool wait;    // blocking reads, or non-blocking ones with kAgain
  };
  const Case cases[] = {
      {"large runs then small ones", {5000, 5000, 3, 0, 5000, 10, 20, 70000}, 1 << 20, true},
      {"large and small alternate", {3, 4096, 1, 1025, 1024, 1023, 9000, 0, 2}, 7, true},
      {"header cut after a large frame", {4096, 4096, 50, 4096}, 4, false},
      {"a large frame's end cut", {3000, 1030, 2000, 7}, 1500, false},
      {"large frames, writes of odd sizes", {2000, 3000, 1500, 1030, 100000}, 1001, false},
      // Each write ends with the next frame's header, or inside it.
      {"channel-sized frames", {16384, 16384, 16384, 5, 8192, 8191, 16384}, 16384 + kLocalHeaderSize, false},
      {"channel-sized frames, headers cut", {16384, 16384, 8192, 16384}, 16384 + 5, false},
      // A payload offered before it has come whole.
      {"large frames in small writes", {20000, 20000, 20000, 20000, 20000}, 3000, false},
  };
  const std::pair<size_t, size_t> readers[] = {{1024, 0}, {64 * 1024, 8 * 1024}, {64 * 1024, 0}};
  size_t moved_bytes = 0, taken_again = 0;  // by the takers
  for (auto [buffer, direct_from] : readers) {
    for (const auto& c : cases) {
      for (bool take : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + ", buffer " + std::to_string(buffer) + ", direct from " +
                     std::to_string(direct_from) + (take ? ", with a taker" : ""));
        std::string stream;
        std::vector<std::string> want;
        for (size_t i = 0; i < c.payloads.size(); ++i) {
          std::string p(c.payloads[i], '\0');
          for (size_t j = 0; j < p.size(); ++j) p[j] = static_cast<char>('a' + (i * 31 + j) % 26);
          stream += EncodeLocalFrame(kLocalData, static_cast<uint32_t>(i + 1), p);
          want.push_back(std::move(p));
        }
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        LocalFrameReader reader(sv[1], kLocalMaxLength, buffer, direct_from);
        std::map<uint32_t, std::string> moved;  // by frame id
        if (take) {
          // Frames 1, 4, 7... go to the taker whole, over as many offers as
          // the writes cut them into; 2, 5, 8... half, in one offer; the others
          // are read as usual.
          reader.SetTaker([&](uint32_t id, int fd, size_t len) -> LocalFrameReader::Taken {
            const bool whole = id % 3 == 1;
            if (id % 3 == 0 || (!whole && moved.count(id))) return {};
            const size_t want = whole ? len : len / 2;
            std::string b(want, '\0');
            ssize_t n = ::recv(fd, b.data(), want, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {0, whole};
            if (n <= 0) return {};
            moved[id].append(b.data(), static_cast<size_t>(n));
            moved_bytes += static_cast<size_t>(n);
            if (whole && moved[id].size() > static_cast<size_t>(n)) ++taken_again;
            return {static_cast<size_t>(n), whole && static_cast<size_t>(n) < len};
          });
        }
        LocalFrame f;
        int err = 0;
        std::vector<std::string> got;
        size_t off = 0;
        auto write_step = [&] {
          size_t n = std::min(c.step, stream.size() - off);
          ASSERT_EQ(::send(sv[0], stream.data() + off, n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
          off += n;
          if (off == stream.size()) ::shutdown(sv[0], SHUT_WR);
        };
        // Blocking reads take the stream from a writer thread as it comes;
        // non-blocking ones get it one write at a time, so that every read
        // ends where a write did.
        std::thread writer;
        if (c.wait)
          writer = std::thread([&] {
            while (off < stream.size()) write_step();
          });
        else
          write_step();
        for (;;) {
          auto st = reader.Next(&f, &err, c.wait);
          if (st == LocalFrameReader::Status::kAgain) {
            ASSERT_LT(off, stream.size());
            write_step();
            continue;
          }
          if (st != LocalFrameReader::Status::kFrame) {
            EXPECT_EQ(st, LocalFrameReader::Status::kEnd);
            break;
          }
          EXPECT_EQ(f.id, got.size() + 1);
          EXPECT_EQ(f.taken, moved[f.id].size());
          got.push_back(moved[f.id] + f.payload);
        }
        if (writer.joinable()) writer.join();
        ::close(sv[0]);
        ::close(sv[1]);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(got[i] == want[i]) << "frame " << i;
      }
    }
  }
  // Over the cases, payloads went to the taker, and some over several
  // offers.
  EXPECT_GT(moved_bytes, 0u) << "the taker was never offered a payload";
  EXPECT_GT(taken_again, 0u) << "no payload was offered again once more bytes came";
}

TEST(LocalWire, ReaderOffersLargeFramesToTheTakerWhenTheSenderIsAhead) {
  // The whole stream is in the socket before the first read, as when the
  // sender keeps ahead of the reader: every read fills the buffer, and none
  // ends where a frame does. Only the frames that began in the first
  // buffer come through it; the reader reads the rest of the last of them
  // straight into place, and every later frame is offered to the taker
  // before any of it is read, which takes it whole.
  struct Case {
    const char* name;
    size_t buffer, direct_from, payload, frames;
  };
  const Case cases[] = {
      {"the agent's reader, the client's 16 KiB frames", 64 * 1024, 8 * 1024, 16384, 12},
      {"frames just past the threshold", 64 * 1024, 8 * 1024, 8 * 1024 + 100, 20},
      {"frames past the buffer", 64 * 1024, 0, 70000, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stream;
    std::vector<std::string> want;
    for (size_t i = 0; i < c.frames; ++i) {
      std::string p(c.payload, '\0');
      for (size_t j = 0; j < p.size(); ++j) p[j] = static_cast<char>('a' + (i * 31 + j) % 26);
      stream += EncodeLocalFrame(kLocalData, static_cast<uint32_t>(i + 1), p);
      want.push_back(std::move(p));
    }
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    const int room = 1 << 20;  // the system may give less; the stream needs a third of it
    (void)::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    ASSERT_EQ(::send(sv[0], stream.data(), stream.size(), MSG_NOSIGNAL | MSG_DONTWAIT),
              static_cast<ssize_t>(stream.size()))
        << "the socket holds less than the stream";
    ::shutdown(sv[0], SHUT_WR);
    LocalFrameReader reader(sv[1], kLocalMaxLength, c.buffer, c.direct_from);
    std::map<uint32_t, std::string> moved;  // by frame id
    reader.SetTaker([&](uint32_t id, int fd, size_t len) -> LocalFrameReader::Taken {
      std::string b(len, '\0');
      ssize_t n = ::recv(fd, b.data(), len, MSG_DONTWAIT);
      if (n <= 0) return {};
      moved[id].append(b.data(), static_cast<size_t>(n));
      return {static_cast<size_t>(n), static_cast<size_t>(n) < len};
    });
    LocalFrame f;
    int err = 0;
    size_t got = 0;
    while (reader.Next(&f, &err) == LocalFrameReader::Status::kFrame) {
      const size_t i = got++;
      ASSERT_LT(i, want.size());
      EXPECT_EQ(f.id, i + 1);
      EXPECT_TRUE(moved[f.id] + f.payload == want[i]) << "frame " << i;
      const bool in_first_buffer = i * (c.payload + kLocalHeaderSize) < c.buffer;
      EXPECT_EQ(f.taken, in_first_buffer ? 0 : c.payload) << "frame " << i;
    }
    EXPECT_EQ(got, want.size());
    ::close(sv[0]);
    ::close(sv[1]);
  }
}

TEST(LocalWire, DataFramesGoWholeAndInOrderThroughAFullSocket) {
  // More frames than one system call takes, through a socket whose buffer
  // fills many times over: every frame has the id, the chunk's size (the
  // last the rest) and its bytes in order.
  std::string bytes(40 * 16384 + 77, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  int rc = -1;
  std::thread writer([&] {
    rc = WriteLocalDataFrames(sv[0], 9, bytes, 16384);
    ::shutdown(sv[0], SHUT_WR);
  });
  LocalFrameReader reader(sv[1], kLocalMaxLength);
  LocalFrame f;
  int err = 0;
  std::string got;
  size_t frames = 0;
  while (reader.Next(&f, &err) == LocalFrameReader::Status::kFrame) {
    EXPECT_EQ(f.kind, kLocalData);
    EXPECT_EQ(f.id, 9u);
    EXPECT_EQ(f.payload.size(), std::min<size_t>(16384, bytes.size() - got.size()));
    got += f.payload;
    ++frames;
  }
  writer.join();
  ::close(sv[0]);
  ::close(sv[1]);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(frames, 41u);
  EXPECT_TRUE(got == bytes);
}

TEST(LocalWire, PipeName) {
  // FNV-1a test vectors: the empty input is the offset basis; "a" is
  // 0xe40c292c.
  EXPECT_EQ(Fnv1a32(""), 2166136261u);
  EXPECT_EQ(Fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(Fnv1a32("foobar"), 0xbf9cf968u);
  EXPECT_EQ(LocalPipeName(""), "\\\\.\\pipe\\quenlor-client-811c9dc5");
  EXPECT_EQ(LocalPipeName("a"), "\\\\.\\pipe\\quenlor-client-e40c292c");
  // Every byte counts, letter case and separators included.
  std::string p1 = LocalPipeName("C:\\Users\\ann\\AppData\\Roaming\\quenlor\\client.sock");
  std::string p2 = LocalPipeName("c:\\Users\\ann\\AppData\\Roaming\\quenlor\\client.sock");
  EXPECT_NE(p1, p2);
  EXPECT_EQ(p1.size(), std::string("\\\\.\\pipe\\quenlor-client-").size() + 8);
  EXPECT_EQ(p1.find_first_of("ABCDEF", 20), std::string::npos);
}

}  // namespace
}  // namespace quenlor::peer
