// The speech service over a stand-in worker (a `node` of the test's own that
// writes each tts request into its WAV file and answers stt with what it
// read): what reaches the worker, the listening sessions and their limits,
// kept audio, the set-up's state and the idle stop.
#include "agent/internal/voice/voice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "agent/internal/voice/fake_worker_test.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "testsupport/log_records.h"

namespace quenlor::voice {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWorker = R"JS(
fs.writeFileSync(process.argv[3] + '/pid', String(process.pid));
send({ ready: true });
lines((r) => {
  if (r.op === 'tts') fs.writeFileSync(r.out, JSON.stringify(r));
  if (r.op === 'stt') {
    const n = fs.readFileSync(r.in).length;
    return send({ id: r.id, ok: true, text: `${n} bytes at ${r.sampleRate} from ${require('path').basename(r.in)}` });
  }
  send({ id: r.id, ok: true });
});
)JS";

// The voice folder as a complete set-up leaves it.
void LayInstalled(const std::string& dir) {
  auto write = [&](const std::string& rel, const std::string& text) {
    ASSERT_TRUE(base::MkdirAll(base::DirName(base::JoinPath(dir, rel)), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath(dir, rel), text, 0644));
  };
  write("installed.json", "{\"version\":1}\n");
  for (const auto& p : Packs())
    for (const auto& f : p.files) write(p.name + "/" + f, "x");
  write("node_modules/sherpa-onnx-node/package.json", "{}");
}

std::string Member(const std::string& json, const std::string& key) {
  auto j = base::ParseJSON(json);
  if (!j) return "?";
  auto m = base::GetMember(*j, key);
  return m ? m->dump() : "absent";
}

bool HasTempAudio(const std::string& dir) {
  for (const auto& n : base::ListNames(dir).value_or(std::vector<std::string>{}))
    if (n.starts_with("in-") || n.starts_with("out-")) return true;
  return false;
}

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() : node_(kWorker) { LayInstalled(node_.dir()); }
  std::unique_ptr<Service> Make(Service::Options o = {}) {
    o.dir = node_.dir();
    o.log = base::Logger(records_);
    return std::make_unique<Service>(std::move(o));
  }
  base::Result<CallResult> Call(Service& s, std::string_view op, std::string_view body, std::string_view audio = {}) {
    return s.Call(base::Stop(), op, body, audio);
  }

  FakeNode node_;
  std::shared_ptr<testsupport::LogRecords> records_ = std::make_shared<testsupport::LogRecords>();
};

TEST_F(ServiceTest, SpeakSendsTheCutTextTheVoiceAndASaneSpeed) {
  auto svc = Make();
  // What the worker was asked to speak.
  auto sent = [&](const std::string& text, double speed) -> std::optional<nlohmann::json> {
    nlohmann::ordered_json body = {{"text", text}, {"voice", "am_puck"}, {"speed", speed}};
    auto r = Call(*svc, "speak", body.dump());
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return std::nullopt;
    EXPECT_EQ(r->json, "{}");
    EXPECT_FALSE(HasTempAudio(node_.dir()));
    auto req = base::ParseJSON(r->audio);
    EXPECT_TRUE(req) << r->audio;
    return req ? std::optional(*req) : std::nullopt;
  };

  // At most 4000 bytes are spoken, never part of a character.
  auto times = [](std::string_view piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  const std::string e_acute = "\xc3\xa9", euro = "\xe2\x82\xac", grin = "\xf0\x9f\x98\x80";
  struct TextCase {
    const char* name;
    std::string text, spoken;
  } texts[] = {
      {"short", "h" + e_acute + "llo", "h" + e_acute + "llo"},
      {"plain, one byte over", std::string(4001, 'a'), std::string(4000, 'a')},
      {"a three-byte character across the limit", times(e_acute, 1999) + euro, times(e_acute, 1999)},
      {"a three-byte character ending at the limit", std::string(3997, 'a') + euro + "b",
       std::string(3997, 'a') + euro},
      {"a four-byte character across the limit", std::string(3998, 'a') + grin, std::string(3998, 'a')},
      {"two-byte characters, 2000 of them fit", times(e_acute, 2001), times(e_acute, 2000)},
  };
  for (const auto& c : texts) {
    SCOPED_TRACE(c.name);
    auto req = sent(c.text, 1);
    ASSERT_TRUE(req);
    EXPECT_EQ(base::GetString(*req, "text"), c.spoken);
  }

  struct SpeedCase {
    double speed, sent;
  } speeds[] = {{0, 1}, {0.5, 1}, {0.6, 0.6}, {2, 2}, {2.5, 1}};
  for (const auto& c : speeds) {
    SCOPED_TRACE(c.speed);
    auto req = sent("hello", c.speed);
    ASSERT_TRUE(req);
    EXPECT_EQ(base::GetString(*req, "voice"), "am_puck");
    EXPECT_EQ(base::GetNumber(*req, "speed"), c.sent);
  }
}

TEST_F(ServiceTest, KeptAudioComesInPartsOnce) {
  auto svc = Make();
  auto start = Call(*svc, "speak_start", R"({"text":"hello"})");
  ASSERT_TRUE(start) << start.error().message();
  auto j = base::ParseJSON(start->json);
  ASSERT_TRUE(j);
  const std::string id = base::GetString(*j, "id").value_or("");
  const int64_t size = base::GetInt(*j, "size").value_or(-1);
  ASSERT_GT(size, 0);
  for (int64_t bad : {int64_t{-1}, size + 1}) {
    auto r = Call(*svc, "speak_part", nlohmann::json{{"id", id}, {"offset", bad}}.dump());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "bad offset");
  }
  auto end = Call(*svc, "speak_part", nlohmann::json{{"id", id}, {"offset", size}}.dump());
  ASSERT_TRUE(end) << end.error().message();
  EXPECT_EQ(end->json, R"({"done":true})");
  EXPECT_TRUE(end->audio.empty());
  auto again = Call(*svc, "speak_part", nlohmann::json{{"id", id}, {"offset", 0}}.dump());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "that speech is gone; ask for it again");
}

TEST_F(ServiceTest, ListeningSessionsAndTheirLimits) {
  auto svc = Make();
  const std::string k(4000, 'k');
  auto r = Call(*svc, "listen", R"({"session":"s1","sampleRate":8000})", k);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->json, R"({"text":""})");
  // The final chunk's rate of 0 (16 kHz) leaves the session's own.
  r = Call(*svc, "listen", R"({"session":"s1","final":true})", k);
  ASSERT_TRUE(r) << r.error().message();
  const std::string text = Member(r->json, "text");
  EXPECT_TRUE(text.starts_with("\"8000 bytes at 8000 from in-") && text.ends_with(".pcm\"")) << text;
  EXPECT_FALSE(HasTempAudio(node_.dir()));

  // Exactly the most a session holds is taken; one byte more drops it.
  ASSERT_TRUE(Call(*svc, "listen", R"({"session":"big"})", std::string(kMaxAudioBytes, '\0')));
  r = Call(*svc, "listen", R"({"session":"big"})", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "that was too long to write down in one go (two minutes at most)");
  r = Call(*svc, "listen", R"({"session":"big","final":true})", std::string(6400, '\0'));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(Member(r->json, "text").starts_with("\"6400 bytes at 16000 ")) << r->json << ": a new session";

  r = Call(*svc, "listen", R"({"final":true})", k);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "missing session");
}

TEST_F(ServiceTest, ListeningSessionsShareOneBound) {
  auto svc = Make();
  auto listen = [&](const std::string& session, size_t bytes, bool final = false) {
    return Call(*svc, "listen", nlohmann::json{{"session", session}, {"final", final}}.dump(),
                std::string(bytes, '\1'));
  };
  // A flood of sessions: those beyond the count are refused, and nothing
  // of theirs is kept.
  for (size_t i = 0; i < kMaxSessions; ++i) ASSERT_TRUE(listen("s" + std::to_string(i), 1));
  for (int i = 0; i < 150; ++i) {
    auto r = listen("more" + std::to_string(i), kMaxAudioBytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "too many listening sessions at once; finish one and try again");
  }
  // A session that ends makes room for a new one.
  ASSERT_TRUE(listen("s0", 0, true));
  ASSERT_TRUE(listen("new", 1));

  // Together they hold at most kMaxListenBytes: exactly that is taken; a
  // chunk over it is refused, and a session it was for is forgotten (its
  // audio would have a gap).
  svc = Make();
  const size_t full = kMaxListenBytes / kMaxAudioBytes;
  for (size_t i = 0; i < full; ++i) ASSERT_TRUE(listen("full" + std::to_string(i), kMaxAudioBytes));
  auto r = listen("late", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "too much audio is waiting to be written down; try again in a moment");
  ASSERT_TRUE(listen("gap", 0));
  r = listen("gap", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "too much audio is waiting to be written down; try again in a moment");
  r = listen("full0", 0, true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(Member(r->json, "text").starts_with("\"" + std::to_string(kMaxAudioBytes) + " bytes ")) << r->json;
  r = listen("gap", 6400, true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(Member(r->json, "text").starts_with("\"6400 bytes ")) << r->json << ": only the new chunk";
}

TEST(ServiceListen, ListeningNeedsTheSetUpButATapNoWorker) {
  testsupport::TempDir empty;  // nothing set up
  Service::Options o;
  o.dir = empty.path();
  Service svc(std::move(o));
  for (bool final : {false, true}) {
    SCOPED_TRACE(final);
    auto r = svc.Call(base::Stop(), "listen", nlohmann::json{{"session", "s"}, {"final", final}}.dump(),
                      std::string(6400, '\0'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "computer speech isn't set up on this computer yet");
  }

  FakeNode node(kWorker);
  LayInstalled(node.dir());
  Service::Options set_up;
  set_up.dir = node.dir();
  Service ready(std::move(set_up));
  auto r = ready.Call(base::Stop(), "listen", R"({"session":"tap","final":true})", std::string(6399, '\0'));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->json, R"({"text":""})");
  EXPECT_FALSE(base::FileExists(node.Join("pid"))) << "a tap started the worker";
  r = ready.Call(base::Stop(), "listen", R"({"session":"tap","final":true})", std::string(6400, '\0'));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(Member(r->json, "text").starts_with("\"6400 bytes ")) << r->json;
  EXPECT_TRUE(base::FileExists(node.Join("pid")));
}

TEST_F(ServiceTest, BodiesAndOps) {
  auto svc = Make();
  struct Case {
    const char* op;
    const char* body;
    const char* prefix;
  } cases[] = {
      {"status", "{", "bad request: "},
      {"listen", R"({"session":"s","final":"yes"})", "bad request: "},
      {"speak", "[1]", "bad request: "},
      {"dance", "", "unknown voice op \"dance\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = Call(*svc, c.op, c.body);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << r.error().message();
  }
  auto st = Call(*svc, "status", "");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Member(st->json, "state"), "\"ready\"");
  EXPECT_EQ(Member(st->json, "downloadMB"), "838");
}

TEST_F(ServiceTest, AnIdleWorkerIsStoppedAndReplacedWhenNeeded) {
  Service::Options o;
  o.idle_stop = 300ms;
  auto svc = Make(std::move(o));
  ASSERT_TRUE(Call(*svc, "speak", R"({"text":"one"})"));
  const int first = std::stoi(base::ReadFile(node_.Join("pid")).value_or("0"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !ProcessRuns(first); }));
  EXPECT_TRUE(records_->Has(base::Level::Info, "voice helper idle, stopping"));
  ASSERT_TRUE(Call(*svc, "speak", R"({"text":"two"})"));
  const int second = std::stoi(base::ReadFile(node_.Join("pid")).value_or("0"));
  EXPECT_NE(first, second);
  EXPECT_TRUE(ProcessRuns(second));
}

TEST(ServiceInstall, StepsAnErrorAndASecondRun) {
  testsupport::TempDir voice;
  // The set-up stand-in reports a step, then waits for the test's word.
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::string outcome;
  std::atomic<int> runs = 0;
  Service::Options o;
  o.dir = voice.path();
  o.install = [&](const std::string& dir, const StepFn& step, const base::Stop&) -> base::Status {
    EXPECT_EQ(dir, voice.path());
    ++runs;
    step("Getting the voice", 0.5);
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return go; });
    go = false;
    if (!outcome.empty()) return base::Fail(outcome);
    LayInstalled(dir);
    return base::Ok();
  };
  Service svc(std::move(o));
  auto release = [&](std::string result) {
    std::lock_guard lock(mu);
    outcome = std::move(result);
    go = true;
    cv.notify_all();
  };

  SetupStatus st = svc.Install();
  EXPECT_EQ(st.State, "installing");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return svc.Status().Step == "Getting the voice"; }));
  EXPECT_EQ(svc.Status().JSON(), R"({"state":"installing","step":"Getting the voice","progress":0.5,"downloadMB":838})");
  EXPECT_EQ(svc.Install().State, "installing");
  auto rm = svc.Remove();
  ASSERT_FALSE(rm);
  EXPECT_EQ(rm.error().message(), "still downloading \xe2\x80\x94 try again when it finishes");

  release("download kokoro: HTTP 404");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return svc.Status().State == "error"; }));
  EXPECT_EQ(svc.Status().Error, "download kokoro: HTTP 404");
  EXPECT_EQ(runs, 1);

  EXPECT_EQ(svc.Install().State, "installing");
  release("");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return svc.Status().State == "ready"; }));
  EXPECT_EQ(svc.Status().Voices.size(), 6u);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(svc.Install().State, "ready") << "nothing to do";
  EXPECT_EQ(runs, 2);
}

TEST(ServiceManaged, NothingIsStartedOnACloudComputer) {
  testsupport::TempDir voice;
  LayInstalled(voice.path());
  Service::Options o;
  o.dir = voice.path();
  o.managed = true;
  o.install = [](const std::string&, const StepFn&, const base::Stop&) -> base::Status {
    ADD_FAILURE() << "no set-up on a cloud computer";
    return base::Ok();
  };
  Service svc(std::move(o));
  const std::string cloud = R"({"state":"unavailable","reason":"cloud","downloadMB":838})";
  EXPECT_EQ(svc.Status().JSON(), cloud);
  EXPECT_EQ(svc.Install().JSON(), cloud);
  auto r = svc.Speak(base::Stop(), "hi", "af_heart", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "computer speech isn't available on cloud computers");
}

}  // namespace
}  // namespace quenlor::voice
