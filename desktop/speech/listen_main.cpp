// quenlor-listen: the listening worker of the desktop application's voice
// chat. It recognises one phrase, from the WAV file named by
// QUENLOR_SPEECH_FILE or else from the default sound input, with the model
// that suits QUENLOR_SPEECH_LOCALE, and prints one JSON object per line:
// "ready" once it listens, "partial" guesses while speech goes on, then
// "final" with the words or an "error", and "end" last. It ends the phrase
// after 1.2 s of silence, after 8 s without speech, at the end of the file
// or on a "stop" line; an "abort" line or the end of its input makes it
// print "end" alone. Durations are of audio, so a file is read as fast as
// it can be recognised. `--models DIR` names the folder of the models.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "desktop/speech/worker_audio.h"
#include "desktop/speech/worker_recognizer.h"
#include "pkg/base/fd.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"

namespace quenlor::desktop::speech::worker {
namespace {

constexpr int64_t kInitialSilence = 8 * kRate;  // samples
constexpr int kEndSilenceMs = 1200;
constexpr int64_t kPartialEvery = kRate / 10;  // samples
constexpr size_t kPiece = kRate / 100;         // what the recognizer takes at a time: 10 ms

constexpr std::string_view kNoModel = "This computer has no speech recognizer. Install the pocketsphinx-en-us package.";
constexpr std::string_view kNotInstalled = "Speech recognition isn't installed on this computer.";
constexpr std::string_view kNoInput = "Quenlor couldn't use the microphone. Check the sound settings.";
constexpr std::string_view kStopped = "Speech recognition stopped: ";

using Line = nlohmann::ordered_json;
constexpr std::string_view kEndLine = "{\"type\":\"end\"}\n";

// The standard output: one line at a time, from either thread, and nothing
// after "end".
class Output {
 public:
  // Prints the line at once; false when nobody reads them any more, or after
  // the end.
  bool Emit(const Line& line) {
    std::lock_guard l(mu_);
    if (ended_) return false;
    if (line.value("type", "") == "end") ended_ = true;
    return base::WriteFull(STDOUT_FILENO, line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  }
  // Prints "end" (unless it was) and ends the process at once, whatever the
  // other thread is doing; the lock stays held, so no line follows.
  [[noreturn]] void EndNow() {
    mu_.lock();
    if (!ended_) (void)base::WriteFull(STDOUT_FILENO, kEndLine);
    _exit(0);
  }

 private:
  std::mutex mu_;
  bool ended_ = false;
};

Output out;

bool Emit(const Line& line) { return out.Emit(line); }
int End() {
  Emit({{"type", "end"}});
  return 0;
}
int Quit(std::string_view code, std::string_view message) {
  Emit({{"type", "error"}, {"code", code}, {"message", message}});
  return End();
}

// The lines of standard input, read on a thread of their own from the start,
// so that an "abort" (or the end of the input) is followed at once, even
// while the model loads or the audio is waited for. "stop" turns stop_fd()
// readable.
class Input {
 public:
  Input() : stop_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), quit_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Input() {
    if (!thread_.joinable()) return;
    const uint64_t one = 1;
    (void)!write(quit_.get(), &one, sizeof one);
    thread_.join();
  }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  // Starts reading; fails when no thread or event can be had.
  base::Status Start() {
    if (!stop_.valid() || !quit_.valid()) return base::Fail("couldn't watch the input");
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      return base::Fail("couldn't watch the input");
    }
    return base::Ok();
  }
  int stop_fd() const { return stop_.get(); }

 private:
  void Run() {
    std::string pending;
    for (;;) {
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {quit_.get(), POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        out.EndNow();
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) out.EndNow();  // the end of the input counts as "abort"
      pending.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        const std::string line(base::TrimSpace(std::string_view(pending).substr(0, nl)));
        pending.erase(0, nl + 1);
        if (line == "abort") out.EndNow();
        if (line == "stop") {
          const uint64_t one = 1;
          (void)!write(stop_.get(), &one, sizeof one);
        }
      }
    }
  }

  base::Fd stop_, quit_;
  std::thread thread_;
};

class Session {
 public:
  Session(Recognizer& rec, Audio& audio, int stop_fd) : rec_(rec), audio_(audio), stop_fd_(stop_fd) {}

  int Run() {
    std::vector<int16_t> got;
    for (;;) {
      // A file (or a pipe) is waited for beside a stop; the sound input is
      // read in turns with a look for one.
      const bool waits = audio_.fd() >= 0;
      pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {audio_.fd(), POLLIN, 0}};
      if (poll(fds, waits ? 2 : 1, waits ? -1 : 0) < 0) {
        if (errno == EINTR) continue;
        return Quit("failed", std::string(kStopped) + "couldn't wait for the audio");
      }
      if (fds[0].revents != 0) return Finish();
      if (waits && fds[1].revents == 0) continue;
      got.clear();
      auto more = audio_.Read(got);
      if (!more) return Quit("failed", std::string(kStopped) + more.error().message());
      for (size_t i = 0; i < got.size(); i += kPiece) {
        const size_t n = std::min(kPiece, got.size() - i);
        if (auto s = rec_.Process(std::span<const int16_t>(got.data() + i, n)); !s) {
          return Quit("failed", std::string(kStopped) + s.error().message());
        }
        samples_ += static_cast<int64_t>(n);
        if (rec_.InSpeech()) {
          heard_ = true;
          Guess();
        } else if (heard_) {
          return Finish();  // the end silence has passed
        } else if (samples_ >= kInitialSilence) {
          return Finish();
        }
      }
      if (!*more) return Finish();
    }
  }

 private:
  // A "partial" line with the guess, when it changed, at most every 100 ms.
  void Guess() {
    if (samples_ - last_guess_ < kPartialEvery) return;
    last_guess_ = samples_;
    std::string text = rec_.Hypothesis();
    if (text.empty() || text == heard_text_) return;
    heard_text_ = std::move(text);
    Emit({{"type", "partial"}, {"text", heard_text_}});
  }

  int Finish() {
    auto ended = rec_.End();
    std::string text = rec_.Hypothesis();
    if (text.empty()) text = heard_text_;
    if (!text.empty()) {
      Emit({{"type", "final"}, {"text", text}});
      return End();
    }
    if (!ended) return Quit("failed", std::string(kStopped) + ended.error().message());
    return Quit("no-speech", "Nothing was heard.");
  }

  Recognizer& rec_;
  Audio& audio_;
  int stop_fd_;
  int64_t samples_ = 0;
  int64_t last_guess_ = -kPartialEvery;
  bool heard_ = false;
  std::string heard_text_;
};

int Listen(const std::string& models, const std::string& locale, const std::string& file) {
  Input input;
  if (auto s = input.Start(); !s) return Quit("failed", std::string(kStopped) + s.error().message());
  auto model = ChooseModel(models, locale);
  if (!model) return Quit("unavailable", kNoModel);
  auto rec = Recognizer::Open(*model, kEndSilenceMs);
  if (!rec) return Quit("unavailable", kNotInstalled);
  auto audio = file.empty() ? OpenMicrophone() : OpenWav(file);
  if (!audio) return Quit("not-allowed", kNoInput);
  if (auto s = (*rec)->Start(); !s) return Quit("failed", std::string(kStopped) + s.error().message());
  if (!Emit({{"type", "ready"}})) return 0;
  return Session(**rec, **audio, input.stop_fd()).Run();
}

}  // namespace
}  // namespace quenlor::desktop::speech::worker

int main(int argc, char** argv) {
  // A reader that went away is seen as a failed write, not a signal.
  signal(SIGPIPE, SIG_IGN);
  std::string models = QUENLOR_SPEECH_MODELS;
  for (int i = 1; i < argc; i++) {
    const std::string_view arg = argv[i];
    if (arg == "--models" && i + 1 < argc) {
      models = argv[++i];
    } else {
      std::fprintf(stderr, "usage: quenlor-listen [--models DIR]\n");
      return 2;
    }
  }
  using quenlor::base::Getenv;
  return quenlor::desktop::speech::worker::Listen(models, Getenv("QUENLOR_SPEECH_LOCALE"),
                                                  Getenv("QUENLOR_SPEECH_FILE"));
}
