// The publish Manager's notifications as the daemon sends them: the dedupe
// key, the link into the phone app with the device id as one path segment,
// and a failed send that is logged and dropped.
#include "agent/cmd/quenlor/publish_setup.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/internal/peer/fake_channel_test.h"

namespace quenlor::cmd {
namespace {

using peer::testing::RecordingHandler;

struct Sent {
  std::vector<notify::Notification> got;
  base::Status answer = base::Ok();
  notify::Sender sender() {
    return [this](const notify::Notification& n) {
      got.push_back(n);
      return answer;
    };
  }
};

TEST(PublishNotices, CarryTheDedupeKeyAndALinkOnlyWithADeviceID) {
  struct Case {
    std::string name, device, path, link;
  } cases[] = {
      {"a device", "dev-1", "publish/testflight/com.example.app",
       "quenlor://device/dev-1/publish/testflight/com.example.app"},
      {"an id that is not one path segment", "pc/1 ü", "publish", "quenlor://device/pc%2F1%20%C3%BC/publish"},
      {"no device id", "", "publish", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sent sent;
    publishLinkNotifier(sent.sender(), c.device, base::Logger())("Build 7 is ready", "Share it with testers.", c.path);
    ASSERT_EQ(sent.got.size(), 1u);
    EXPECT_EQ(sent.got[0].Title, "Build 7 is ready");
    EXPECT_EQ(sent.got[0].Body, "Share it with testers.");
    EXPECT_EQ(sent.got[0].DedupeKey, "publish:Build 7 is ready");
    EXPECT_EQ(sent.got[0].Link, c.link);
    EXPECT_TRUE(sent.got[0].ChatSession.empty());
  }

  Sent plain;
  publishNotifier(plain.sender(), base::Logger())("Quill is live", "Version 1.2 is on the App Store.");
  ASSERT_EQ(plain.got.size(), 1u);
  EXPECT_EQ(plain.got[0].DedupeKey, "publish:Quill is live");
  EXPECT_TRUE(plain.got[0].Link.empty());
}

TEST(PublishNotices, AFailedSendIsLoggedAndDropped) {
  auto rec = std::make_shared<RecordingHandler>();
  Sent sent;
  sent.answer = base::Fail("signalling queue full");
  publishNotifier(sent.sender(), base::Logger(rec))("t", "b");
  publishLinkNotifier(sent.sender(), "dev-1", base::Logger(rec))("t", "b", "p");
  EXPECT_EQ(sent.got.size(), 2u);  // once each, not retried
  EXPECT_TRUE(rec->Has(base::Level::Warn, "publish notification dropped"));
}

}  // namespace
}  // namespace quenlor::cmd
