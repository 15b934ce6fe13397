#include "agent/internal/peer/events.h"

#include <gtest/gtest.h>

#include "agent/internal/peer/fake_channel_test.h"

namespace quenlor::peer {
namespace {

using testing::FakeChannel;
using testing::RecordingHandler;
using namespace std::chrono_literals;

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
  const std::string want = R"({"kind":"terminalStatus","data":{"sessionId":"abc","status":"busy"}})";
  EXPECT_EQ(local->Sent(), std::vector<std::string>{want});
  EXPECT_EQ(phone->Sent(), std::vector<std::string>{want});

  ev->PublishLocal("notify", nlohmann::ordered_json{{"title", "Done"}});
  EXPECT_EQ(local->SentCount(), 2u);
  EXPECT_EQ(phone->SentCount(), 1u);
  EXPECT_EQ(local->Sent()[1], R"({"kind":"notify","data":{"title":"Done"}})");

  // The publisher handed to control services goes to both sets as well.
  ev->Publisher()("automations", nlohmann::ordered_json::object());
  EXPECT_EQ(local->Sent()[2], R"({"kind":"automations","data":{}})");
  EXPECT_EQ(phone->SentCount(), 2u);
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
  EXPECT_EQ(good->SentCount(), 1u);
  EXPECT_EQ(phone->SentCount(), 1u);
  EXPECT_TRUE(rec->Has(base::Level::Debug, "local event dropped"));

  (void)good->Close();
  (void)phone->Close();
  ev->Publish("sync", nlohmann::ordered_json{{"sessionId", "s2"}});
  EXPECT_EQ(bad->SentCount(), 1u);  // still registered: it never closed
  EXPECT_EQ(good->SentCount(), 1u);
  EXPECT_EQ(phone->SentCount(), 1u);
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
