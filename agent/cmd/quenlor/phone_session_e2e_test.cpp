// The test phone against the real agent program: a session with control,
// events and a terminal; offers the agent must refuse while a live session
// of the same phone goes on; a key rotation; and the signalling connection
// surviving what a broken service might send.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <filesystem>
#include <regex>
#include <set>
#include <string_view>

#include "agent/cmd/quenlor/peer_e2e_test.h"
#include "agent/internal/exec/replay_batch.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "pkg/base/base64.h"
#include "quenlor/v1/exec.pb.h"

namespace quenlor::cmd {
namespace {

using testsupport::ChannelInbox;
using testsupport::TestPhone;
using testsupport::WaitUntil;

/// The pins of peer-keys.json in the agent's folder: device id to base64 key.
std::map<std::string, std::string> Pins(AgentWorld& w) {
  std::map<std::string, std::string> out;
  auto text = base::ReadFile(w.dir.Join("peer-keys.json"));
  if (!text) return out;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return out;
  for (auto& [k, v] : j.items())
    if (v.is_string()) out[k] = v.get<std::string>();
  return out;
}

/// The shared libraries the process maps, by file name.
std::set<std::string> MappedLibraries(pid_t pid) {
  std::set<std::string> out;
  auto maps = base::ReadFile("/proc/" + std::to_string(pid) + "/maps");
  if (!maps) return out;
  for (std::string_view line : base::Split(*maps, '\n'))
    if (auto at = line.rfind('/'); at != std::string_view::npos) out.insert(std::string(line.substr(at + 1)));
  return out;
}

bool MapsOneOf(const std::set<std::string>& libs, std::string_view prefix) {
  for (const auto& l : libs)
    if (l.starts_with(prefix)) return true;
  return false;
}

TEST(PhoneSession, AnIdleAgentMapsOnlyWhatItUsesAndNamesItsThreads) {
  AgentWorld w;
  ASSERT_TRUE(w.agent->Saw("msg=\"local client socket listening\"")) << w.Log();
  const pid_t pid = w.agent->proc().pid();
  auto before = MappedLibraries(pid);
  EXPECT_FALSE(before.contains("quenlor-agent-rtc.so"));
  // libcurl is opened at the agent's first HTTP call, which may come before
  // this look, and Debian's libcurl brings gnutls in (through libldap): then
  // gnutls says nothing of the peer stack.
  const bool curl = MapsOneOf(before, "libcurl.so");
  for (const char* heavy : {"libgstreamer-1.0.so", "libnice.so", "libglib-2.0.so", "libgnutls.so", "libsoup-3.0.so",
                            "libcairo.so", "libX11.so", "libarchive.so", "libicuuc.so", "quenlor-agent-store.so",
                            "libssh.so", "quenlor-agent-ssh.so", "libpng16.so", "libjpeg.so", "libwebp.so", "libgif.so",
                            "libfreetype.so"}) {
    if (curl && std::string_view(heavy) == "libgnutls.so") continue;
    EXPECT_FALSE(MapsOneOf(before, heavy)) << heavy << " is mapped by an idle agent";
  }
  // Every thread but the main one carries a name of its own (a thread
  // takes its name as it starts: until then it has its maker's).
  auto unnamed = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
      auto comm = base::ReadFile(e.path().string() + "/comm");
      if (comm && base::TrimSpace(*comm) == "quenlor-agent" && e.path().filename() != std::to_string(pid))
        out.push_back(e.path().filename().string());
    }
    return out;
  };
  EXPECT_TRUE(WaitUntil([&] { return unnamed().empty(); })) << unnamed().size() << " threads without a name";
  // Signed in and set up, it lets go of the pages only start-up touched;
  // what follows runs on pages read back in.
  EXPECT_TRUE(w.agent->Saw("msg=\"start-up done\"")) << w.Log();

  // The first session loads the stack, and it works.
  auto phone = w.Phone("dev-phone");
  ASSERT_TRUE(phone);
  auto s = phone->Connect("ctl");
  ASSERT_TRUE(s) << s.error().message() << "\n" << w.Log();
  CtlClient ctl((*s)->First());
  ASSERT_TRUE(ctl.Ping()) << w.Log();
  auto after = MappedLibraries(pid);
  EXPECT_TRUE(after.contains("quenlor-agent-rtc.so"));
  EXPECT_TRUE(MapsOneOf(after, "libgstreamer-1.0.so"));
}

TEST(PhoneSession, ControlEventsAndATerminal) {
  AgentWorld w;
  identity::Identity phoneID;
  auto phone = w.Phone("dev-phone", &phoneID);
  ASSERT_TRUE(phone);
  auto s = phone->Connect("ctl");
  ASSERT_TRUE(s) << s.error().message() << "\n" << w.Log();
  CtlClient ctl((*s)->First());
  ASSERT_TRUE(ctl.Ping()) << w.Log();

  // The agent's answer came through the stand-in, signed (the phone checked it).
  EXPECT_TRUE(w.service.WaitFor("dev-agent", [&](const v1::Envelope& e) {
    return e.has_answer() && e.answer().session_id() == (*s)->ID() && e.answer().to_device_id() == "dev-phone";
  }));
  EXPECT_EQ((*s)->AnswerProblem(), "");
  EXPECT_TRUE(w.agent->Saw("answer sent"));
  // The phone's key is pinned in the configuration folder after the first session.
  EXPECT_EQ(Pins(w)["dev-phone"], base::Base64Encode(phoneID.Public()));

  auto events = (*s)->Open("events");
  ASSERT_TRUE(events) << events.error().message();
  auto eventBox = ChannelInbox::Of(*events);

  v1::CtlRequest create;
  auto* c = create.mutable_terminal_create();
  c->set_cols(80);
  c->set_rows(24);
  c->set_command("sh");
  c->add_args("-c");
  // The marker is printed from two halves so that it is the program's output, not the command line's.
  c->add_args("printf '%s-%s\\n' phone ready; exec cat");
  auto created = ctl.Call(create);
  ASSERT_TRUE(created && created->has_terminal_created()) << (created ? created->DebugString() : created.error().message());
  const std::string sid = created->terminal_created().session_id();

  v1::CtlRequest attach;
  auto* a = attach.mutable_terminal_attach();
  a->set_session_id(sid);
  a->set_cols(80);
  a->set_rows(24);
  a->set_client("phone");
  auto attached = ctl.Call(attach);
  ASSERT_TRUE(attached && attached->has_terminal_attached())
      << (attached ? attached->DebugString() : attached.error().message());
  EXPECT_EQ(attached->terminal_attached().session_id(), sid);

  auto term = (*s)->Incoming("term-");
  ASSERT_TRUE(term) << "the agent opened no term- channel\n" << w.Log();
  EXPECT_EQ(term->Label(), "term-" + sid);
  auto out = ChannelInbox::Of(term);
  ASSERT_TRUE(out->WaitText("phone-ready")) << out->Text();

  // The pty echoes what is typed, then cat prints the line it read.
  ASSERT_TRUE(term->Send("typed on the phone\r"));
  EXPECT_TRUE(out->WaitText("typed on the phone\r\ntyped on the phone\r\n")) << out->Text();

  // Attaching is announced on "events".
  bool announced = false;
  while (!announced) {
    auto m = eventBox->Next();
    if (!m) break;
    auto j = nlohmann::json::parse(*m, nullptr, false);
    const std::string kind = j.value("kind", "");
    announced = (kind == "terminalControl" || kind == "terminalStatus") && j["data"].value("sessionId", "") == sid;
  }
  EXPECT_TRUE(announced) << "events: " << eventBox->Text();

  // With a session and a screen still open, the agent stops cleanly.
  EXPECT_EQ(w.agent->Stop(), 0) << w.Log();
}

TEST(PhoneSession, AnExecChannelRunsACommandToItsEnd) {
  AgentWorld w;
  auto phone = w.Phone("dev-phone");
  ASSERT_TRUE(phone);
  auto s = phone->Connect("ctl");
  ASSERT_TRUE(s) << s.error().message() << "\n" << w.Log();
  auto ch = (*s)->Open("exec-phone");
  ASSERT_TRUE(ch) << ch.error().message() << "\n" << w.Log();
  auto inbox = ChannelInbox::Of(*ch);
  v1::ExecStart start;
  for (const char* a : {"/bin/sh", "-c", "printf '%s-%s\\n' over webrtc; head -c 200000 /dev/zero | tr '\\0' x; exit 3"})
    start.add_argv(a);
  start.set_session_id("phone-s1");
  ASSERT_TRUE((*ch)->Send(start.SerializeAsString()));

  // Every frame in order, the replay batches unpacked, up to the exit.
  std::string out;
  std::optional<int> code;
  uint64_t next = 0;
  while (!code) {
    auto m = inbox->Next();
    ASSERT_TRUE(m) << "the exec channel went quiet; got " << out.size() << " bytes\n" << w.Log();
    v1::ExecFrame f;
    ASSERT_TRUE(f.ParseFromString(*m));
    std::vector<v1::ExecFrame> frames{f};
    if (f.has_replay()) {
      auto inner = exec::UnpackReplay(f.replay());
      ASSERT_TRUE(inner);
      frames = *inner;
    }
    for (const auto& g : frames) {
      EXPECT_EQ(g.seq(), next++);
      if (g.has_output() && g.output().stream() == v1::ExecOutput::STREAM_STDOUT) out += g.output().data();
      if (g.has_exit()) code = g.exit().code();
    }
  }
  EXPECT_EQ(*code, 3);
  EXPECT_EQ(out, "over-webrtc\n" + std::string(200000, 'x'));
  EXPECT_EQ(w.agent->Stop(), 0) << w.Log();
}

// g++ 12 takes the empty key option in the table below for one read before
// it is set (-Wmaybe-uninitialized) once the loop is inlined; it is not.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST(PhoneSession, RefusedOffersLeaveTheLiveSessionWorking) {
  AgentWorld w;
  auto phone = w.Phone("dev-phone");
  auto stranger = w.Phone("dev-stranger");
  ASSERT_TRUE(phone && stranger);
  auto live = phone->Connect("ctl");
  ASSERT_TRUE(live) << live.error().message() << "\n" << w.Log();
  CtlClient ctl((*live)->First());
  ASSERT_TRUE(ctl.Ping());

  const std::string kStale =
      " off this computer's clock \\(allowed ±1m0s\\): check the date and time on both computers$";
  struct Case {
    const char* name;
    TestPhone* from;
    TestPhone::Spoil spoil;
    bool replay;       // the live session's own offer once more
    bool no_key;       // the peer-key endpoint fails
    std::string want;  // the refusal's message, a regular expression
  };
  const Case cases[] = {
      {"forged signature", phone.get(), {.forge = true}, false, false,
       "^verify offer: fingerprint signature verification failed$"},
      // The stamp is the phone's second rounded down: the age the agent sees
      // is 61 s plus that fraction plus the relay's delay.
      {"stamp 61 s old", phone.get(), {.skew = -61s}, false, false,
       "^verify offer: offer timestamp is 1m[1-9]s" + kStale},
      // Ahead by one second more, so that the fraction and the delay, taken
      // off, cannot bring it back within 60 s.
      {"stamp 62 s ahead", phone.get(), {.skew = 62s}, false, false,
       "^verify offer: offer timestamp is -1m[0-2]s" + kStale},
      {"unsigned", phone.get(), {.no_signature = true}, false, false,
       "^verify offer: offer missing fingerprint signature$"},
      {"no nonce", phone.get(), {.no_nonce = true}, false, false, "^verify offer: offer missing nonce$"},
      {"replayed", phone.get(), {}, true, false, "^verify offer: offer nonce replayed$"},
      {"unknown device", stranger.get(), {}, false, true,
       "^verify offer: couldn't check this device's identity key with the Quenlor server; try again in a moment$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.no_key) w.service.FailPeerKeys(404);
    std::shared_ptr<TestPhone::Session> s;
    if (c.replay) {
      s = *live;
      ASSERT_TRUE(phone->Replay(*s));
    } else {
      auto offered = c.from->Offer("ctl", c.spoil);
      ASSERT_TRUE(offered) << offered.error().message();
      s = *offered;
    }
    auto got = s->Error();
    ASSERT_TRUE(got) << "no refusal\n" << w.Log();
    EXPECT_EQ(got->code(), "offer_failed");
    EXPECT_TRUE(std::regex_search(got->message(), std::regex(c.want))) << got->message();
    auto recorded = w.RecordedError(s->ID());
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->code(), "offer_failed");
    EXPECT_EQ(recorded->message(), got->message());
    if (c.no_key) {
      w.service.FailPeerKeys(0);
      EXPECT_FALSE(w.server.RequestsTo("GET", "/v1/agent/peer-keys/dev-stranger").empty());
      EXPECT_TRUE(w.agent->Saw("no pinned key for device; offer refused", 1s));
    }
    if (!c.replay) s->Close();
    // The live session goes on.
    ASSERT_TRUE(ctl.Ping()) << w.Log();
  }
}
#pragma GCC diagnostic pop

TEST(PhoneSession, ARotatedKeyPassesAfterOneRefresh) {
  AgentWorld w;
  identity::Identity oldID;
  auto phone = w.Phone("dev-phone", &oldID);
  ASSERT_TRUE(phone);
  auto live = phone->Connect("ctl");
  ASSERT_TRUE(live) << live.error().message() << "\n" << w.Log();
  CtlClient ctl((*live)->First());
  ASSERT_TRUE(ctl.Ping());
  ASSERT_EQ(Pins(w)["dev-phone"], base::Base64Encode(oldID.Public()));

  auto newID = identity::Generate();
  ASSERT_TRUE(newID);
  w.service.SetKey("dev-phone", newID->Public());
  phone->SetIdentity(*newID);
  auto rotated = phone->Connect("ctl");
  ASSERT_TRUE(rotated) << rotated.error().message() << "\n" << w.Log();
  EXPECT_TRUE(CtlClient((*rotated)->First()).Ping());
  EXPECT_TRUE(w.agent->Saw("peer key rotated; verified against refreshed key", 1s)) << w.Log();
  EXPECT_EQ(Pins(w)["dev-phone"], base::Base64Encode(newID->Public()));

  // The old key no longer opens a session, also after a refresh.
  auto stale = phone->Offer("ctl", {.sign_with = oldID});
  ASSERT_TRUE(stale);
  auto got = (*stale)->Error();
  ASSERT_TRUE(got) << w.Log();
  EXPECT_EQ(got->code(), "offer_failed");
  EXPECT_EQ(got->message(), "verify offer: fingerprint signature verification failed");
  EXPECT_TRUE(w.RecordedError((*stale)->ID()));

  // The session made under the old key goes on.
  EXPECT_TRUE(ctl.Ping());
}

TEST(PhoneSession, TheSignallingConnectionSurvivesWhatABrokenServiceSends) {
  AgentWorld w;
  auto phone = w.Phone("dev-phone");
  ASSERT_TRUE(phone);
  auto live = phone->Connect("ctl");
  ASSERT_TRUE(live) << live.error().message() << "\n" << w.Log();
  CtlClient ctl((*live)->First());
  ASSERT_TRUE(ctl.Ping());

  // An offer no one could accept: its refusal shows that the agent read
  // everything the stand-in sent before it.
  int barriers = 0;
  auto junkOffer = [&](const std::string& session) {
    v1::Envelope env;
    env.set_msg_id("junk-" + session);
    auto* o = env.mutable_offer();
    o->set_session_id(session);
    o->set_from_device_id("dev-phone");
    o->set_from_device_kind(v1::DEVICE_KIND_PHONE);
    o->set_sdp("v=0\r\n");
    return env.SerializeAsString();
  };
  struct Case {
    const char* name;
    std::string data;
    bool binary;
    const char* drops;  // the agent's reason for reconnecting; null: the connection stays
  };
  const Case cases[] = {
      // An unknown field, as a newer service may send: read and ignored.
      {"unknown field", std::string("\xb8\x3e\x01", 3), true, nullptr},
      {"offer without a fingerprint", junkOffer("junk-sdp"), true, nullptr},
      {"not an envelope", std::string("\x0a\xff\xff\xff\xff\x0f", 6), true, "not a valid Envelope message"},
      {"text frame", "hello", false, "unexpected text frame"},
      {"over 4 MiB", std::string((4u << 20) + 1, 'x'), true, "message larger than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int acked = w.service.Acked("dev-agent");
    ASSERT_TRUE(w.service.SendRaw("dev-agent", c.data, c.binary));
    if (c.drops) {
      EXPECT_TRUE(testsupport::WaitUntil([&] { return w.service.Acked("dev-agent") > acked; }, 20s)) << w.Log();
      EXPECT_TRUE(w.agent->Saw(c.drops, 1s)) << w.Log();
      ASSERT_TRUE(w.service.WaitConnected("dev-agent", 20s));
    } else {
      const std::string barrier = "barrier-" + std::to_string(++barriers);
      ASSERT_TRUE(w.service.SendRaw("dev-agent", junkOffer(barrier)));
      auto refused = w.RecordedError(barrier);
      ASSERT_TRUE(refused) << w.Log();
      EXPECT_EQ(refused->message(), "verify offer: offer SDP: no a=fingerprint line in SDP");
      EXPECT_EQ(w.service.Acked("dev-agent"), acked);
    }
  }
  EXPECT_TRUE(w.agent->alive());
  // The session made before goes on, and a new one comes up over the new connection.
  EXPECT_TRUE(ctl.Ping()) << w.Log();
  auto fresh = phone->Connect("ctl");
  ASSERT_TRUE(fresh) << fresh.error().message() << "\n" << w.Log();
  EXPECT_TRUE(CtlClient((*fresh)->First()).Ping());
}

}  // namespace
}  // namespace quenlor::cmd
