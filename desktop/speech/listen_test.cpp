// The listening worker quenlor-listen itself: real pocketsphinx with
// Debian's English model, fed speech that espeak-ng made (converted by sox
// to other rates and channel counts), silence, pipes held open, and broken
// models and inputs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/fd.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/base/waiter.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::speech {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kModels = "/usr/share/pocketsphinx/model";
// A phrase that the English model hears well from espeak-ng's en-us voice.
constexpr const char* kPhrase = "i would like a cup of coffee";

// Runs a program to its end; the test fails when it does not succeed.
void Run(const std::string& program, const std::vector<std::string>& args) {
  base::Command cmd;
  cmd.program = program;
  cmd.args = args;
  auto out = base::RunCapture(cmd, 60s);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(out->status.ok()) << program << ": " << out->err;
}

// Makes a WAV of kPhrase: espeak-ng's own (22050 Hz mono), then what sox
// makes of it with effects_and_format (e.g. {"-r", "48000", "-c", "2"}).
std::string SpokenWav(const testsupport::TempDir& dir, const std::string& name,
                      const std::vector<std::string>& sox_args = {}) {
  const std::string spoken = dir.Join(name + ".espeak.wav");
  Run("espeak-ng", {"-v", "en-us", "-a", "25", "-s", "160", "-w", spoken, kPhrase});
  if (sox_args.empty()) return spoken;
  const std::string out = dir.Join(name + ".wav");
  std::vector<std::string> args = {spoken};
  // sox: input, then the output's format options, the output, then effects.
  size_t effects = 0;
  while (effects < sox_args.size() && sox_args[effects] != "--") effects++;
  args.insert(args.end(), sox_args.begin(), sox_args.begin() + static_cast<long>(effects));
  args.push_back(out);
  if (effects < sox_args.size())
    args.insert(args.end(), sox_args.begin() + static_cast<long>(effects) + 1, sox_args.end());
  Run("sox", args);
  return out;
}

std::string SilentWav(const testsupport::TempDir& dir, const std::string& name, const std::string& seconds) {
  const std::string out = dir.Join(name);
  Run("sox", {"-n", "-r", "16000", "-c", "1", "-b", "16", out, "trim", "0", seconds});
  return out;
}

// The worker, with its input held open until Close.
class Worker {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;
  explicit Worker(const Env& env, std::vector<std::string> args = {}) {
    base::Command cmd;
    cmd.program = QUENLOR_LISTEN_BIN;
    cmd.args = std::move(args);
    cmd.env = base::EnvironWith(env);
    cmd.in = base::Stdio::Pipe();
    cmd.out = base::Stdio::Pipe();
    cmd.err = base::Stdio::Null();
    auto p = base::Process::Start(cmd);
    EXPECT_TRUE(p) << p.error().message();
    if (p) proc_.emplace(std::move(*p));
  }
  void Send(std::string_view line) { ASSERT_TRUE(base::WriteFull(proc_->fd(base::Process::Stream::kIn), line)); }
  void Close() { proc_->CloseFd(base::Process::Stream::kIn); }
  pid_t pid() const { return proc_->pid(); }

  // The next line, or nullopt at the end of the output or after a minute.
  std::optional<Json> Next() {
    const auto deadline = base::Waiter::Clock::now() + 60s;
    for (;;) {
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        Json j = Json::parse(pending_.substr(0, nl), nullptr, false);
        pending_.erase(0, nl + 1);
        return j;
      }
      const int fd = proc_->fd(base::Process::Stream::kOut);
      if (base::Waiter().Wait(fd, POLLIN, deadline) != base::Wake::kReady) return std::nullopt;
      char buf[4096];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<size_t>(n));
    }
  }
  // Every line to the end of the output; the worker must then exit 0.
  std::vector<Json> Rest() {
    std::vector<Json> out;
    while (auto j = Next()) out.push_back(*j);
    auto st = proc_->WaitFor(60s);
    EXPECT_TRUE(st && st->ok()) << (st ? st->ToString() : "still running");
    return out;
  }

 private:
  std::optional<base::Process> proc_;
  std::string pending_;
};

std::vector<std::string> Types(const std::vector<Json>& lines) {
  std::vector<std::string> out;
  for (const auto& j : lines) out.push_back(j.is_object() ? j.value("type", "?") : "?");
  return out;
}

// How many of kPhrase's seven words the text holds, in order (most of
// them is taken for heard: the recognizer may mishear one or two).
size_t WordsFound(const std::string& text) {
  const auto want = base::Split(kPhrase, ' ');
  const auto got = base::Split(text, ' ');
  size_t found = 0, at = 0;
  for (const auto& w : want) {
    for (size_t i = at; i < got.size(); i++) {
      if (got[i] == w) {
        found++;
        at = i + 1;
        break;
      }
    }
  }
  return found;
}

// Checks a whole session that heard kPhrase: ready, guesses, the words, end.
// A phrase cut short by a stop is judged by fewer words: the recognizer's
// last pass over a part of a phrase may differ from its guesses.
void ExpectHeardThePhrase(const std::vector<Json>& lines, const std::string& what, size_t min_words = 4) {
  const auto types = Types(lines);
  ASSERT_GE(lines.size(), 4u) << what << ": " << Json(lines).dump();
  EXPECT_EQ(types.front(), "ready") << what;
  EXPECT_EQ(types[types.size() - 2], "final") << what << ": " << Json(lines).dump();
  EXPECT_EQ(types.back(), "end") << what;
  for (size_t i = 1; i + 2 < types.size(); i++) {
    EXPECT_EQ(types[i], "partial") << what;
    EXPECT_FALSE(lines[i].value("text", "").empty()) << what;
  }
  EXPECT_GE(std::count(types.begin(), types.end(), "partial"), 1) << what;
  const std::string text = lines[lines.size() - 2].value("text", "");
  EXPECT_GE(WordsFound(text), min_words) << what << ": heard \"" << text << "\"";
}

TEST(ListenWorker, HearsSpokenWordsFromFilesOfAnyRateAndChannels) {
  testsupport::TempDir dir;
  const struct {
    std::string name;
    std::vector<std::string> sox;
  } cases[] = {
      {"espeak's own 22050 Hz mono", {}},
      {"48 kHz stereo", {"-r", "48000", "-c", "2"}},
      {"16 kHz mono, 4 s of silence after it: the end silence ends it", {"-r", "16000", "--", "pad", "0.3", "4"}},
  };
  for (const auto& c : cases) {
    const std::string wav = SpokenWav(dir, "case", c.sox);
    Worker w(Worker::Env{{"QUENLOR_SPEECH_LOCALE", "en-US"}, {"QUENLOR_SPEECH_FILE", wav}});
    ExpectHeardThePhrase(w.Rest(), c.name);
  }
}

// A pipe as the file, held open, its header saying that the data goes on
// (as a streamed WAV's does): the input decides when the phrase ends.
class HeldOpenWav {
 public:
  HeldOpenWav(const testsupport::TempDir& dir, std::string content)
      : path_(dir.Join("held-" + std::to_string(count_++) + ".wav")) {
    const size_t data = content.find("data");
    EXPECT_NE(data, std::string::npos);
    if (data != std::string::npos) content.replace(data + 4, 4, "\xff\xff\xff\xff");
    EXPECT_EQ(mkfifo(path_.c_str(), 0600), 0);
    fd_ = base::Fd(open(path_.c_str(), O_RDWR | O_CLOEXEC));  // never blocks, and keeps a writer
    EXPECT_TRUE(fd_.valid());
    // The pipe holds 64 KiB; the rest follows as the worker reads.
    writer_ = std::thread([this, content] {
      (void)base::WriteFull(fd_.get(), content);
      written_ = true;
    });
  }
  ~HeldOpenWav() {
    // What the worker left unread is read here, so the writer ends.
    fcntl(fd_.get(), F_SETFL, O_NONBLOCK);
    char buf[4096];
    while (!written_) {
      if (read(fd_.get(), buf, sizeof buf) < 0)
        base::Waiter().Wait(fd_.get(), POLLIN, base::Waiter::Clock::now() + 10ms);
    }
    writer_.join();
  }
  const std::string& path() const { return path_; }

 private:
  static inline int count_ = 0;
  std::string path_;
  base::Fd fd_;
  std::atomic<bool> written_{false};
  std::thread writer_;
};

TEST(ListenWorker, RequestsOnItsInputEndThePhrase) {
  testsupport::TempDir dir;
  // Speech with no silence after it, from a file that does not end: only the
  // request ends the phrase.
  const std::string speech = *base::ReadFile(SpokenWav(dir, "speech", {"-r", "16000"}));
  const struct {
    std::string name;
    std::string request;  // empty: the input ends
    bool heard;
  } cases[] = {
      {"stop: finish with what was heard", "stop\n", true},
      {"abort: end alone", "  abort  \n", false},
      {"the input ends: as abort", "", false},
  };
  for (const auto& c : cases) {
    HeldOpenWav held(dir, speech);
    Worker w(Worker::Env{{"QUENLOR_SPEECH_FILE", held.path()}});
    // Guesses come while the speech goes on; the phrase has not ended.
    // Guesses come while the speech goes on, until most of it was heard; the
    // phrase has not ended.
    std::vector<Json> lines;
    for (std::optional<Json> j; (lines.empty() || WordsFound(lines.back().value("text", "")) < 4) && (j = w.Next());) {
      lines.push_back(*j);
    }
    ASSERT_GE(lines.size(), 2u) << c.name;
    const auto types = Types(lines);
    EXPECT_EQ(types.front(), "ready") << c.name;
    for (size_t i = 1; i < types.size(); i++) ASSERT_EQ(types[i], "partial") << c.name << ": " << Json(lines).dump();
    w.Send("something else\n");
    if (c.request.empty()) {
      w.Close();
    } else {
      w.Send(c.request);
    }
    auto rest = w.Rest();
    lines.insert(lines.end(), rest.begin(), rest.end());
    if (c.heard) {
      ExpectHeardThePhrase(lines, c.name, 2);
    } else {
      const auto types = Types(lines);
      EXPECT_EQ(types.back(), "end") << c.name;
      EXPECT_EQ(std::count(types.begin(), types.end(), "final"), 0) << c.name;
      EXPECT_EQ(std::count(types.begin(), types.end(), "error"), 0) << c.name;
    }
  }
}

TEST(ListenWorker, SilenceIsNothingHeard) {
  testsupport::TempDir dir;
  const Json nothing = {{"type", "error"}, {"code", "no-speech"}, {"message", "Nothing was heard."}};
  {
    // The file's end ends the phrase.
    Worker w(Worker::Env{{"QUENLOR_SPEECH_FILE", SilentWav(dir, "short.wav", "2")}});
    EXPECT_EQ(w.Rest(), (std::vector<Json>{{{"type", "ready"}}, nothing, {{"type", "end"}}}));
  }
  {
    // 9 s of silence from a file that does not end: the initial silence of
    // 8 s (of audio) ends it.
    HeldOpenWav held(dir, *base::ReadFile(SilentWav(dir, "long.wav", "9")));
    Worker w(Worker::Env{{"QUENLOR_SPEECH_FILE", held.path()}});
    EXPECT_EQ(w.Rest(), (std::vector<Json>{{{"type", "ready"}}, nothing, {{"type", "end"}}}));
  }
  {
    // Asked to stop before anything was said.
    HeldOpenWav held(dir, *base::ReadFile(SilentWav(dir, "some.wav", "1")));
    Worker w(Worker::Env{{"QUENLOR_SPEECH_FILE", held.path()}});
    ASSERT_EQ(w.Next(), Json({{"type", "ready"}}));
    w.Send("stop\n");
    EXPECT_EQ(w.Rest(), (std::vector<Json>{nothing, {{"type", "end"}}}));
  }
}

TEST(ListenWorker, FailuresAreReportedAsErrorAndEnd) {
  testsupport::TempDir dir;
  ASSERT_TRUE(base::MkdirAll(dir.Join("no-models")));
  ASSERT_TRUE(base::MkdirAll(dir.Join("broken/en-us")));
  const std::string text = dir.Write("words.wav", "these are not sounds\n");
  const std::string silent = SilentWav(dir, "silent.wav", "1");
  const std::string no_model = "This computer has no speech recognizer. Install the pocketsphinx-en-us package.";
  const std::string not_installed = "Speech recognition isn't installed on this computer.";
  const std::string no_input = "Quenlor couldn't use the microphone. Check the sound settings.";
  const struct {
    std::string name;
    std::vector<std::string> args;
    Worker::Env env;
    std::string code, message;
  } cases[] = {
      {"no models", {"--models", dir.Join("no-models")}, {{"QUENLOR_SPEECH_FILE", silent}}, "unavailable", no_model},
      {"models folder missing",
       {"--models", dir.Join("nowhere")},
       {{"QUENLOR_SPEECH_FILE", silent}},
       "unavailable",
       no_model},
      {"a model that doesn't load",
       {"--models", dir.Join("broken")},
       {{"QUENLOR_SPEECH_FILE", silent}},
       "unavailable",
       not_installed},
      {"a missing file", {}, {{"QUENLOR_SPEECH_FILE", dir.Join("missing.wav")}}, "not-allowed", no_input},
      {"a file that isn't a WAV", {}, {{"QUENLOR_SPEECH_FILE", text}}, "not-allowed", no_input},
      {"a folder", {}, {{"QUENLOR_SPEECH_FILE", dir.path()}}, "not-allowed", no_input},
      // Devices are refused before they are read: a terminal's master would
      // wait for ever.
      {"a device that gives nothing", {}, {{"QUENLOR_SPEECH_FILE", "/dev/ptmx"}}, "not-allowed", no_input},
      {"a device that gives zeros", {}, {{"QUENLOR_SPEECH_FILE", "/dev/zero"}}, "not-allowed", no_input},
      {"no sound server",
       {},
       {{"QUENLOR_SPEECH_FILE", ""}, {"PULSE_SERVER", "unix:" + dir.Join("no-pulse")}},
       "not-allowed",
       no_input},
  };
  for (const auto& c : cases) {
    Worker w(c.env, c.args);
    EXPECT_EQ(w.Rest(),
              (std::vector<Json>{{{"type", "error"}, {"code", c.code}, {"message", c.message}}, {{"type", "end"}}}))
        << c.name;
  }
}

TEST(ListenWorker, APipeThatNobodyWritesStillTakesAnAbort) {
  testsupport::TempDir dir;
  const std::string fifo = dir.Join("nobody.wav");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Whether the process has the file open.
  auto has_open = [&](pid_t pid) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
      std::error_code lec;
      if (std::filesystem::read_symlink(e.path(), lec) == fifo) return true;
    }
    return false;
  };
  for (const char* request : {"abort\n", ""}) {
    Worker w(Worker::Env{{"QUENLOR_SPEECH_FILE", fifo}});
    // Once it waits for the pipe's first bytes (after its model has loaded).
    ASSERT_TRUE(testsupport::WaitUntil([&] { return has_open(w.pid()); }, 60s));
    if (*request) {
      w.Send(request);
    } else {
      w.Close();
    }
    EXPECT_EQ(w.Rest(), (std::vector<Json>{{{"type", "end"}}})) << request;
  }
}

TEST(ListenWorker, ChoosesTheModelForTheLocale) {
  testsupport::TempDir dir;
  // "de-de" does not load; "en-us" is Debian's English model.
  const std::string models = dir.Join("models");
  ASSERT_TRUE(base::MkdirAll(models + "/de-de"));
  ASSERT_EQ(symlink((std::string(kModels) + "/en-us").c_str(), (models + "/en-us").c_str()), 0);
  const std::string silent = SilentWav(dir, "silent.wav", "1");
  const struct {
    std::string locale;
    bool english;
  } cases[] = {
      {"en-US", true},  {"EN-us", true},  {"en-AU", true},                // by its language
      {"de-DE", false}, {"de-AT", false}, {"fr-FR", false}, {"", false},  // the first: de-de
  };
  for (const auto& c : cases) {
    Worker w(Worker::Env{{"QUENLOR_SPEECH_LOCALE", c.locale}, {"QUENLOR_SPEECH_FILE", silent}}, {"--models", models});
    const auto lines = w.Rest();
    ASSERT_FALSE(lines.empty()) << c.locale;
    EXPECT_EQ(lines.front().value("type", ""), c.english ? "ready" : "error") << c.locale << ": " << Json(lines).dump();
  }
}

}  // namespace
}  // namespace quenlor::desktop::speech
