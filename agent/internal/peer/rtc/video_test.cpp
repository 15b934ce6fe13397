// H.264 video between two real peer connections over loopback: the
// answering side sends, the offering side asked to receive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/peer/rtc/pair_test.h"
#include "agent/internal/peer/rtc/rtc.h"
#include "pkg/base/file.h"
#include "testsupport/h264.h"
#include "testsupport/tempdir.h"

namespace quenlor::rtc {
namespace {

using namespace std::chrono_literals;
using testing::Has;
using testing::Pair;

constexpr std::chrono::nanoseconds kFrame{33'333'333};

/// Negotiates a's offer (a data channel, and video when a asked for it)
/// with b, calling between_offer_and_answer on b before its answer.
void Negotiate(Pair& p, const std::function<void()>& between_offer_and_answer) {
  ASSERT_TRUE(p.a->CreateDataChannel("ctl"));
  auto offer = p.a->CreateOffer();
  ASSERT_TRUE(offer) << offer.error().message();
  ASSERT_TRUE(p.a->SetLocalDescription(SdpType::Offer, *offer));
  ASSERT_TRUE(p.b->SetRemoteDescription(SdpType::Offer, *offer));
  between_offer_and_answer();
  auto answer = p.b->CreateAnswer();
  ASSERT_TRUE(answer) << answer.error().message();
  ASSERT_TRUE(p.b->SetLocalDescription(SdpType::Answer, *answer));
  ASSERT_TRUE(p.a->SetRemoteDescription(SdpType::Answer, *answer));
  // Video and data share the transport: the channel opens and both sides
  // report the connection up.
  ASSERT_TRUE(p.board->Wait([&] {
    return !p.board->incoming["b"].empty() && Has(p.board->states["a"], State::Connected) &&
           Has(p.board->states["b"], State::Connected);
  }));
}

TEST(RtcVideo, EveryPictureWrittenToTheTrackArrivesAsAnAccessUnit) {
  testsupport::TempDir dir;
  const std::string file = dir.Join("in.h264");
  ASSERT_TRUE(testsupport::MakeH264(file, {.frames = 45, .gop = 15}));
  auto stream = base::ReadFile(file);
  ASSERT_TRUE(stream);
  auto units = testsupport::NalUnits(*stream);

  Pair p;
  std::vector<std::string> frames;
  ASSERT_TRUE(p.a->ReceiveVideo([&](std::string f) { p.board->Change([&] { frames.push_back(std::move(f)); }); }));
  EXPECT_FALSE(p.a->ReceiveVideo([](std::string) {})) << "a second receiver";
  EXPECT_NE(p.a->CreateOffer().value_or("").find("m=video"), std::string::npos);
  std::shared_ptr<VideoTrack> track;
  Negotiate(p, [&] {
    auto t = p.b->AddVideoTrack();
    ASSERT_TRUE(t) << t.error().message();
    track = *t;
    EXPECT_FALSE(p.b->AddVideoTrack()) << "a second track";
  });
  ASSERT_TRUE(track);
  EXPECT_NE(p.b->LocalDescription().find("a=sendonly"), std::string::npos) << p.b->LocalDescription();
  EXPECT_NE(p.b->LocalDescription().find("a=msid:emulator video"), std::string::npos) << p.b->LocalDescription();

  int pictures = 0;
  for (const auto& u : units) {
    if (u.type == 6) continue;
    const bool picture = u.type >= 1 && u.type <= 5;
    ASSERT_TRUE(track->WriteSample(std::string("\0\0\0\1", 4) + u.bytes, picture ? kFrame : 0ns));
    if (picture) {
      ++pictures;
      std::this_thread::sleep_for(5ms);  // a screen's pace, roughly
    }
  }
  ASSERT_EQ(pictures, 45);
  EXPECT_TRUE(p.board->Wait([&] { return frames.size() >= static_cast<size_t>(pictures); }))
      << p.board->Read([&] { return frames.size(); }) << " of " << pictures;
  p.board->Read([&] {
    ASSERT_FALSE(frames.empty());
    // The first picture comes with its parameter sets (the payloader may
    // repeat them before a key frame).
    std::vector<int> first;
    for (const auto& u : testsupport::NalUnits(frames[0])) first.push_back(u.type);
    EXPECT_THAT(first, ::testing::IsSupersetOf({7, 8}));
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.back(), 5);
    // Every later picture arrives whole: its slice as written.
    for (size_t i = 1; i < frames.size(); ++i) {
      auto got = testsupport::NalUnits(frames[i]);
      ASSERT_FALSE(got.empty());
      EXPECT_TRUE(got.back().type == 1 || got.back().type == 5) << i;
    }
  });

  p.b->Close();
  // The track of a closed connection refuses samples instead of waiting.
  EXPECT_TRUE(testing::Eventually([&] { return !track->WriteSample(std::string("\0\0\0\1\x41\x9a", 6), kFrame); }));
}

TEST(RtcVideo, NoTrackWithoutAVideoSectionInTheOffer) {
  Pair p;
  Negotiate(p, [&] {
    auto t = p.b->AddVideoTrack();
    ASSERT_FALSE(t);
    EXPECT_FALSE(t.error().Is(kTrackCreateKind));
  });
  EXPECT_EQ(p.b->LocalDescription().find("m=video"), std::string::npos);
}

}  // namespace
}  // namespace quenlor::rtc
