#include "agent/internal/peer/events.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "agent/internal/peer/fake_channel_test.h"
#include "pkg/base/json.h"
#include "testsupport/tempdir.h"

namespace quenlor::peer {
namespace {

using testing::FakeChannel;
using testing::RecordingHandler;
using testsupport::WaitUntil;
using namespace std::chrono_literals;

/// An "events" channel whose sends wait until the test lets them through,
/// as a client that stops reading does.
class GatedChannel : public FakeChannel {
 public:
  GatedChannel() : FakeChannel("events") {}
  base::Status Send(std::string_view m) override {
    {
      std::unique_lock lk(mu_);
      ++entered_;
      cv_.notify_all();
      cv_.wait(lk, [&] { return open_; });
    }
    return FakeChannel::Send(m);
  }
  void Release() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitEntered() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return entered_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

constexpr std::string_view kTooSlow = "events channel too slow; closing";

class RecordingWarmUp : public ClientWarmUp {
 public:
  struct Call {
    const DataChannel* client;
    bool open;
    std::string platform;
    bool start;
  };
  void SetClient(const DataChannel* client, bool open, std::string_view platform, bool start) override {
    std::lock_guard l(mu);
    calls.push_back({client, open, std::string(platform), start});
  }
  void DropClient(const DataChannel* client) override {
    std::lock_guard l(mu);
    dropped.push_back(client);
  }
  std::mutex mu;
  std::vector<Call> calls;
  std::vector<const DataChannel*> dropped;
};

nlohmann::ordered_json StatusData() {
  nlohmann::ordered_json d;
  d["sessionId"] = "abc";
  d["status"] = "busy";
  return d;
}

TEST(Events, PublishReachesLocalsAndPeersPublishLocalOnlyLocals) {
  auto ev = std::make_shared<Events>();
  ev->Publish("terminalStatus", StatusData());  // nobody listening: nothing happens

  auto local = std::make_shared<FakeChannel>("events");
  auto phone = std::make_shared<FakeChannel>("events");
  ev->addLocalEvents(local);
  ev->addPeerEvents(phone);

  ev->Publish("terminalStatus", StatusData());
  ev->PublishLocal("notify", nlohmann::ordered_json{{"title", "Done"}});
  // The publisher handed to control services goes to both sets as well.
  ev->Publisher()("automations", nlohmann::ordered_json::object());

  const std::string status = R"({"kind":"terminalStatus","data":{"sessionId":"abc","status":"busy"}})";
  const std::string notify = R"({"kind":"notify","data":{"title":"Done"}})";
  const std::string automations = R"({"kind":"automations","data":{}})";
  ASSERT_TRUE(WaitUntil([&] { return local->SentCount() == 3 && phone->SentCount() == 2; }));
  EXPECT_EQ(local->Sent(), (std::vector<std::string>{status, notify, automations}));
  // Each channel gets its events in order, so a "notify" sent to the phone
  // would have come before the last event.
  EXPECT_EQ(phone->Sent(), (std::vector<std::string>{status, automations}));
}

TEST(Events, FailedSendDoesNotKeepTheEventFromOthersAndClosedChannelsLeave) {
  auto rec = std::make_shared<RecordingHandler>();
  auto ev = std::make_shared<Events>(base::Logger(rec));
  auto bad = std::make_shared<FakeChannel>("events");
  auto good = std::make_shared<FakeChannel>("events");
  auto phone = std::make_shared<FakeChannel>("events");
  ev->addLocalEvents(bad);
  ev->addLocalEvents(good);
  ev->addPeerEvents(phone);
  bad->failSends = 1;

  ev->Publish("sync", nlohmann::ordered_json{{"sessionId", "s1"}});
  ASSERT_TRUE(WaitUntil([&] {
    return good->SentCount() == 1 && phone->SentCount() == 1 && rec->Has(base::Level::Debug, "local event dropped");
  }));

  (void)good->Close();
  (void)phone->Close();
  ev->Publish("sync", nlohmann::ordered_json{{"sessionId", "s2"}});
  // Still registered: it never closed.
  ASSERT_TRUE(WaitUntil([&] { return bad->SentCount() == 1; }));
  EXPECT_EQ(bad->Sent()[0], R"({"kind":"sync","data":{"sessionId":"s2"}})");
  EXPECT_EQ(good->SentCount(), 1u);
  EXPECT_EQ(phone->SentCount(), 1u);
  EXPECT_FALSE(rec->Has(base::Level::Warn, kTooSlow));
}

TEST(Events, AChannelThatFallsBehindIsClosedAndTheOthersGetEverythingInOrder) {
  // Small events fill the queue by their number, large ones by their bytes.
  for (size_t pad : {size_t(10), size_t(60000)}) {
    SCOPED_TRACE(pad);
    auto rec = std::make_shared<RecordingHandler>();
    auto ev = std::make_shared<Events>(base::Logger(rec));
    auto stuck = std::make_shared<GatedChannel>();
    auto good = std::make_shared<FakeChannel>("events");
    auto phone = std::make_shared<FakeChannel>("events");
    ev->addLocalEvents(stuck);
    ev->addLocalEvents(good);
    ev->addPeerEvents(phone);
    stuck->Deliver(R"({"kind":"focus","focused":true})");
    ASSERT_TRUE(ev->LocalClientFocused());

    auto data = [&](int i) {
      return nlohmann::ordered_json{{"sessionId", std::string(pad, 's')}, {"status", base::Format("%06d", i)}};
    };
    auto encoded = [&](int i) {
      nlohmann::ordered_json e;
      e["kind"] = "terminalStatus";
      e["data"] = data(i);
      return base::EncodeJSON(e);
    };
    int published = 0;
    // The healthy channels are kept well within the bound.
    auto publish = [&] {
      ASSERT_TRUE(WaitUntil([&] {
        return good->SentCount() + 64 > size_t(published) && phone->SentCount() + 64 > size_t(published);
      }));
      ev->Publish("terminalStatus", data(published++));
    };

    publish();
    ASSERT_TRUE(stuck->WaitEntered());  // its first event is in flight
    size_t fill = 0;  // events the stuck channel's queue holds when full
    while (fill < kEventsQueueMessages && fill * encoded(0).size() < kEventsQueueBytes) ++fill;
    for (size_t i = 0; i < fill; ++i) publish();
    EXPECT_FALSE(rec->Has(base::Level::Warn, kTooSlow));
    EXPECT_TRUE(ev->LocalClientFocused());

    publish();  // one too many
    EXPECT_TRUE(rec->Has(base::Level::Warn, kTooSlow));
    EXPECT_FALSE(ev->LocalClientFocused());  // a dropped client's focus ends with it
    for (int i = 0; i < 50; ++i) publish();

    ASSERT_TRUE(WaitUntil([&] {
      return good->SentCount() == size_t(published) && phone->SentCount() == size_t(published);
    }));
    std::vector<std::string> want;
    for (int i = 0; i < published; ++i) want.push_back(encoded(i));
    EXPECT_EQ(good->Sent(), want);
    EXPECT_EQ(phone->Sent(), want);
    EXPECT_FALSE(good->Closed());
    EXPECT_FALSE(phone->Closed());

    // The stuck send is never cut short; once it returns the channel closes
    // without the events that were queued behind it.
    EXPECT_FALSE(stuck->Closed());
    stuck->Release();
    ASSERT_TRUE(WaitUntil([&] { return stuck->Closed(); }));
    EXPECT_EQ(stuck->Sent(), std::vector<std::string>{want[0]});
  }
}

TEST(Events, AChannelThatBuffersInsteadOfSendingIsHeldThenClosedAsTooSlow) {
  auto rec = std::make_shared<RecordingHandler>();
  auto ev = std::make_shared<Events>(base::Logger(rec));
  auto slow = std::make_shared<FakeChannel>("events");
  auto stuck = std::make_shared<FakeChannel>("events");
  auto good = std::make_shared<FakeChannel>("events");
  ev->addLocalEvents(slow);
  ev->addLocalEvents(stuck);
  ev->addLocalEvents(good);
  auto data = [](int i) { return nlohmann::ordered_json{{"n", i}}; };

  // Channels whose transport holds more than the bound get nothing more
  // until it drains.
  slow->SetBuffered(kEventsQueueBytes + 1);
  stuck->SetBuffered(kEventsQueueBytes + 1);
  int published = 0;
  for (; published < 10; ++published) ev->PublishLocal("n", data(published));
  ASSERT_TRUE(WaitUntil([&] { return good->SentCount() == 10; }));
  EXPECT_EQ(slow->SentCount(), 0u);
  EXPECT_EQ(stuck->SentCount(), 0u);

  // The one that drains gets what waited, in order.
  slow->SetBuffered(0);
  ASSERT_TRUE(WaitUntil([&] { return slow->SentCount() == 10; }));
  EXPECT_EQ(slow->Sent(), good->Sent());

  // The one that never drains fills its queue and is closed as too slow;
  // the others go on.
  for (; published < int(kEventsQueueMessages) + 20; ++published) {
    ASSERT_TRUE(WaitUntil([&] { return good->SentCount() + 64 > size_t(published); }));
    ev->PublishLocal("n", data(published));
  }
  ASSERT_TRUE(WaitUntil([&] { return stuck->Closed(); }));
  EXPECT_TRUE(rec->Has(base::Level::Warn, kTooSlow));
  EXPECT_EQ(stuck->SentCount(), 0u);
  ASSERT_TRUE(WaitUntil([&] { return good->SentCount() == size_t(published) && slow->SentCount() == size_t(published); }));
  EXPECT_FALSE(slow->Closed());
}

TEST(Events, DestructionStopsAndJoinsTheSenders) {
  auto ev = std::make_shared<Events>();
  auto a = std::make_shared<FakeChannel>("events");
  auto b = std::make_shared<GatedChannel>();
  auto phone = std::make_shared<FakeChannel>("events");
  ev->addLocalEvents(a);
  ev->addLocalEvents(b);
  ev->addPeerEvents(phone);
  for (int i = 0; i < 10; ++i) ev->Publish("sync", nlohmann::ordered_json{{"sessionId", std::to_string(i)}});
  ASSERT_TRUE(b->WaitEntered());
  // A send in progress is waited for.
  std::thread release([&] { b->Release(); });
  ev.reset();
  release.join();
  // Every sender has ended and let go of its channel.
  EXPECT_EQ(a.use_count(), 1);
  EXPECT_EQ(b.use_count(), 1);
  EXPECT_EQ(phone.use_count(), 1);
}

TEST(Events, SendersOfClosedChannelsEnd) {
  auto ev = std::make_shared<Events>();
  std::vector<std::shared_ptr<FakeChannel>> closed;
  for (int i = 0; i < 20; ++i) {
    auto ch = std::make_shared<FakeChannel>("events");
    if (i % 2) ev->addLocalEvents(ch);
    else ev->addPeerEvents(ch);
    ev->Publish("sync", nlohmann::ordered_json::object());
    (void)ch->Close();
    closed.push_back(ch);
  }
  // Their senders let go of them without waiting for the Events object.
  for (auto& ch : closed) EXPECT_TRUE(WaitUntil([&] { return ch.use_count() == 1; }));
  auto open = std::make_shared<FakeChannel>("events");
  ev->addLocalEvents(open);
  ev->Publish("sync", nlohmann::ordered_json::object());
  EXPECT_TRUE(WaitUntil([&] { return open->SentCount() == 1; }));
}

TEST(Events, LocalFocusCountsFor120Seconds) {
  auto t = std::chrono::system_clock::time_point{} + 1000h;
  auto ev = std::make_shared<Events>(base::Logger(), nullptr, [&] { return t; });
  auto a = std::make_shared<FakeChannel>("events");
  ev->addLocalEvents(a);
  EXPECT_FALSE(ev->LocalClientFocused());

  // Reports that are not focus reports change nothing.
  for (std::string_view junk : {"not json", R"({"kind":"blur","focused":true})", R"([1,2])", R"({"focused":true})"}) {
    a->Deliver(junk);
    EXPECT_FALSE(ev->LocalClientFocused()) << junk;
  }

  a->Deliver(R"({"kind":"focus","focused":true})");
  const auto start = t;
  t = start + 119s;
  EXPECT_TRUE(ev->LocalClientFocused());
  t = start + 121s;
  EXPECT_FALSE(ev->LocalClientFocused());

  a->Deliver(R"({"kind":"focus","focused":true})");
  EXPECT_TRUE(ev->LocalClientFocused());
  a->Deliver(R"({"kind":"focus","focused":false})");
  EXPECT_FALSE(ev->LocalClientFocused());

  a->Deliver(R"({"kind":"focus","focused":true})");
  (void)a->Close();
  EXPECT_FALSE(ev->LocalClientFocused());
}

TEST(Events, PeerFocusTellsTheWarmUp) {
  auto warm = std::make_shared<RecordingWarmUp>();
  auto ev = std::make_shared<Events>(base::Logger(), warm);
  auto phone = std::make_shared<FakeChannel>("events");
  ev->addPeerEvents(phone);

  phone->Deliver(R"({"kind":"focus","focused":true,"platform":"web"})");
  phone->Deliver(R"({"kind":"focus","focused":false,"platform":"android"})");
  phone->Deliver(R"({"kind":"focus","focused":true,"platform":"ios"})");
  phone->Deliver("{broken");
  phone->Deliver(R"({"kind":"other","focused":true})");
  (void)phone->Close();

  std::lock_guard l(warm->mu);
  ASSERT_EQ(warm->calls.size(), 4u);
  struct Want {
    bool open;
    std::string platform;
    bool start;
  };
  const Want want[] = {{true, "", false}, {true, "", true}, {false, "android", true}, {true, "ios", true}};
  for (size_t i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(warm->calls[i].client, phone.get());
    EXPECT_EQ(warm->calls[i].open, want[i].open);
    EXPECT_EQ(warm->calls[i].platform, want[i].platform);
    EXPECT_EQ(warm->calls[i].start, want[i].start);
  }
  EXPECT_EQ(warm->dropped, std::vector<const DataChannel*>{phone.get()});
  EXPECT_FALSE(ev->LocalClientFocused());  // a phone's focus is not a local client's
}

TEST(Events, PublisherAndCallbacksOutliveTheEventsObject) {
  auto ch = std::make_shared<FakeChannel>("events");
  EventsFunc publish;
  {
    auto ev = std::make_shared<Events>();
    ev->addLocalEvents(ch);
    publish = ev->Publisher();
  }
  publish("sync", nlohmann::ordered_json::object());
  ch->Deliver(R"({"kind":"focus","focused":true})");
  (void)ch->Close();
  EXPECT_EQ(ch->SentCount(), 0u);
}

}  // namespace
}  // namespace quenlor::peer
