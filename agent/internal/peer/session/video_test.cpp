// The emulator video of a session: a phone whose offer asks for video
// receives the pictures of the agent's video source over real WebRTC, and
// the source's stream ends with the session.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/emulator/emulator.h"
#include "agent/internal/emulator/video_fake_test.h"
#include "agent/internal/peer/session/manager.h"
#include "pkg/base/file.h"
#include "testsupport/h264.h"
#include "testsupport/peer_sessions.h"
#include "testsupport/tempdir.h"

namespace quenlor::peer {
namespace {

using namespace sessiontest;

constexpr std::chrono::nanoseconds kFrame{33'333'333};

/// What a phone session received, as access units. Shared with the
/// session's callback, which can still run while the test ends.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> frames;
  static std::shared_ptr<Received> Ask(PhoneSession& s) {
    auto r = std::make_shared<Received>();
    EXPECT_TRUE(s.pc->ReceiveVideo([r](std::string f) {
      {
        std::lock_guard lk(r->mu);
        r->frames.push_back(std::move(f));
      }
      r->cv.notify_all();
    }));
    return r;
  }
  size_t Count() {
    std::lock_guard lk(mu);
    return frames.size();
  }
  bool Wait(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kWait, [&] { return frames.size() >= n; });
  }
};

/// A source that plays an H.264 file, picture by picture, until stopped;
/// or that fails at once.
class FileSource : public VideoSource {
 public:
  explicit FileSource(std::string stream, bool fail = false) : units_(testsupport::NalUnits(stream)), fail_(fail) {}
  base::Status StreamVideo(const base::Stop& stop, const Sink& sink) override {
    ++calls;
    if (fail_) return base::Fail("adb is gone");
    while (!stop.Raised()) {
      for (const auto& u : units_) {
        if (stop.Raised()) break;
        if (u.type == 6) continue;
        const bool picture = u.type >= 1 && u.type <= 5;
        sink(std::string("\0\0\0\1", 4) + u.bytes, picture ? kFrame : std::chrono::nanoseconds(0));
        if (picture) stop.WaitFor(std::chrono::milliseconds(5));
      }
    }
    ++stopped;
    return base::Fail(base::Error("canceled").WithKind("canceled"));
  }
  std::atomic<int> calls{0}, stopped{0};

 private:
  std::vector<testsupport::NalUnit> units_;
  bool fail_;
};

std::string TestStream(const testsupport::TempDir& dir) {
  const std::string file = dir.Join("s.h264");
  EXPECT_TRUE(testsupport::MakeH264(file, {.frames = 30, .gop = 10}));
  return base::ReadFile(file).value_or("");
}

bool Logged(Agent& agent, std::string_view msg) {
  for (const auto& e : agent.rec->Entries())
    if (e.msg == msg) return true;
  return false;
}

TEST(SessionVideo, APhoneThatAsksForVideoGetsTheSourcesPicturesAndTheStreamEndsWithTheManager) {
  testsupport::TempDir dir;
  auto source = std::make_shared<FileSource>(TestStream(dir));
  auto relay = std::make_shared<Relay>();
  auto agent = std::make_unique<Agent>(relay, "agent", nullptr, source);
  Phone phone(relay);
  agent->Trust(phone);

  auto s = phone.Start("s1");
  ASSERT_TRUE(s);
  auto got = Received::Ask(*s);
  ASSERT_TRUE(s->SendOffer(phone.Offer(s)));
  ASSERT_TRUE(PhoneSession::WaitOpen(s->first)) << "the session came up with video";
  ASSERT_TRUE(got->Wait(40)) << got->Count();
  EXPECT_EQ(source->calls, 1);

  // A session without video in its offer starts no stream.
  auto plain = phone.Connect("s2");
  ASSERT_TRUE(plain);
  EXPECT_EQ(source->calls, 1);

  // The session's end ends its stream.
  agent->manager->closePeer("s1", "test");
  EXPECT_TRUE(testsupport::WaitUntil([&] { return source->stopped == 1; }, kWait));

  // So does the manager's, which waits for the stream.
  auto again = phone.Start("s3");
  ASSERT_TRUE(again);
  auto more = Received::Ask(*again);
  ASSERT_TRUE(again->SendOffer(phone.Offer(again)));
  ASSERT_TRUE(more->Wait(1));
  auto rec = agent->rec;
  agent.reset();
  EXPECT_EQ(source->stopped, 2) << "the manager's close ended and joined the stream";
  for (const auto& e : rec->Entries()) EXPECT_NE(e.msg, "emulator video: stream ended") << "a stop is no failure";
}

TEST(SessionVideo, AStreamThatFailsIsLoggedAndTheSessionGoesOn) {
  auto source = std::make_shared<FileSource>("", true);
  auto relay = std::make_shared<Relay>();
  Agent agent(relay, "agent", nullptr, source);
  Phone phone(relay);
  agent.Trust(phone);
  auto s = phone.Start("s1");
  ASSERT_TRUE(s);
  auto got = Received::Ask(*s);
  ASSERT_TRUE(s->SendOffer(phone.Offer(s)));
  ASSERT_TRUE(PhoneSession::WaitOpen(s->first));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Logged(agent, "emulator video: stream ended"); }, kWait));
  EXPECT_EQ(agent.manager->LivePeerCount(), 1u);
}

TEST(SessionVideo, ThePhoneGetsTheEmulatorsScreenFromTheRecorderThroughAdb) {
  emulator::testing::FakeSdk sdk;
  emulator::testing::ListeningPort port;
  emulator::testing::FakeAdb adb;
  adb.stream_file = sdk.dir().Join("screen.h264");
  ASSERT_TRUE(testsupport::MakeH264(adb.stream_file, {.frames = 30, .gop = 10}));
  InstallAdb(sdk, adb);
  core::EmulatorEntry entry;
  entry.Name = "pixel";
  entry.Platform = "android";
  entry.StreamPort = port.port();
  emulator::Manager emulators({entry}, base::Logger(std::make_shared<base::TextHandler>(2, base::Level::Warn)));
  struct Screen : VideoSource {
    emulator::Manager& m;
    explicit Screen(emulator::Manager& m) : m(m) {}
    base::Status StreamVideo(const base::Stop& stop, const Sink& sink) override { return m.StreamVideo(stop, sink); }
  };

  auto relay = std::make_shared<Relay>();
  Agent agent(relay, "agent", nullptr, std::make_shared<Screen>(emulators));
  Phone phone(relay);
  agent.Trust(phone);
  auto s = phone.Start("s1");
  ASSERT_TRUE(s);
  auto got = Received::Ask(*s);
  ASSERT_TRUE(s->SendOffer(phone.Offer(s)));
  ASSERT_TRUE(PhoneSession::WaitOpen(s->first));
  // Two recordings' worth: the recorder's stream ends and the next one begins.
  ASSERT_TRUE(got->Wait(45)) << got->Count();
  std::lock_guard lk(got->mu);
  auto first = testsupport::NalUnits(got->frames[0]);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back().type, 5) << "the first picture is a key frame";
}

}  // namespace
}  // namespace quenlor::peer
