// The NAL unit reader over real pipes, and the screen stream over a fake
// adb whose recorder writes H.264.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/emulator/emulator.h"
#include "agent/internal/emulator/nal.h"
#include "agent/internal/emulator/video_fake_test.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "testsupport/h264.h"
#include "testsupport/tempdir.h"

namespace quenlor::emulator {
namespace {

using namespace std::chrono_literals;
using testing::FakeAdb;
using testing::FakeSdk;
using testing::InstallAdb;
using testing::ListeningPort;

constexpr auto kWait = 20s;

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

/// Everything the reader gives for the stream written in chunks of the
/// sizes (cycled), and its final error.
struct ReadAll {
  std::vector<NalUnit> units;
  base::Error end;
};
ReadAll ReadChunked(const std::string& stream, std::vector<size_t> chunks) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::thread writer([&, w = fds[1]] {
    size_t off = 0, i = 0;
    while (off < stream.size()) {
      size_t n = std::min(chunks[i++ % chunks.size()], stream.size() - off);
      EXPECT_EQ(write(w, stream.data() + off, n), static_cast<ssize_t>(n));
      off += n;
    }
    close(w);
  });
  ReadAll out;
  NalReader r(fds[0]);
  for (;;) {
    auto u = r.Next();
    if (!u) {
      out.end = u.error();
      break;
    }
    out.units.push_back(std::move(*u));
  }
  writer.join();
  close(fds[0]);
  return out;
}

TEST(NalReader, SplitsAtBothStartCodesAndDropsSeiAndTrailingZerosWhateverTheChunks) {
  // A unit long enough to span read buffers, and start codes placed across
  // the 4,096-byte edge of the reader's buffer in each of their positions.
  std::string big = Bytes({0x65});
  for (int i = 0; big.size() < 5000; ++i) big.push_back(static_cast<char>(i % 251 + 1));
  for (size_t edge = 4090; edge <= 4100; ++edge) {
    std::string stream = Bytes({0, 0, 0, 1, 0x67, 0x42, 0, 0x1f}) + Bytes({0, 0, 1, 0x68, 0xce}) +
                         Bytes({0, 0, 1, 6, 5, 0xff}) + Bytes({0, 0, 0, 1});
    const size_t filler = edge - stream.size();  // a unit that moves the next start code to the edge
    stream.append(filler, 'x');
    stream += Bytes({0, 0, 0, 1}) + big + Bytes({0, 0}) + Bytes({0, 0, 1, 0x41, 0x9a, 0, 3, 1}) + Bytes({0, 0});
    std::vector<std::string> want = {Bytes({0x67, 0x42, 0, 0x1f}), Bytes({0x68, 0xce}), std::string(filler, 'x'), big,
                                     Bytes({0x41, 0x9a, 0, 3, 1})};
    for (auto chunks : std::vector<std::vector<size_t>>{{1 << 20}, {1}, {2}, {3}, {7, 4093}, {4095}, {4096}, {4097}}) {
      auto got = ReadChunked(stream, chunks);
      std::vector<std::string> bytes;
      for (auto& u : got.units) bytes.push_back(u.bytes);
      ASSERT_EQ(bytes, want) << "edge " << edge << " chunk " << chunks[0];
      EXPECT_EQ(got.units[0].type, 7);
      EXPECT_EQ(got.units[3].type, 5);
      EXPECT_EQ(got.units[4].type, 1);
      EXPECT_TRUE(got.end.Is(kEndOfStreamKind)) << got.end.message();
    }
  }
}

TEST(NalReader, AgreesWithARealEncodersStream) {
  testsupport::TempDir dir;
  const std::string file = dir.Join("s.h264");
  ASSERT_TRUE(testsupport::MakeH264(file, {.frames = 20}));
  auto stream = base::ReadFile(file);
  ASSERT_TRUE(stream);
  std::vector<std::string> want;
  for (auto& u : testsupport::NalUnits(*stream))
    if (u.type != 6) want.push_back(u.bytes);
  auto got = ReadChunked(*stream, {1000, 4096, 13});
  ASSERT_EQ(got.units.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got.units[i].bytes, want[i]) << i;
}

TEST(NalReader, AStreamThatDoesNotBeginWithAStartCodeFails) {
  for (const std::string& s : {Bytes({0x67, 0, 0, 1, 0x68}), Bytes({0, 1, 0x67}), Bytes({0, 0, 2, 0x67})}) {
    auto got = ReadChunked(s, {1});
    EXPECT_TRUE(got.units.empty());
    EXPECT_FALSE(got.end.Is(kEndOfStreamKind));
    EXPECT_TRUE(base::HasPrefix(got.end.message(), "not an H.264 Annex B stream")) << got.end.message();
  }
  auto empty = ReadChunked("", {1});
  EXPECT_TRUE(empty.end.Is(kEndOfStreamKind));
  auto zeros = ReadChunked(Bytes({0, 0, 0, 0, 1, 0x09, 0xf0}), {1});
  ASSERT_EQ(zeros.units.size(), 1u) << "extra zeros before the first start code";
  EXPECT_EQ(zeros.units[0].type, 9);
}

/// What a sink received.
struct Samples {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::chrono::nanoseconds>> got;
  SampleSink Sink() {
    return [this](std::string s, std::chrono::nanoseconds d) {
      {
        std::lock_guard lk(mu);
        got.emplace_back(std::move(s), d);
      }
      cv.notify_all();
    };
  }
  bool Wait(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kWait, [&] { return got.size() >= n; });
  }
  size_t Count(int type) {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (auto& [s, d] : got) n += s.size() > 4 && (s[4] & 0x1f) == type;
    return n;
  }
};

/// A manager with one Android entry (running, on a listening port) and
/// StreamVideo on a thread of its own.
struct Streaming {
  FakeSdk sdk;
  ListeningPort port;
  std::unique_ptr<Manager> mgr;
  Samples samples;
  base::Stop stop;
  std::thread task;
  base::Status result;
  std::atomic<bool> ended{false};

  explicit Streaming(FakeAdb adb, std::string platform = "android") {
    if (adb.stream_file.empty()) {
      adb.stream_file = sdk.dir().Join("screen.h264");
      EXPECT_TRUE(testsupport::MakeH264(adb.stream_file, {.frames = 10}));
    }
    InstallAdb(sdk, adb);
    std::vector<core::EmulatorEntry> entries(2);
    entries[0].Name = "off";
    entries[0].Platform = "android";
    entries[1].Name = "phone";
    entries[1].Platform = platform;
    entries[1].StreamPort = port.port();
    mgr = std::make_unique<Manager>(entries, base::Logger(std::make_shared<base::TextHandler>(2, base::Level::Warn)));
  }
  void Start() {
    task = std::thread([this] {
      result = mgr->StreamVideo(stop, samples.Sink());
      ended = true;
    });
  }
  /// Raises the stop and waits for StreamVideo; false when it did not answer in time.
  bool Finish() {
    stop.Raise();
    const bool in_time = testsupport::WaitUntil([&] { return ended.load(); }, kWait);
    if (task.joinable()) task.join();
    return in_time;
  }
  ~Streaming() {
    stop.Raise();
    if (task.joinable()) task.join();
  }
  std::vector<std::string> Recordings() {
    std::vector<std::string> out;
    for (auto& c : sdk.CallsOf("adb"))
      if (c.find("screenrecord") != std::string::npos) out.push_back(c);
    return out;
  }
};

TEST(StreamVideo, TheRecordersParameterSetsAndPicturesBecomeSamplesWithTheirDurations) {
  testsupport::TempDir dir;
  const std::string file = dir.Join("s.h264");
  const std::string idr = Bytes({0x65, 0x88, 0x84, 0x21});
  ASSERT_TRUE(base::WriteFileAtomic(file, Bytes({0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1f}) +
                                              Bytes({0, 0, 1, 0x68, 0xce, 0x3c}) + Bytes({0, 0, 1, 0x06, 0x05, 0x10}) +
                                              Bytes({0, 0, 1}) + idr));
  FakeAdb adb;
  adb.stream_file = file;
  Streaming s(adb);
  s.Start();
  ASSERT_TRUE(s.samples.Wait(3));
  ASSERT_TRUE(s.Finish());
  std::lock_guard lk(s.samples.mu);
  const std::string sc = Bytes({0, 0, 0, 1});
  ASSERT_GE(s.samples.got.size(), 3u);
  EXPECT_EQ(s.samples.got[0].first, sc + Bytes({0x67, 0x42, 0xc0, 0x1f}));
  EXPECT_EQ(s.samples.got[1].first, sc + Bytes({0x68, 0xce, 0x3c}));
  EXPECT_EQ(s.samples.got[2].first, sc + idr);
  EXPECT_EQ(s.samples.got[0].second, 0ns);
  EXPECT_EQ(s.samples.got[1].second, 0ns);
  EXPECT_EQ(s.samples.got[2].second, 33'333'333ns);
  ASSERT_FALSE(s.Recordings().empty());
  EXPECT_EQ(s.Recordings()[0],
            "adb -s emulator-5554 exec-out screenrecord --output-format=h264 --bit-rate=6000000 --time-limit=180 "
            "--size 360x800 -");
}

TEST(StreamVideo, TheRecordingSizeFitsTheScreenIntoEightHundredPixels) {
  struct Case {
    std::string wm, size;
  };
  for (const Case& c : std::vector<Case>{
           {"Physical size: 1080x2400", "--size 360x800 "},
           {"Physical size: 1080x1920", "--size 450x800 "},
           {"Physical size: 720x800", ""},
           {"Physical size: 1080x2340", "--size 368x800 "},
           {"Physical size: 1440x3120", "--size 368x798 "},
           {"Physical size: 2400x1080", "--size 800x360 "},
           {"Physical size: 1080x2340\nOverride size: 720x1560", "--size 368x798 "},
           {"no size here", ""},
       }) {
    FakeAdb adb;
    adb.wm_size = c.wm;
    Streaming s(adb);
    s.Start();
    ASSERT_TRUE(s.samples.Wait(1)) << c.wm;
    ASSERT_TRUE(s.Finish());
    ASSERT_FALSE(s.Recordings().empty());
    EXPECT_EQ(s.Recordings()[0],
              "adb -s emulator-5554 exec-out screenrecord --output-format=h264 --bit-rate=6000000 "
              "--time-limit=180 " +
                  c.size + "-")
        << c.wm;
  }
}

TEST(StreamVideo, ARecordingThatEndsIsFollowedByTheNext) {
  Streaming s(FakeAdb{});
  s.Start();
  // Each recording of the test stream begins with its parameter sets.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return s.samples.Count(7) >= 3; }, kWait));
  ASSERT_TRUE(s.Finish());
  EXPECT_GE(s.Recordings().size(), 3u);
  EXPECT_TRUE(s.result.error().Is("canceled"));
}

TEST(StreamVideo, AStopKillsTheRecorderAtOnceAndAnswersCanceled) {
  FakeAdb adb;
  adb.hold = true;
  Streaming s(adb);
  s.Start();
  ASSERT_TRUE(s.samples.Wait(5));
  auto pids = base::ReadFile(s.sdk.dir().Join("recorders"));
  ASSERT_TRUE(pids);
  const pid_t pid = std::stoi(*pids);
  ASSERT_EQ(kill(pid, 0), 0) << "the recorder runs";
  ASSERT_TRUE(s.Finish());
  ASSERT_FALSE(s.result);
  EXPECT_TRUE(s.result.error().Is("canceled")) << s.result.error().message();
  EXPECT_NE(kill(pid, 0), 0) << "the recorder was killed and reaped";
  EXPECT_EQ(s.Recordings().size(), 1u);
}

TEST(StreamVideo, NoRecorderWhileTheRunningEntryIsNotAndroid) {
  Streaming s(FakeAdb{}, "ios");
  s.Start();
  // Three rounds of looking for an Android emulator.
  std::this_thread::sleep_for(1600ms);
  ASSERT_TRUE(s.Finish());
  EXPECT_TRUE(s.result.error().Is("canceled"));
  EXPECT_TRUE(s.sdk.CallsOf("adb").empty());
  std::lock_guard lk(s.samples.mu);
  EXPECT_TRUE(s.samples.got.empty());
}

}  // namespace
}  // namespace quenlor::emulator
