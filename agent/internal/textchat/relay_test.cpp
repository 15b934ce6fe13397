// The relay channels, relayed texts, the answer check and topics, against
// the loopback stand-in of the text relay.
#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "agent/internal/textchat/fixture_test.h"
#include "agent/internal/textchat/internal.h"
#include "pkg/base/digest.h"
#include "pkg/base/hex.h"
#include "testsupport/stalled_listener.h"
#include "testsupport/text_relay.h"

namespace quenlor::textchat {
namespace {

using testsupport::StandIn;
using testsupport::TextRelay;
using namespace std::chrono_literals;

Chat ChatOf(const std::string& id, const std::string& title, const std::string& project) {
  Chat c;
  c.ID = id;
  c.Title = title;
  c.Project = project;
  return c;
}

/// A service whose channels are the relay's, over the stand-in.
class RelayTest : public tctest::TextChatTest {
 protected:
  std::shared_ptr<Service> MakeRelayed(const std::string& apiURL = "") {
    svc = Service::New(deps);
    svc->EnableRelay({apiURL.empty() ? relay.URL() : apiURL, [this] {
                        std::lock_guard lock(mu);
                        return token;
                      }});
    return svc;
  }
  std::shared_ptr<relayChannel> Relay(const std::string& name) {
    return std::dynamic_pointer_cast<relayChannel>(internals(*svc).channel(name));
  }
  /// A channel of its own over the stand-in, with the typing gap given.
  std::shared_ptr<relayChannel> Channel(const std::string& name, std::chrono::milliseconds typingEvery) {
    auto client = std::make_shared<const httpc::Client>();
    return std::make_shared<relayChannel>(name, RelayConfig{relay.URL(), [] { return std::string("tok"); }}, 4000, 0,
                                          typingEvery, client, client);
  }
  void Relayed(const std::string& channel, const std::string& from, const std::string& text) {
    svc->HandleRelayed(base::EncodeJSON(nlohmann::json{{"channel", channel}, {"from", from}, {"id", "m"}, {"text", text}}));
  }

  TextRelay relay;
  base::Stop ctx;
  std::string token = "device-token-1";
};

TEST_F(RelayTest, EnableRelayFilesBothChannelsThatPostSignedTexts) {
  struct Case {
    std::string channel;
    int maxLen, ack;
  } cases[] = {{"telegram", 4000, 60}, {"messenger", 2000, 0}};
  MakeRelayed();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    relay.Clear();
    auto ch = Relay(c.channel);
    ASSERT_TRUE(ch);
    EXPECT_EQ(ch->MaxLen(), c.maxLen);
    EXPECT_EQ(ch->AckAfter(), c.ack);
    ASSERT_TRUE(ch->Send(ctx, "conv 1/ü", "Hi “there” \"quoted\"\nline"));
    auto sent = relay.Texts();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].channel, c.channel);
    EXPECT_EQ(sent[0].to, "conv 1/ü");
    EXPECT_EQ(sent[0].text, "Hi “there” \"quoted\"\nline");
    EXPECT_EQ(sent[0].bearer, "device-token-1");
    EXPECT_EQ(sent[0].contentType, "application/json");
    EXPECT_EQ(sent[0].body.find("typing"), std::string::npos);
  }
}

TEST_F(RelayTest, EveryRequestCarriesTheTokenOfItsMoment) {
  MakeRelayed();
  auto ch = Relay("telegram");
  ASSERT_TRUE(ch->Send(ctx, "u1", "one"));
  {
    std::lock_guard lock(mu);
    token = "device-token-2";
  }
  ASSERT_TRUE(ch->Send(ctx, "u1", "two"));
  auto sent = relay.Texts();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].bearer, "device-token-1");
  EXPECT_EQ(sent[1].bearer, "device-token-2");
}

TEST_F(RelayTest, TrailingSlashesOfTheAddressAreDropped) {
  for (const std::string tail : {"", "/", "///"}) {
    SCOPED_TRACE("tail " + tail);
    relay.Clear();
    MakeRelayed(relay.URL() + tail);
    EXPECT_EQ(Relay("telegram")->url("/v1/agent/text/send"), relay.URL() + "/v1/agent/text/send");
    ASSERT_TRUE(Relay("telegram")->Send(ctx, "u1", "hi"));
    auto reqs = relay.Server().Requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().target, "/v1/agent/text/send");
  }
}

TEST_F(RelayTest, RefusedTextsGiveTheRelaysReason) {
  struct Case {
    std::string name, channel;
    int status;
    std::string body, want;
  } cases[] = {
      {"error text", "telegram", 400, R"({"error":"no such conversation"})",
       "sending the telegram reply failed: no such conversation (HTTP 400)"},
      {"not JSON", "messenger", 502, "<html>bad gateway</html>", "sending the messenger reply failed:  (HTTP 502)"},
      {"no error key", "telegram", 500, R"({"message":"x"})", "sending the telegram reply failed:  (HTTP 500)"},
      {"error not text", "telegram", 429, R"({"error":5})", "sending the telegram reply failed:  (HTTP 429)"},
      {"error past 16 KiB", "telegram", 400, R"({"pad":")" + std::string(17000, 'x') + R"(","error":"late"})",
       "sending the telegram reply failed:  (HTTP 400)"},
  };
  MakeRelayed();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay.Refuse(TextRelay::Route::Send, c.status, c.body);
    auto sent = Relay(c.channel)->Send(ctx, "u1", "hi");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), c.want);
  }
  // A relay that drops the connection gives the client's own error.
  relay.Script(TextRelay::Route::Send, {StandIn::Reply::Close()});
  auto sent = Relay("telegram")->Send(ctx, "u1", "hi");
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().Is(httpc::kTransport)) << sent.error().message();
}

TEST_F(RelayTest, RelayErrorMapsTheAnswer) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string want;  // "" for no error
  } cases[] = {
      {"2xx", 204, "", ""},
      {"413 whatever its body", 413, R"({"error":"payload too large"})", kTooBig},
      {"404 without error text", 404, "not found", "Quenlor's server can't send files yet"},
      {"404 with empty error", 404, R"({"error":""})", "Quenlor's server can't send files yet"},
      {"404 with error text", 404, R"({"error":"no such file"})", "telegram: no such file (HTTP 404)"},
      {"500 not JSON", 500, "oops", "telegram:  (HTTP 500)"},
      {"403 with error text", 403, R"({"error":"not your conversation"})", "telegram: not your conversation (HTTP 403)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httpc::Response r;
    r.status = c.status;
    r.body = c.body;
    auto got = relayError("telegram", r);
    if (c.want.empty()) {
      EXPECT_TRUE(got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

TEST_F(RelayTest, TypingSignalsAreThrottledPerRecipient) {
  struct Case {
    std::string name;
    std::chrono::milliseconds every;
    std::vector<std::string> calls;
    size_t want;
  } cases[] = {
      {"same recipient within the gap", 1h, {"u1", "u1", "u1"}, 1},
      {"each recipient its own", 1h, {"u1", "u2", "u1", "u2#7"}, 3},
      {"no gap", 0ms, {"u1", "u1"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay.Clear();
    auto ch = Channel("telegram", c.every);
    for (const auto& to : c.calls) ch->Typing(ctx, to);
    auto typing = relay.Typings();
    EXPECT_EQ(typing.size(), c.want);
    EXPECT_TRUE(relay.Texts().empty());
    for (const auto& t : typing) {
      EXPECT_EQ(t.channel, "telegram");
      EXPECT_EQ(t.bearer, "tok");
    }
  }
}

TEST_F(RelayTest, AFailedTypingSignalStillHoldsTheNextBack) {
  MakeRelayed();
  relay.Refuse(TextRelay::Route::Send, 500, R"({"error":"down"})");
  // The relay's own gaps: 5 s on Telegram, 18 s on Messenger; these calls come at once.
  Relay("telegram")->Typing(ctx, "u1");
  Relay("telegram")->Typing(ctx, "u1");
  Relay("messenger")->Typing(ctx, "u1");
  Relay("messenger")->Typing(ctx, "u1");
  auto typing = relay.Typings();
  ASSERT_EQ(typing.size(), 2u);
  EXPECT_EQ(typing[0].channel, "telegram");
  EXPECT_EQ(typing[1].channel, "messenger");
  EXPECT_EQ(typing[1].body, R"({"channel":"messenger","to":"u1","typing":true})");
}

TEST_F(RelayTest, WithoutARelayEveryComputerAnswers) {
  Make();
  EXPECT_TRUE(internals(*svc).answersTexts());
  EXPECT_EQ(relay.HandlerChecks(), 0u);
}

TEST_F(RelayTest, TheAnswerCheckIsCachedAndKeepsItsAnswerOnFailures) {
  struct Step {
    std::string name;
    bool force;  // the cache is cleared first, as the settings view does
    std::vector<StandIn::Reply> script;
    bool want;
    size_t checks;  // checks made so far
  };
  MakeRelayed();
  relay.SetAnswers(false);
  std::vector<Step> steps;
  steps.push_back({"first check asks", false, {}, false, 1});
  steps.push_back({"cached", false, {}, false, 1});
  steps.push_back({"500 keeps the last", true, {StandIn::Reply::JSON(500, R"({"error":"x"})")}, false, 2});
  steps.push_back({"404 answers", true, {StandIn::Reply(404)}, true, 3});
  steps.push_back({"a body that doesn't decode keeps the last", true, {StandIn::Reply(200, "{answers")}, true, 4});
  steps.push_back({"answers false", true, {StandIn::Reply::JSON(200, R"({"answers":false})")}, false, 5});
  steps.push_back({"an answer not true or false keeps the last", true,
                   {StandIn::Reply::JSON(200, R"({"answers":"yes"})")}, false, 6});
  steps.push_back({"a body past 4 KiB keeps the last", true,
                   {StandIn::Reply::JSON(200, R"({"answers":true,"pad":")" + std::string(5000, 'x') + "\"}")}, false,
                   7});
  steps.push_back({"a dropped connection keeps the last", true, {StandIn::Reply::Close()}, false, 8});
  steps.push_back({"and is not retried at once", false, {}, false, 8});
  steps.push_back({"503 answers", true, {StandIn::Reply(503)}, true, 9});
  for (auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.force) {
      std::lock_guard lock(internals(*svc).mu);
      internals(*svc).handlerAt = {};
    }
    if (!s.script.empty()) relay.Script(TextRelay::Route::Handler, std::move(s.script));
    EXPECT_EQ(internals(*svc).answersTexts(), s.want);
    EXPECT_EQ(relay.HandlerChecks(), s.checks);
  }
  // Every check is signed with the device token.
  for (const auto& r : relay.Server().RequestsTo("GET", "/v1/agent/text/handler"))
    EXPECT_EQ(r.Header("Authorization"), "Bearer device-token-1");
}

TEST_F(RelayTest, AnAnswerCheckThatRunsOutOfTimeKeepsTheLastAnswer) {
  deps.Times.handlerCheckLimit = 100ms;
  MakeRelayed();
  {
    // The last answer was "no"; its time has passed.
    std::lock_guard lock(internals(*svc).mu);
    internals(*svc).handlerYes = false;
    internals(*svc).handlerAt = {};
  }
  relay.Script(TextRelay::Route::Handler, {StandIn::Reply::JSON(200, R"({"answers":true})").After(5s)});
  // The late "true" never arrives in time.
  EXPECT_FALSE(internals(*svc).answersTexts());
  EXPECT_FALSE(internals(*svc).answersTexts());
  // At most the one check reached the relay (a busy machine may not have got it there in time).
  EXPECT_LE(relay.HandlerChecks(), 1u);
}

TEST_F(RelayTest, TheAnswerCheckIsMadeAgainOnceItsTimeHasPassed) {
  deps.Times.handlerCheckEvery = 0ms;
  MakeRelayed();
  relay.SetAnswers(false);
  EXPECT_FALSE(internals(*svc).answersTexts());
  relay.SetAnswers(true);
  EXPECT_TRUE(internals(*svc).answersTexts());
  EXPECT_EQ(relay.HandlerChecks(), 2u);
}

TEST(DecodeRelayed, ReadsThePayload) {
  auto m = decodeRelayed(R"({"channel":"telegram","from":"123#9","id":"m1","text":"see these","files":[
      {"id":"f1","kind":"photo","name":"a.jpg","mime":"image/jpeg","size":2048},
      {"id":"f2","kind":"sticker"}]})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Channel, "telegram");
  EXPECT_EQ(m->From, "123#9");
  EXPECT_EQ(m->ID, "m1");
  EXPECT_EQ(m->Text, "see these");
  ASSERT_EQ(m->Files.size(), 2u);
  EXPECT_EQ(m->Files[0].ID, "f1");
  EXPECT_EQ(m->Files[0].Kind, "photo");
  EXPECT_EQ(m->Files[0].Name, "a.jpg");
  EXPECT_EQ(m->Files[0].Mime, "image/jpeg");
  EXPECT_EQ(m->Files[0].Size, 2048);
  EXPECT_EQ(m->Files[1].ID, "f2");
  EXPECT_EQ(m->Files[1].Name, "");
  EXPECT_EQ(m->Files[1].Size, 0);
}

TEST(DecodeRelayed, RefusesWhatIsNotARelayedText) {
  for (const char* payload : {"", "not json", "[1,2]", "\"text\"", R"({"channel":"telegram","from":5})",
                              R"({"channel":"telegram","from":"u1","text":["a"]})",
                              R"({"channel":"telegram","from":"u1","files":{"id":"f"}})",
                              R"({"channel":"telegram","from":"u1","files":["f"]})",
                              R"({"channel":"telegram","from":"u1","files":[{"id":"f","size":"big"}]})",
                              R"({"channel":"telegram","from":"u1","files":[{"id":"f","size":1.5}]})"}) {
    SCOPED_TRACE(payload);
    EXPECT_FALSE(decodeRelayed(payload));
  }
}

TEST_F(RelayTest, RelayedTextsFromOtherPlacesAreDropped) {
  MakeRelayed();
  struct Case {
    std::string payload, key;
  } cases[] = {
      {R"({"channel":"imessage","from":"d1","id":"1","text":"help"})", "imessage:d1"},
      {R"({"channel":"sms","from":"d2","id":"1","text":"help"})", "sms:d2"},
      {R"({"channel":"Telegram","from":"d3","id":"1","text":"help"})", "Telegram:d3"},
      {R"({"channel":"telegram","from":"","id":"1","text":"help"})", "telegram:"},
      {R"({"channel":"telegram","id":"1","text":"help"})", "telegram:"},
      {R"({"channel":"telegram","from":"d4","id":"1","text":"help")", "telegram:d4"},
  };
  for (const auto& c : cases) svc->HandleRelayed(c.payload);
  // A good text after them is answered; none of them made a sender or an answer.
  Relayed("telegram", "ok", "help");
  ASSERT_TRUE(relay.WaitTextTo("ok", "recent chats"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    std::lock_guard lock(internals(*svc).mu);
    EXPECT_EQ(internals(*svc).peers.count(c.key), 0u);
  }
  svc.reset();  // joins the handling tasks
  // Only the good sender was answered (with the help text, and whatever
  // else a first text brings).
  for (const auto& t : relay.Texts()) {
    EXPECT_EQ(t.to, "ok") << t.text;
    EXPECT_EQ(t.channel, "telegram");
  }
}

TEST_F(RelayTest, RelayedTextsOfOneSenderAreAnsweredInTheirOrder) {
  Project("shop");
  MakeRelayed();
  const std::vector<std::string> texts = {"help", "status", "projects", "chats", "help", "status", "projects"};
  // The answers one by one, handled on this task, to another sender.
  for (const auto& t : texts) {
    Inbound m{.Channel = "messenger", .From = "ref", .ID = "", .Text = t, .Files = {}};
    svc->Handle(m);
  }
  const auto want = relay.TextsTo("ref");
  ASSERT_GE(want.size(), texts.size());
  for (const auto& t : texts) Relayed("messenger", "phone", t);
  ASSERT_TRUE(relay.WaitTexts(2 * want.size()));
  EXPECT_EQ(relay.TextsTo("phone"), want);
  for (const auto& s : relay.Texts()) EXPECT_EQ(s.channel, "messenger");
}

/// The entries of a folder of /proc/self ("task": threads, "fd": descriptors).
size_t procEntries(const char* folder) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(std::string("/proc/self/") + folder)) {
    (void)e;
    ++n;
  }
  return n;
}

TEST_F(RelayTest, AFloodOfSendersWhileTheRelayIsDownIsServedByAFewHandlers) {
  // The relay takes no connection: every reply waits on its request.
  testsupport::StalledListener down;
  ASSERT_NE(down.Port(), 0);
  MakeRelayed("http://127.0.0.1:" + std::to_string(down.Port()));
  const size_t threads = procEntries("task"), fds = procEntries("fd");
  constexpr int kSenders = 2000;
  for (int i = 0; i < kSenders; i++) Relayed("messenger", "s" + std::to_string(i), "help");
  // Every handler is stuck on a reply.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return down.Waiting() >= static_cast<int>(kHandlers); }));
  // A handler and the limit of its reply each, and the few descriptors of
  // one request each.
  EXPECT_LE(procEntries("task"), threads + 2 * kHandlers + 4);
  EXPECT_LE(procEntries("fd"), fds + 4 * kHandlers);
  std::lock_guard lock(internals(*svc).mu);
  EXPECT_EQ(internals(*svc).peers.size(), kMaxSenders) << "senders beyond the cap are refused";
  size_t waiting = 0;
  for (const auto& [key, p] : internals(*svc).peers) waiting += p->inbox.size();
  EXPECT_EQ(waiting, kMaxSenders - kHandlers) << "each sender's text waits for its turn";
}

TEST_F(RelayTest, OneSendersFloodWhileTheRelayIsDownKeepsOnlyItsNewestTexts) {
  testsupport::StalledListener down;
  ASSERT_NE(down.Port(), 0);
  MakeRelayed("http://127.0.0.1:" + std::to_string(down.Port()));
  Relayed("messenger", "phone", "help");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return down.Waiting() >= 1; }));
  struct Case {
    std::string name;
    size_t bytes;
    int count;
    size_t kept;  ///< the newest texts that stay waiting
  } cases[] = {
      {"far above any channel's limit", 3u << 20, 60, 0},
      {"a long one each", kMaxTextBytes, 60, kInboxBytes / kMaxTextBytes - 1},
      {"many short ones", 10, 60, kInboxTexts},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One payload, its number written in place: a flood of big texts is cheap to make.
    std::string payload =
        base::EncodeJSON(nlohmann::json{{"channel", "messenger"}, {"from", "phone"}, {"text", std::string(c.bytes, 'x')}});
    const size_t at = payload.find("xxx");
    for (int i = 0; i < c.count; i++) {
      payload.replace(at, 3, std::to_string(100 + i));
      svc->HandleRelayed(payload);
    }
    std::lock_guard lock(internals(*svc).mu);
    auto& inbox = internals(*svc).peers.at("messenger:phone")->inbox;
    size_t bytes = 0;
    for (const auto& m : inbox) bytes += m.Text.size();
    EXPECT_LE(bytes, kInboxBytes);
    ASSERT_EQ(inbox.size(), c.kept);
    for (size_t i = 0; i < c.kept; i++)
      EXPECT_EQ(inbox[i].Text.substr(0, 3), std::to_string(100 + c.count - c.kept + i)) << "the oldest go first";
  }
}

TEST_F(RelayTest, FilesOfARelayedTextAreFetchedFromTheRelay) {
  const std::string shop = Project("shop", {{"c1", Entry("Fix login", 100)}});
  MakeRelayed();
  relay.PutFile("f/1", "the photo's bytes");
  svc->HandleRelayed(R"({"channel":"messenger","from":"u 1","id":"m9","text":"look","files":[
      {"id":"f/1","kind":"photo","name":"IMG 1.jpg","mime":"image/jpeg","size":17},
      {"id":"gone","kind":"video"}]})");
  // Other texts (the chat's announcement) may come before or after this one: wait for it by content.
  ASSERT_TRUE(relay.WaitTextTo("u 1", "Couldn't get your video: messenger: no such file (HTTP 404)."))
      << testing::PrintToString(relay.TextsTo("u 1"));
  auto fetches = relay.Fetches();
  ASSERT_EQ(fetches.size(), 2u);
  EXPECT_EQ(fetches[0].channel, "messenger");
  EXPECT_EQ(fetches[0].from, "u 1");
  EXPECT_EQ(fetches[0].id, "f/1");
  EXPECT_EQ(fetches[0].bearer, "device-token-1");
  EXPECT_EQ(fetches[1].id, "gone");
  std::vector<std::string> saved;
  for (const auto& e : std::filesystem::directory_iterator(shop + "/recordings/attachments"))
    saved.push_back(e.path().string());
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_NE(saved[0].find("IMG"), std::string::npos) << saved[0];
  std::ifstream in(saved[0]);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the photo's bytes");
}

TEST_F(RelayTest, TheStandInReadsTheChannelsOwnUploads) {
  MakeRelayed();
  const std::string path = dir.Join("shot \"1\".png");
  std::string content(5 * 1024 * 1024 + 3, 'p');
  for (size_t i = 0; i < content.size(); i += 4099) content[i] = static_cast<char>(i);
  std::ofstream(path, std::ios::binary) << content;
  OutFile f;
  f.Path = path;
  f.Name = "shot \"1\".png";
  f.Kind = "photo";
  f.Caption = "the login page";
  ASSERT_TRUE(Relay("telegram")->SendFile(ctx, "123#4", f));
  auto ups = relay.Uploads();
  ASSERT_EQ(ups.size(), 1u);
  const auto& u = ups[0];
  EXPECT_TRUE(u.wellFormed);
  EXPECT_EQ(u.bearer, "device-token-1");
  EXPECT_EQ(u.fields, (std::map<std::string, std::string>{
                          {"channel", "telegram"}, {"to", "123#4"}, {"kind", "photo"}, {"caption", "the login page"}}));
  EXPECT_EQ(u.order.back(), "file");
  EXPECT_EQ(u.fileName, "shot \"1\".png");
  EXPECT_EQ(u.fileType, "image/png");
  EXPECT_EQ(u.fileSize, content.size());
  EXPECT_EQ(u.fileSha256, TextRelay::Sha256(content));
}

// --- topics ---

TEST(TopicName, IsTheTitleAndTheProjectsFolder) {
  struct Case {
    std::string project, want;
  } cases[] = {
      {"/home/me/code/shop", "Fix login · shop"},
      {"/home/me/code/shop/", "Fix login · shop"},
      {"", "Fix login"},
      {".", "Fix login"},
      {"/", "Fix login"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project);
    Chat chat = ChatOf("c1", "Fix login", c.project);
    EXPECT_EQ(topicName(chat), c.want);
  }
}

TEST(BaseTo, IsTheAddressBeforeTheFirstHash) {
  EXPECT_EQ(baseTo("123#4#5"), "123");
  EXPECT_EQ(baseTo("123"), "123");
  EXPECT_EQ(baseTo("#4"), "");
}

TEST_F(RelayTest, CreateTopicTakesOnlyATopicOfTheConversation) {
  struct Case {
    std::string name, to;
    std::vector<StandIn::Reply> script;  // none: the relay makes one
    std::string want, err;
  } cases[] = {
      {"made", "123", {}, "123#1", ""},
      {"from inside a topic", "123#9", {StandIn::Reply::JSON(200, R"({"to":"123#40"})")}, "123#40", ""},
      {"another conversation", "123", {StandIn::Reply::JSON(200, R"({"to":"1234#5"})")}, "", "unexpected topic answer"},
      {"the conversation itself", "123", {StandIn::Reply::JSON(200, R"({"to":"123"})")}, "", "unexpected topic answer"},
      {"an empty topic", "123", {StandIn::Reply::JSON(200, R"({"to":"123#"})")}, "", "unexpected topic answer"},
      {"not JSON", "123", {StandIn::Reply(200, "ok")}, "", "unexpected topic answer"},
      {"refused", "123", {StandIn::Reply::JSON(403, R"({"error":"topics are off"})")}, "",
       "telegram: topics are off (HTTP 403)"},
  };
  MakeRelayed();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay.Clear();
    if (!c.script.empty()) relay.Script(TextRelay::Route::Topic, std::move(c.script));
    auto got = Relay("telegram")->CreateTopic(ctx, c.to, "Fix login · shop");
    auto topics = relay.Topics();
    ASSERT_EQ(topics.size(), 1u);
    EXPECT_EQ(topics[0].channel, "telegram");
    EXPECT_EQ(topics[0].to, c.to);
    EXPECT_EQ(topics[0].name, "Fix login · shop");
    EXPECT_EQ(topics[0].bearer, "device-token-1");
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
  auto none = Relay("messenger")->CreateTopic(ctx, "123", "x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "messenger has no topics");
  EXPECT_EQ(relay.Topics().size(), 1u);
}

TEST_F(RelayTest, OpenTopicMakesOneTopicPerChatAndProjectAndBindsIt) {
  MakeRelayed();
  auto p = internals(*svc).peerFor("telegram:123");
  const Chat shop = ChatOf("c1", "Fix login", "/code/shop");
  const Chat other = ChatOf("c1", "Fix login", "/code/till");
  struct Step {
    std::string name;
    Chat chat;
    std::string wantKey;
    bool made;
    size_t topics;  // topic requests so far
  } steps[] = {
      {"a new topic", shop, "telegram:123#1", true, 1},
      {"found again", shop, "telegram:123#1", false, 1},
      {"the same id in another project", other, "telegram:123#2", true, 2},
      {"each has its own", shop, "telegram:123#1", false, 2},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    std::shared_ptr<peerState> topic;
    bool made = !s.made;
    ASSERT_TRUE(internals(*svc).openTopic(p, s.chat, &topic, &made));
    ASSERT_TRUE(topic);
    EXPECT_EQ(topic->key, s.wantKey);
    EXPECT_EQ(topic->channel, "telegram");
    EXPECT_EQ(made, s.made);
    EXPECT_EQ(relay.Topics().size(), s.topics);
    const auto bound = svc->GetSettings().Current;
    ASSERT_EQ(bound.count(s.wantKey), 1u);
    EXPECT_EQ(bound.at(s.wantKey).ChatID, s.chat.ID);
    EXPECT_EQ(bound.at(s.wantKey).Project, s.chat.Project);
    EXPECT_TRUE(bound.at(s.wantKey).Held);
    std::lock_guard lock(internals(*svc).mu);
    EXPECT_EQ(topic->lastChat, s.chat.ID);
  }
  EXPECT_EQ(relay.Topics()[1].name, "Fix login · till");
  // The topic's own peer is that topic, and it takes texts there.
  auto topic = internals(*svc).peerFor("telegram:123#1");
  internals(*svc).reply(topic, "in the topic");
  ASSERT_EQ(relay.TextsTo("123#1"), std::vector<std::string>{"in the topic"});
}

TEST_F(RelayTest, OpenTopicFailsWhereNoTopicCanBeHad) {
  MakeRelayed();
  const Chat chat = ChatOf("c1", "Fix login", "/code/shop");
  tg = std::make_shared<tctest::FakeChannel>("plain");
  svc->AddChannel(tg);
  struct Case {
    std::string name, key;
    std::vector<StandIn::Reply> script;
    size_t requests;
  } cases[] = {
      {"a topic already", "telegram:123#4", {}, 0},
      {"messenger has none", "messenger:123", {}, 0},
      {"a channel without topics", "plain:123", {}, 0},
      {"the relay refuses", "telegram:123", {StandIn::Reply::JSON(500, R"({"error":"x"})")}, 1},
      {"the relay answers nonsense", "telegram:123", {StandIn::Reply::JSON(200, R"({"to":"9#1"})")}, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay.Clear();
    if (!c.script.empty()) relay.Script(TextRelay::Route::Topic, std::move(c.script));
    std::shared_ptr<peerState> topic;
    bool made = true;
    EXPECT_FALSE(internals(*svc).openTopic(internals(*svc).peerFor(c.key), chat, &topic, &made));
    EXPECT_FALSE(topic);
    EXPECT_FALSE(made);
    EXPECT_EQ(relay.Topics().size(), c.requests);
  }
  EXPECT_TRUE(svc->GetSettings().Current.empty());
}

TEST_F(RelayTest, TopicNamesHideSecrets) {
  secrets = {"hunter2-very-secret"};
  MakeRelayed();
  const Chat chat = ChatOf("c1", "Use hunter2-very-secret here", "/code/shop");
  ASSERT_TRUE(internals(*svc).openTopic(internals(*svc).peerFor("telegram:123"), chat, nullptr, nullptr));
  ASSERT_EQ(relay.Topics().size(), 1u);
  EXPECT_EQ(relay.Topics()[0].name, "Use [hidden key] here · shop");
}

TEST_F(RelayTest, OnlyATopicWithoutABindingIsUnbound) {
  MakeRelayed();
  auto main = internals(*svc).peerFor("telegram:123");
  auto topic = internals(*svc).peerFor("telegram:123#8");
  EXPECT_FALSE(internals(*svc).topicUnbound(main));
  EXPECT_TRUE(internals(*svc).topicUnbound(topic));
  svc->UpdateSettings([](Settings& s) { s.Current["telegram:123#8"] = {.ChatID = "c1", .Project = "/p", .Held = false}; });
  EXPECT_FALSE(internals(*svc).topicUnbound(topic));
  EXPECT_TRUE(internals(*svc).topicUnbound(internals(*svc).peerFor("telegram:123#9")));
  svc->UpdateSettings([](Settings& s) { s.Current["telegram:123"] = {.ChatID = "c1", .Project = "/p", .Held = true}; });
  EXPECT_FALSE(internals(*svc).topicUnbound(main));
}

// --- the stand-in's file routes, which the file tests rely on ---

TEST_F(RelayTest, TheStandInReadsAStreamedFormPartByPart) {
  // A file whose bytes hold the start of the form's delimiter in places.
  std::string content;
  for (int i = 0; content.size() < 3 * 1024 * 1024; i++) {
    const char filler = static_cast<char>(i * 31);
    if (i % 97 == 0)
      content += i % 2 ? "\r\n--boun" : "\r\n-";
    else
      content += filler == 'd' ? 'x' : filler;  // never completes the delimiter
  }
  const std::string b = "bound";
  std::string form;
  for (auto [k, v] : {std::pair{"channel", "telegram"}, {"to", "123#4"}, {"kind", "document"}, {"caption", ""}})
    form += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  form += "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".apk\"\r\n" +
          "Content-Type: application/vnd.android.package-archive\r\n\r\n" + content + "\r\n--" + b + "--\r\n";
  httpc::Client client;
  httpc::Request req;
  req.method = "POST";
  req.url = relay.URL() + "/v1/agent/text/file";
  req.headers = {{"Content-Type", "multipart/form-data; boundary=" + b}, {"Authorization", "Bearer t"}};
  req.body = form;
  auto r = client.Do(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  auto ups = relay.Uploads();
  ASSERT_EQ(ups.size(), 1u);
  const auto& u = ups[0];
  EXPECT_TRUE(u.wellFormed);
  EXPECT_EQ(u.bearer, "t");
  EXPECT_EQ(u.fields.at("channel"), "telegram");
  EXPECT_EQ(u.fields.at("to"), "123#4");
  EXPECT_EQ(u.fields.at("kind"), "document");
  EXPECT_EQ(u.fields.at("caption"), "");
  EXPECT_EQ(u.order, (std::vector<std::string>{"channel", "to", "kind", "caption", "file"}));
  EXPECT_EQ(u.fileField, "file");
  EXPECT_EQ(u.fileName, "a \"b\".apk");
  EXPECT_EQ(u.fileType, "application/vnd.android.package-archive");
  EXPECT_EQ(u.fileSize, content.size());
  EXPECT_EQ(u.fileSha256, TextRelay::Sha256(content));
  EXPECT_TRUE(u.fileStart == content.substr(0, 64 * 1024));
  EXPECT_EQ(u.bodySize, form.size());
}

TEST_F(RelayTest, TheStandInServesLargeFilesById) {
  const uint64_t size = 60ull * 1024 * 1024;
  const std::string sum = relay.PutFileOfSize("big", size);
  httpc::Client client;
  httpc::Request req;
  req.url = relay.URL() + "/v1/agent/text/file?channel=telegram&from=123%234&id=big";
  req.headers = {{"Authorization", "Bearer t"}};
  req.maxResponseBytes = size + 1;
  base::Digester digest(base::DigestKind::kSha256);
  uint64_t got = 0;
  req.bodySink = [&](std::string_view piece) {
    got += piece.size();
    digest.Add(piece);
    return true;
  };
  auto r = client.Do(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(got, size);
  EXPECT_EQ(base::HexEncode(digest.Sum()), sum);
  auto fetches = relay.Fetches();
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0].channel, "telegram");
  EXPECT_EQ(fetches[0].from, "123#4");
  EXPECT_EQ(fetches[0].id, "big");
  EXPECT_EQ(fetches[0].bearer, "t");

  req.url = relay.URL() + "/v1/agent/text/file?channel=telegram&from=1&id=missing";
  req.bodySink = nullptr;
  r = client.Do(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

}  // namespace
}  // namespace quenlor::textchat
