// The speech module with stand-in workers (shell scripts that behave, hang,
// are killed or print what they were given) and its pure helpers.
#include "desktop/speech/speech.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::speech {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

TEST(SpeechLocaleTag, Table) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"en_GB", "en-GB"},
      {"  de-DE \t", "de-DE"},
      {"zh-Hans-CN", "zh-Hans-CN"},
      {"", "en-US"},
      {"   ", "en-US"},
      {"fr_FR.UTF-8", "en-US"},
      {"pt BR", "en-US"},
      {"en-US\n", "en-US"},
      {std::string(35, 'a'), std::string(35, 'a')},
      {std::string(36, 'a'), "en-US"},
      {"é-FR", "en-US"},
      {"sr_Latn_RS", "sr-Latn-RS"},
  };
  for (const auto& c : cases) EXPECT_EQ(speech_locale_tag(c.in), c.want) << "[" << c.in << "]";
}

TEST(IsSpeechEnd, Table) {
  const struct {
    std::string line;
    bool want;
  } cases[] = {
      {R"({"type":"end"})", true},
      {R"({ "type" : "end", "x": 1 })", true},
      {R"({"type":"final","text":"end"})", false},
      {R"({"type":"END"})", false},
      {R"({"type":["end"]})", false},
      {R"(["end"])", false},
      {R"("end")", false},
      {"end", false},
      {R"({"type":"end")", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_speech_end(c.line), c.want) << c.line;
}

TEST(SpeechCapabilities, FixedAndInOrder) {
  EXPECT_EQ(speech_capabilities().dump(),
            R"({"listen":true,"mic":"granted","platform":"linux","speak":"webview","speech":"not_needed"})");
}

// What a page's channel received: the text of each message.
class Heard {
 public:
  // Sends fail once `ok` messages have arrived (never when negative); a
  // failing send first waits for the gate, when there is one.
  explicit Heard(int ok = -1, std::shared_future<void> gate = {}) : ok_(ok), gate_(std::move(gate)) {}

  dispatch::Channel Channel() {
    // The module sends texts only.
    auto bytes = [held = held_](std::string) { return false; };
    auto value = [this, held = held_](const Json& v) {
      std::unique_lock l(mu_);
      if (ok_ >= 0 && static_cast<int>(lines_.size()) >= ok_) {
        if (gate_.valid()) {
          l.unlock();
          gate_.wait();
          l.lock();
        }
        failed_++;
        return false;
      }
      lines_.push_back(v.is_string() ? v.get<std::string>() : "not a text: " + v.dump());
      cv_.notify_all();
      return true;
    };
    return dispatch::Channel(bytes, value);
  }

  std::vector<std::string> Lines() {
    std::lock_guard l(mu_);
    return lines_;
  }
  // The "type" of each line ("?" for one that is no JSON object).
  std::vector<std::string> Types() {
    std::vector<std::string> out;
    for (const auto& line : Lines()) {
      const auto j = Json::parse(line, nullptr, false);
      out.push_back(j.is_object() ? j.value("type", "?") : "?");
    }
    return out;
  }
  // The "text" of each line ("" for one without).
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (const auto& line : Lines()) {
      const auto j = Json::parse(line, nullptr, false);
      out.push_back(j.is_object() ? j.value("text", "") : "");
    }
    return out;
  }
  bool EndedNow() {
    std::lock_guard l(mu_);
    return !lines_.empty() && is_speech_end(lines_.back());
  }
  // Waits until every copy of the channel is gone: its reader is done.
  bool Released() {
    return testsupport::WaitUntil([&] { return held_.use_count() == 1; }, 30s);
  }
  // Waits until the last line is an "end".
  bool Ended() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 30s, [&] { return !lines_.empty() && is_speech_end(lines_.back()); });
  }
  bool Has(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 30s, [&] { return lines_.size() >= n; });
  }
  int failed() {
    std::lock_guard l(mu_);
    return failed_;
  }

 private:
  int ok_;
  std::shared_future<void> gate_;
  std::shared_ptr<int> held_ = std::make_shared<int>(0);
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  int failed_ = 0;
};

// Stand-in workers.
// Prints ready and its pid, then follows the requests as the real worker does.
constexpr const char* kBehaves = R"(#!/bin/sh
echo '{"type":"ready"}'
echo "{\"type\":\"partial\",\"text\":\"$$\"}"
while read -r line; do
  case "$line" in
    stop) echo '{"type":"final","text":"what was heard"}'; echo '{"type":"end"}'; exit 0 ;;
    abort) break ;;
  esac
done
echo '{"type":"end"}'
)";
// Prints ready and its pid, then each line it reads as a partial (and into
// the file <script>.log), and at the end of its input "eof" and end.
constexpr const char* kTells = R"(#!/bin/sh
echo '{"type":"ready"}'
echo "{\"type\":\"partial\",\"text\":\"$$\"}"
while read -r line; do
  echo "$line" >> "$0.log"
  echo "{\"type\":\"partial\",\"text\":\"$line\"}"
done
echo eof >> "$0.log"
echo '{"type":"partial","text":"eof"}'
echo '{"type":"end"}'
)";
// Prints ready and its pid, then neither reads nor ends.
constexpr const char* kHangs = R"(#!/bin/sh
echo '{"type":"ready"}'
echo "{\"type\":\"partial\",\"text\":\"$$\"}"
trap '' TERM INT HUP
exec sleep 600
)";
// Prints what it was given, with a carriage return and blank lines between.
constexpr const char* kTellsItsEnvironment = R"(#!/bin/sh
printf '{"type":"partial","text":"%s"}\r\n\n   \n' "$QUENLOR_SPEECH_LOCALE"
printf '{"type":"partial","text":"%s"}\n' "${QUENLOR_SPEECH_FILE+set:$QUENLOR_SPEECH_FILE}"
printf '{"type":"end"}'
)";

class SpeechTest : public ::testing::Test {
 protected:
  std::string Script(const std::string& name, const char* body) {
    const std::string path = dir_.Join(name);
    EXPECT_TRUE(base::WriteFileAtomic(path, body, 0755));
    return path;
  }
  std::unique_ptr<Speech> Module(const std::string& program) {
    return std::make_unique<Speech>(Speech::Deps{.listener_program = [program] { return program; }});
  }
  // The pid a stand-in printed in its second line.
  static pid_t PidOf(Heard& h) {
    if (!h.Has(2)) return 0;
    const auto j = Json::parse(h.Lines()[1], nullptr, false);
    return static_cast<pid_t>(base::ParseInt(j.value("text", "")).value_or(0));
  }
  static bool Gone(pid_t pid) {
    return testsupport::WaitUntil([pid] { return kill(pid, 0) != 0 && errno == ESRCH; }, 30s);
  }
  testsupport::TempDir dir_;
};

TEST_F(SpeechTest, TheWorkerGetsTheLocaleTagAndTheFileOnlyWhenGiven) {
  const std::string prog = Script("env.sh", kTellsItsEnvironment);
  // Set in our own environment: the worker sees it only when the page gives a file.
  testsupport::ScopedEnv ours("QUENLOR_SPEECH_FILE", "/from/our/environment.wav");
  const struct {
    std::string locale;
    std::optional<std::string> file;
    std::string want_locale, want_file;
  } cases[] = {
      {"en_GB", std::nullopt, "en-GB", ""},
      {"", "/tmp/words.wav", "en-US", "set:/tmp/words.wav"},
      {"en GB", "", "en-US", "set:"},
  };
  for (const auto& c : cases) {
    auto talk = Module(prog);
    Heard heard;
    ASSERT_TRUE(talk->Listen(c.locale, c.file, heard.Channel()));
    ASSERT_TRUE(heard.Ended());
    // Blank lines are skipped, the carriage return dropped, and a last line
    // without its line feed still arrives.
    EXPECT_EQ(heard.Lines(),
              (std::vector<std::string>{R"({"type":"partial","text":")" + c.want_locale + R"("})",
                                        R"({"type":"partial","text":")" + c.want_file + R"("})", R"({"type":"end"})"}))
        << c.locale;
  }
}

TEST_F(SpeechTest, StopAndAbortReachTheWorker) {
  auto talk = Module(Script("behaves.sh", kBehaves));
  // Nothing listening: nothing happens.
  talk->ListenStop();
  talk->ListenAbort();

  Heard stopped;
  ASSERT_TRUE(talk->Listen("en-US", std::nullopt, stopped.Channel()));
  const pid_t first = PidOf(stopped);
  talk->ListenStop();
  ASSERT_TRUE(stopped.Ended());
  EXPECT_EQ(stopped.Types(), (std::vector<std::string>{"ready", "partial", "final", "end"}));
  EXPECT_TRUE(Gone(first));

  // An abort is both the request and the end of the worker's input: one
  // that only notices either still ends in time.
  auto told = Module(Script("tells.sh", kTells));
  Heard aborted;
  ASSERT_TRUE(told->Listen("en-US", std::nullopt, aborted.Channel()));
  const pid_t second = PidOf(aborted);
  told->ListenAbort();
  ASSERT_TRUE(aborted.Ended());
  EXPECT_EQ(aborted.Types(), (std::vector<std::string>{"ready", "partial", "partial", "partial", "end"}));
  EXPECT_EQ(aborted.Texts(), (std::vector<std::string>{"", std::to_string(second), "abort", "eof", ""}));
  EXPECT_TRUE(Gone(second));
}

TEST_F(SpeechTest, AWorkerThatStopsWithoutItsEndIsReported) {
  const struct {
    const char* name;
    bool kill_from_outside;  // else aborted: it ignores the request and is killed after its grace
  } cases[] = {{"killed from outside", true}, {"hangs through an abort", false}};
  for (const auto& c : cases) {
    auto talk = Module(Script("hangs.sh", kHangs));
    Heard heard;
    ASSERT_TRUE(talk->Listen("en-US", std::nullopt, heard.Channel()));
    const pid_t pid = PidOf(heard);
    ASSERT_GT(pid, 0);
    if (c.kill_from_outside) {
      ASSERT_EQ(kill(pid, SIGKILL), 0);
    } else {
      talk->ListenAbort();
      EXPECT_TRUE(Gone(pid)) << c.name;
    }
    ASSERT_TRUE(heard.Ended()) << c.name;
    const auto lines = heard.Lines();
    ASSERT_EQ(lines.size(), 4u) << c.name;
    EXPECT_EQ(lines[2], R"({"type":"error","code":"failed","message":"Listening stopped unexpectedly."})");
    EXPECT_EQ(lines[3], R"({"type":"end"})");
    EXPECT_TRUE(Gone(pid)) << c.name;
  }
}

TEST_F(SpeechTest, ASecondListenEndsTheFirstSession) {
  auto talk = Module(Script("behaves.sh", kBehaves));
  Heard first, second;
  ASSERT_TRUE(talk->Listen("en-US", std::nullopt, first.Channel()));
  const pid_t first_pid = PidOf(first);
  ASSERT_TRUE(talk->Listen("en-US", std::nullopt, second.Channel()));
  ASSERT_TRUE(first.Ended());
  EXPECT_EQ(first.Types(), (std::vector<std::string>{"ready", "partial", "end"}));
  EXPECT_TRUE(Gone(first_pid));
  // The second one listens on: it takes the stop.
  talk->ListenStop();
  ASSERT_TRUE(second.Ended());
  EXPECT_EQ(second.Types(), (std::vector<std::string>{"ready", "partial", "final", "end"}));
}

TEST_F(SpeechTest, AChannelThatIsGoneAbortsOnlyItsOwnWorker) {
  const std::string prog = Script("tells.sh", kTells);
  auto talk = Module(prog);
  {
    // The page's end goes after two lines: the third (the stop, told back)
    // fails to arrive, and the module itself aborts the worker.
    Heard gone(2);
    ASSERT_TRUE(talk->Listen("en-US", std::nullopt, gone.Channel()));
    const pid_t pid = PidOf(gone);
    ASSERT_GT(pid, 0);
    talk->ListenStop();
    EXPECT_TRUE(Gone(pid));
    EXPECT_EQ(base::ReadFile(prog + ".log").value_or(""), "stop\nabort\neof\n");
    EXPECT_EQ(gone.failed(), 1);
  }
  // A page that went away after two lines (its reload made a new session):
  // the old worker's next line fails to arrive only once the new session
  // runs, which must not end the new one.
  std::promise<void> open;
  Heard old(2, open.get_future().share()), fresh;
  ASSERT_TRUE(talk->Listen("en-US", std::nullopt, old.Channel()));
  const pid_t old_pid = PidOf(old);
  ASSERT_TRUE(talk->Listen("en-US", std::nullopt, fresh.Channel()));
  const pid_t fresh_pid = PidOf(fresh);
  ASSERT_GT(fresh_pid, 0);
  EXPECT_TRUE(Gone(old_pid));
  open.set_value();
  ASSERT_TRUE(old.Released());
  EXPECT_GE(old.failed(), 1);
  talk->ListenStop();
  talk->ListenAbort();
  ASSERT_TRUE(fresh.Ended());
  EXPECT_EQ(fresh.Texts(), (std::vector<std::string>{"", std::to_string(fresh_pid), "stop", "abort", "eof", ""}));
}

TEST_F(SpeechTest, TwoListensAtOnceLeaveOneSession) {
  auto talk = Module(Script("tells.sh", kTells));
  for (int round = 0; round < 10; round++) {
    Heard a, b;
    std::latch go(2);
    auto listen = [&](Heard& h) {
      go.arrive_and_wait();
      EXPECT_TRUE(talk->Listen("en-US", std::nullopt, h.Channel()));
    };
    std::thread ta(listen, std::ref(a)), tb(listen, std::ref(b));
    ta.join();
    tb.join();
    // The threads that started the workers are gone: the survivor lives on.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return a.EndedNow() || b.EndedNow(); }, 30s));
    Heard& lost = a.EndedNow() ? a : b;
    Heard& kept = a.EndedNow() ? b : a;
    const pid_t lost_pid = PidOf(lost), kept_pid = PidOf(kept);
    ASSERT_GT(kept_pid, 0);
    EXPECT_EQ(lost.Texts(), (std::vector<std::string>{"", std::to_string(lost_pid), "abort", "eof", ""})) << round;
    EXPECT_TRUE(Gone(lost_pid));
    talk->ListenStop();
    ASSERT_TRUE(kept.Has(3));
    EXPECT_EQ(kill(kept_pid, 0), 0);
    talk->ListenAbort();
    ASSERT_TRUE(kept.Ended());
    EXPECT_EQ(kept.Texts(), (std::vector<std::string>{"", std::to_string(kept_pid), "stop", "abort", "eof", ""}))
        << round;
  }
}

TEST_F(SpeechTest, TheRealWorkerAbortedWhileItLoadsEndsAlone) {
  // Its model takes a second or more to load; the abort is followed at once.
  auto talk = Module(QUENLOR_LISTEN_BIN);
  Heard heard;
  ASSERT_TRUE(talk->Listen("en-US", dir_.Join("missing.wav"), heard.Channel()));
  talk->ListenAbort();
  ASSERT_TRUE(heard.Ended());
  EXPECT_EQ(heard.Lines(), (std::vector<std::string>{R"({"type":"end"})"}));
}

TEST_F(SpeechTest, AWorkerThatCannotStartIsAnError) {
  auto talk = Module(dir_.Join("no-such-worker"));
  Heard heard;
  auto s = talk->Listen("en-US", std::nullopt, heard.Channel());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Couldn't start listening: no such file or directory");
  EXPECT_TRUE(heard.Lines().empty());
}

TEST_F(SpeechTest, TheModuleEndsItsWorkerAsItGoes) {
  auto talk = Module(Script("hangs.sh", kHangs));
  Heard heard;
  ASSERT_TRUE(talk->Listen("en-US", std::nullopt, heard.Channel()));
  const pid_t pid = PidOf(heard);
  ASSERT_GT(pid, 0);
  talk.reset();
  EXPECT_EQ(kill(pid, 0), -1);  // reaped before the module was gone
  EXPECT_TRUE(heard.Ended());
}

}  // namespace
}  // namespace quenlor::desktop::speech
