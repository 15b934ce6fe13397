// Touch latency through the emulator manager: from InjectTouch on the
// control channel's callback to the fake `adb shell input motionevent` that
// it runs, beside a bare loop that runs the same adb command in turn. The
// fake adb reports each input by writing one byte to a FIFO, which both
// measures wait for. The manager's extra work per touch is the probe of the
// stream port, the queue and the hand-over to its drain task, the adb
// lookup and the cached serial and screen size. Ratio printed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "agent/internal/emulator/emulator.h"
#include "agent/internal/emulator/stream_port_test.h"
#include "bench/timings.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"

namespace {

using namespace quenlor;
using namespace std::chrono_literals;

// A fake SDK whose adb lists one emulator, gives a screen size and reports
// every input command on a FIFO; ANDROID_HOME and HOME point into it.
class Rig {
 public:
  Rig() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quenlor-bench-touch-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    dir_ = tmpl;
    fifo_ = dir_ + "/inputs";
    mkfifo(fifo_.c_str(), 0600);
    // Opened for reading and writing, so that adb's open for writing never waits.
    fifo_fd_ = open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
    adb_ = dir_ + "/sdk/platform-tools/adb";
    (void)base::MkdirAll(dir_ + "/sdk/platform-tools");
    (void)base::MkdirAll(dir_ + "/home");
    (void)base::WriteFileAtomic(adb_,
                                "#!/bin/sh\ncase \"$*\" in\n"
                                "  devices) printf 'List of devices attached\\nemulator-5554\\tdevice\\n';;\n"
                                "  *' shell wm size') echo 'Physical size: 1080x2340';;\n"
                                "  *' shell input '*) printf x > " +
                                    base::ShellQuote(fifo_) + ";;\nesac\n",
                                0755);
    setenv("ANDROID_HOME", (dir_ + "/sdk").c_str(), 1);
    unsetenv("ANDROID_SDK_ROOT");
    setenv("HOME", (dir_ + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ + "/home/.config").c_str(), 1);
    core::EmulatorEntry e;
    e.Name = "pixel";
    e.Platform = "android";
    e.StreamPort = port_.port();
    manager_ = std::make_unique<emulator::Manager>(std::vector<core::EmulatorEntry>{e}, base::Logger());
  }
  ~Rig() {
    manager_.reset();
    close(fifo_fd_);
    std::filesystem::remove_all(dir_);
  }
  emulator::Manager& manager() { return *manager_; }
  const std::string& adb() const { return adb_; }
  /// Waits for the next input that adb reports.
  bool AwaitInput() {
    char c;
    return read(fifo_fd_, &c, 1) == 1;
  }

 private:
  std::string dir_, fifo_, adb_;
  int fifo_fd_ = -1;
  emulator::testing::OpenStreamPort port_;
  std::unique_ptr<emulator::Manager> manager_;
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

void BM_TouchThroughManager(benchmark::State& state) {
  Rig& rig = TheRig();
  // The first touch also looks up the serial and the screen size.
  if (!rig.manager().InjectTouch("DOWN", 0.5, 0.5, 0) || !rig.AwaitInput()) {
    state.SkipWithError("first touch failed");
    return;
  }
  bool down = false;
  for (auto _ : state) {
    auto st = rig.manager().InjectTouch(down ? "DOWN" : "UP", 0.5, 0.5, 0);
    if (!st || !rig.AwaitInput()) {
      state.SkipWithError("touch failed");
      return;
    }
    down = !down;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TouchThroughManager)->UseRealTime()->MinTime(3.0);

void BM_BareAdbLoop(benchmark::State& state) {
  Rig& rig = TheRig();
  bool down = false;
  for (auto _ : state) {
    base::Command cmd;
    cmd.program = rig.adb();
    cmd.args = {"-s", "emulator-5554", "shell", "input", "motionevent", down ? "DOWN" : "UP", "540", "1170"};
    auto out = base::RunCapture(std::move(cmd), 5s);
    if (!out || !out->status.ok() || !rig.AwaitInput()) {
      state.SkipWithError("adb failed");
      return;
    }
    down = !down;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareAdbLoop)->UseRealTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  return benchsupport::RunBenchmarks(argc, argv, [](const benchsupport::Timings& t) {
    const double agent = t.Seconds("BM_TouchThroughManager"), bare = t.Seconds("BM_BareAdbLoop");
    if (agent > 0 && bare > 0) {
      std::printf("touch through the manager: %.2f ms, bare adb loop: %.2f ms, ratio %.2fx (target <= 1.2x)\n",
                  agent * 1e3, bare * 1e3, agent / bare);
    }
  });
}
