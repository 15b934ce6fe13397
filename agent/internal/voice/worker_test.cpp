// The agent's side of the speech worker against small stand-in workers:
// the start (ready line, stray output, never ready, early end, no node),
// the calls (ids and answers out of order, callers that give up, a worker
// that fails a request or dies) and the carried scripts.
#include "agent/internal/voice/worker.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "agent/internal/voice/fake_worker_test.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"

namespace quenlor::voice {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Answers each request at once, echoing its tag.
constexpr const char* kEcho = R"JS(
send({ ready: true });
lines((r) => send({ id: r.id, ok: true, tag: r.tag }));
)JS";

std::string Tag(const std::string& line) {
  auto j = base::ParseJSON(line);
  return j ? base::GetString(*j, "tag").value_or("?") : "?";
}
int64_t Id(const std::string& line) {
  auto j = base::ParseJSON(line);
  return j ? base::GetInt(*j, "id").value_or(-1) : -1;
}

TEST(HelperStart, ReadyAfterStrayOutputWithTheWorkersCommandLine) {
  // The stand-in checks what it was started with before it says ready.
  FakeNode node(R"JS(
console.log('warming up');
console.log('{not json');
const [script, dir] = process.argv.slice(2);
const ok = script === dir + '/helper/helper.mjs' && process.cwd() === dir &&
  /^[1-4]$/.test(process.env.QUENLOR_VOICE_THREADS) && fs.existsSync(script);
send({ ready: true });
lines((r) => send({ id: r.id, ok, tag: 'started right', error: 'started wrong' }));
)JS");
  auto h = Helper::Start(node.dir(), base::Logger());
  ASSERT_TRUE(h) << h.error().message();
  auto r = (*h)->Call(base::Stop(), Json{{"op", "ping"}}, 10s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Tag(*r), "started right");
  EXPECT_EQ(Id(*r), 1);
}

TEST(HelperStart, FailuresBeforeReady) {
  struct Case {
    const char* name;
    const char* script;
    const char* want;
    std::chrono::milliseconds wait;  // for ready: the exit, not this limit, ends the first case
  } cases[] = {
      {"ends first", "process.exit(1);", "the voice helper stopped as it started", 60s},
      // Never ready, and deaf to the end of its input: only the kill ends it.
      {"never ready", "fs.writeFileSync(process.argv[3] + '/pid', String(process.pid)); setInterval(() => {}, 1000);",
       "the voice helper didn't start", 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNode node(c.script);
    const auto began = std::chrono::steady_clock::now();
    auto h = Helper::Start(node.dir(), base::Logger(), c.wait);
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message(), c.want);
    EXPECT_LT(took, c.wait + kHelperCloseWait + 2s);
    if (auto pid = base::ReadFile(node.Join("pid"))) {
      EXPECT_FALSE(ProcessRuns(std::stoi(*pid))) << "was killed";
    }
  }
}

TEST(HelperStart, NoNode) {
  testsupport::TempDir voice, empty;
  testsupport::ScopedEnv path("PATH", empty.path());
  auto h = Helper::Start(voice.path(), base::Logger());
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "node isn't installed on this computer");
}

TEST(HelperCall, AnswersOutOfOrderReachTheirCallers) {
  // Holds the first request until the second arrives, then answers the
  // second first.
  FakeNode node(R"JS(
send({ ready: true });
let held = null;
lines((r) => {
  if (!held) { held = r; return; }
  send({ id: r.id, ok: true, tag: r.tag });
  send({ id: held.id, ok: true, tag: held.tag });
});
)JS");
  auto h = Helper::Start(node.dir(), base::Logger());
  ASSERT_TRUE(h) << h.error().message();
  base::Result<std::string> a, b;
  std::thread ta([&] { a = (*h)->Call(base::Stop(), Json{{"op", "ping"}, {"tag", "a"}}, 10s); });
  std::thread tb([&] { b = (*h)->Call(base::Stop(), Json{{"op", "ping"}, {"tag", "b"}}, 10s); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(Tag(*a), "a");
  EXPECT_EQ(Tag(*b), "b");
  EXPECT_EQ(std::min(Id(*a), Id(*b)), 1);
  EXPECT_EQ(std::max(Id(*a), Id(*b)), 2);
}

TEST(HelperCall, ACallerThatGivesUpLosesOnlyItsOwnAnswer) {
  // A "hold" request is answered only just before the next one.
  FakeNode node(R"JS(
send({ ready: true });
let held = null;
lines((r) => {
  if (held) { send({ id: held.id, ok: true, tag: held.tag }); held = null; }
  if (r.tag.startsWith('hold')) { held = r; return; }
  send({ id: r.id, ok: true, tag: r.tag });
});
)JS");
  auto h = Helper::Start(node.dir(), base::Logger());
  ASSERT_TRUE(h) << h.error().message();

  base::Stop canceled;
  canceled.Raise();
  auto a = (*h)->Call(canceled, Json{{"op", "ping"}, {"tag", "hold-1"}}, 10s);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "context canceled");
  auto b = (*h)->Call(base::Stop(), Json{{"op", "ping"}, {"tag", "b"}}, 10s);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(Tag(*b), "b");
  EXPECT_EQ(Id(*b), 2);

  auto c = (*h)->Call(base::Stop(), Json{{"op", "ping"}, {"tag", "hold-2"}}, 200ms);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "context deadline exceeded");
  auto d = (*h)->Call(base::Stop(), Json{{"op", "ping"}, {"tag", "d"}}, 10s);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(Tag(*d), "d");
}

TEST(HelperCall, FailedRequestsAndAWorkerThatDies) {
  FakeNode node(R"JS(
send({ ready: true });
lines((r) => {
  if (r.op === 'die') process.kill(process.pid, 'SIGKILL');
  send({ id: r.id, ok: false, error: 'no model for ' + r.op });
});
)JS");
  auto h = Helper::Start(node.dir(), base::Logger());
  ASSERT_TRUE(h) << h.error().message();
  auto r = (*h)->Call(base::Stop(), Json{{"op", "stt"}}, 10s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "voice: no model for stt");
  EXPECT_FALSE((*h)->Dead());

  r = (*h)->Call(base::Stop(), Json{{"op", "die"}}, 30s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the voice helper stopped");
  EXPECT_TRUE((*h)->Dead());
  r = (*h)->Call(base::Stop(), Json{{"op", "ping"}}, 30s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the voice helper stopped");
}

TEST(HelperClose, EndsTheWorkerAtTheEndOfItsInput) {
  FakeNode node(std::string(kEcho) + "process.stdin.on('end', () => process.exit(0));");
  auto h = Helper::Start(node.dir(), base::Logger());
  ASSERT_TRUE(h) << h.error().message();
  const int pid = (*h)->Pid();
  const auto began = std::chrono::steady_clock::now();
  (*h)->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - began, kHelperCloseWait) << "ended by its input, not killed";
  EXPECT_TRUE((*h)->Dead());
  EXPECT_FALSE(ProcessRuns(pid));
}

TEST(HelperFiles, TheCarriedScriptsAreWrittenWithTheirModes) {
  testsupport::TempDir voice;
  voice.Write("helper/helper.mjs", "stale");
  ASSERT_TRUE(WriteHelperFiles(voice.path()));
  const std::string src = QUENLOR_VOICE_SOURCE "/helper";
  std::vector<std::string> want;
  for (const auto& e : std::filesystem::directory_iterator(src))
    if (e.is_regular_file() && e.path().extension() == ".mjs") want.push_back(e.path().filename());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(base::ListNames(voice.Join("helper")).value_or(std::vector<std::string>{}), want) << "no tests carried";
  EXPECT_TRUE(std::find(want.begin(), want.end(), "helper.mjs") != want.end());
  for (const auto& name : want) {
    SCOPED_TRACE(name);
    EXPECT_EQ(base::ReadFile(voice.Join("helper/" + name)).value_or("?"), base::ReadFile(src + "/" + name).value_or(""));
    struct stat st {};
    ASSERT_EQ(::stat(voice.Join("helper/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
}

}  // namespace
}  // namespace quenlor::voice
