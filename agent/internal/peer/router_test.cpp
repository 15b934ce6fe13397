#include "agent/internal/peer/router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/internal/localclient/localclient.h"
#include "agent/internal/peer/fake_channel_test.h"

#include "pkg/base/stop.h"
#include "quenlor/v1/control.pb.h"
#include "testsupport/log_records.h"
#include "testsupport/tempdir.h"

namespace quenlor::peer {
namespace {

using testing::FakeChannel;
using testing::FakeOpener;
using testsupport::LogRecords;
using testsupport::WaitUntil;

/// The services the daemon registers, as stand-ins that keep the channels
/// they are handed, by the service's name.
class Services {
 public:
  explicit Services(Router& router) {
    router.Handle("ctl", keep("ctl"));
    router.HandlePrefix("sync-", keep("sync"));
    router.HandlePrefix("bundle-", keep("bundle"));
    router.HandlePrefix("fwd-", keep("fwd"));
    router.HandlePrefix("exec-", keep("exec"));
  }
  /// "<service> <label>" of every channel handed over so far, in order.
  std::vector<std::string> Got() {
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  ChannelHandler keep(std::string name) {
    return [this, name](DataChannelPtr ch, std::shared_ptr<ChannelOpener> opener, base::Logger) {
      EXPECT_TRUE(opener) << name;
      std::lock_guard lk(mu_);
      got_.push_back(name + " " + ch->Label());
    };
  }
  std::mutex mu_;
  std::vector<std::string> got_;
};

TEST(ChannelRouter, RoutesByLabel) {
  struct Case {
    std::string label;
    std::string want;  // the service's name; "events" the router's own; "" unknown
  };
  const Case cases[] = {
      {"ctl", "ctl"},
      {"ctlx", ""},
      {"Ctl", ""},
      {"events", "events"},
      {"Events", ""},
      {"exec-", "exec"},
      {"exec-7f3a", "exec"},
      {"exec", ""},
      {"fwd-", "fwd"},
      {"fwd-8080", "fwd"},
      {"fwd", ""},
      {"sync-", "sync"},
      {"sync-abc", "sync"},
      {"bundle-abc", "bundle"},
      {"sync", ""},
      {"term-1", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("label \"" + c.label + "\"");
    auto rec = std::make_shared<LogRecords>();
    auto events = std::make_shared<Events>();
    auto router = NewRouter(base::Logger(rec), events);
    Services services(*router);
    auto ch = std::make_shared<FakeChannel>(c.label);
    router->serveChannel(ch, std::make_shared<FakeOpener>(), base::Logger(rec));

    const bool unknown = rec->Has(base::Level::Warn, "unknown data channel label; closing");
    if (c.want.empty()) {
      EXPECT_TRUE(ch->Closed());
      ASSERT_TRUE(unknown);
      EXPECT_EQ(rec->Attrs("unknown data channel label; closing").at(0).at("label"), c.label);
      EXPECT_TRUE(services.Got().empty());
    } else if (c.want == "events") {
      EXPECT_FALSE(ch->Closed());
      events->Publish("sync", {{"sessionId", "s1"}});
      EXPECT_TRUE(WaitUntil([&] { return ch->SentCount() == 1; }));
      EXPECT_EQ(ch->Sent().at(0), R"({"kind":"sync","data":{"sessionId":"s1"}})");
      EXPECT_TRUE(services.Got().empty());
    } else {
      EXPECT_FALSE(ch->Closed());
      EXPECT_FALSE(unknown);
      EXPECT_EQ(services.Got(), std::vector<std::string>{c.want + " " + c.label});
    }
    (void)ch->Close();
  }
}

TEST(ChannelRouter, ExactLabelsComeFirstThenTheLongestPrefix) {
  auto rec = std::make_shared<LogRecords>();
  auto events = std::make_shared<Events>();
  auto router = NewRouter(base::Logger(rec), events);
  std::mutex mu;
  std::vector<std::string> got;  // "<handler> <label>"
  auto handler = [&](std::string name) {
    return [&, name](DataChannelPtr ch, std::shared_ptr<ChannelOpener>, base::Logger) {
      std::lock_guard lk(mu);
      got.push_back(name + " " + ch->Label());
    };
  };
  router->HandlePrefix("a-", handler("short"));
  router->HandlePrefix("a-b-", handler("long"));
  router->HandlePrefix("a-b", handler("middle"));
  router->Handle("a-b-c", handler("exact"));
  router->HandlePrefix("ev", handler("ev"));
  router->Handle("x", handler("old"));
  router->Handle("x", handler("new"));  // a second registration replaces the first

  struct Case {
    std::string label;
    std::string want;  // empty: not handed to any handler
  };
  const Case cases[] = {
      {"a-", "short a-"},          {"a-z", "short a-z"},      {"a-b", "middle a-b"},
      {"a-bz", "middle a-bz"},     {"a-b-", "long a-b-"},     {"a-b-d", "long a-b-d"},
      {"a-b-c", "exact a-b-c"},    {"a-b-cd", "long a-b-cd"}, {"evx", "ev evx"},
      {"x", "new x"},              {"a", ""},                 {"events", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("label \"" + c.label + "\"");
    {
      std::lock_guard lk(mu);
      got.clear();
    }
    auto ch = std::make_shared<FakeChannel>(c.label);
    router->serveChannel(ch, std::make_shared<FakeOpener>(), base::Logger(rec));
    std::lock_guard lk(mu);
    if (c.want.empty()) {
      EXPECT_TRUE(got.empty());
    } else {
      EXPECT_EQ(got, std::vector<std::string>{c.want});
      EXPECT_FALSE(ch->Closed());
    }
  }
  // "events" is the router's own: it joined the fan-out; "a" was unknown.
  EXPECT_EQ(rec->Count(base::Level::Warn, "unknown data channel label; closing"), 1);
}

TEST(ChannelRouter, LongLabelIsCutInTheLog) {
  auto rec = std::make_shared<LogRecords>();
  auto router = NewRouter({}, nullptr);
  const std::string label(60000, 'x');
  auto ch = std::make_shared<FakeChannel>(label);
  router->serveChannel(ch, nullptr, base::Logger(rec));
  EXPECT_TRUE(ch->Closed());
  auto attrs = rec->Attrs("unknown data channel label; closing");
  ASSERT_EQ(attrs.size(), 1u);
  EXPECT_EQ(attrs[0].at("label"), std::string(64, 'x') + "…");
}

TEST(ChannelRouter, ServesTheLocalSocket) {
  testsupport::TempDir dir;
  auto rec = std::make_shared<LogRecords>();
  Deps deps;
  deps.Log = base::Logger(rec);
  auto events = std::make_shared<Events>();
  auto router = NewRouter(deps.Log, events);
  // Stand-ins of two services: "ctl" answers every request with ok, "exec-"
  // echoes what it gets.
  router->Handle("ctl", [](DataChannelPtr ch, std::shared_ptr<ChannelOpener>, base::Logger) {
    // The callback holds the channel, as a control object does; a closed
    // channel drops its callbacks.
    ch->OnMessage([c = ch](std::string_view m) {
      v1::CtlRequest req;
      if (!req.ParseFromString(std::string(m))) return;
      v1::CtlResponse resp;
      resp.set_req_id(req.req_id());
      resp.mutable_ok();
      (void)c->Send(resp.SerializeAsString());
    });
  });
  router->HandlePrefix("exec-", [](DataChannelPtr ch, std::shared_ptr<ChannelOpener> opener, base::Logger) {
    EXPECT_TRUE(opener);
    ch->OnMessage([c = ch](std::string_view m) { (void)c->Send("echo " + std::string(m)); });
  });
  base::Stop stop;
  std::thread server([&] {
    LocalHandlers h;
    h.events = events;
    h.route = router->Func();
    EXPECT_TRUE(ServeLocal(stop, dir.path(), deps, base::Logger(rec), h));
  });
  struct Join {
    base::Stop& stop;
    std::thread& t;
    ~Join() {
      stop.Raise();
      t.join();
    }
  } join{stop, server};

  std::unique_ptr<localclient::Client> client;
  ASSERT_TRUE(WaitUntil([&] {
    auto c = localclient::Dial(dir.path(), "router test");
    if (!c) return false;
    client = std::move(*c);
    return true;
  }));

  // "ctl" was opened by Dial and is served by the service registered for it.
  v1::CtlRequest ping;
  ping.mutable_ping();
  auto pong = client->Call(ping, std::chrono::seconds(10));
  ASSERT_TRUE(pong) << pong.error().message();
  EXPECT_TRUE(pong->has_ok());

  for (const char* label : {"ctlx", "exec"}) {
    SCOPED_TRACE(label);
    auto ch = client->Open(label);
    ASSERT_TRUE(ch) << ch.error().message();
    EXPECT_TRUE(WaitUntil([&] { return (*ch)->Msgs.ended(); }));  // the agent closed it
  }
  // "exec-" reaches its service, whose answers reach the local client.
  auto exec = client->Open("exec-1");
  ASSERT_TRUE(exec);
  ASSERT_TRUE((*exec)->Send("from the client"));
  EXPECT_EQ((*exec)->Msgs.RecvFor(std::chrono::seconds(10)), "echo from the client");
  EXPECT_EQ(rec->Count(base::Level::Warn, "unknown data channel label; closing"), 2);

  // The local socket's own "events" reach the same fan-out.
  auto ev = client->Open("events");
  ASSERT_TRUE(ev);
  ASSERT_TRUE(WaitUntil([&] {
    events->Publish("gitChanged", {{"path", "app"}});
    return (*ev)->Msgs.RecvFor(std::chrono::milliseconds(50)).has_value();
  }));
  client->Close();
}

}  // namespace
}  // namespace quenlor::peer
