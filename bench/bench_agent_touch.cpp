// Touch latency through the running agent: from a client's emulator_input
// on the "ctl" channel of the agent's local socket to the fake `adb shell
// input` command that the agent runs for it, beside a bare loop that runs
// the same adb command in turn. The fake adb (in the SDK folder of the
// agent's home) reports each input by writing one byte to a FIFO, which both
// measure wait for. The agent's extra work per touch is the socket's frames,
// the control channel's dispatch and the emulator manager's queue. Ratio
// printed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "agent/internal/peer/local/localsock.h"
#include "agent/internal/peer/local/localwire.h"
#include "bench/agent_program.h"
#include "agent/internal/emulator/stream_port_test.h"
#include "bench/timings.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "quenlor/v1/control.pb.h"
#include "testsupport/closed_port.h"
#include "testsupport/tempdir.h"

namespace quenlor {
namespace {

using namespace std::chrono_literals;

/// The agent program with one running Android emulator and a fake SDK in
/// its home folder, and one client of its local socket.
class Agent {
 public:
  Agent() {
    fifo_ = dir_.Join("inputs");
    mkfifo(fifo_.c_str(), 0600);
    // Opened for reading and writing, so that adb's open for writing never waits.
    fifo_fd_ = open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
    adb_ = dir_.Write("Android/Sdk/platform-tools/adb",
                      "#!/bin/sh\ncase \"$*\" in\n"
                      "  devices) printf 'List of devices attached\\nemulator-5554\\tdevice\\n';;\n"
                      "  *' shell wm size') echo 'Physical size: 1080x2340';;\n"
                      "  *' shell input '*) printf x > " +
                          base::ShellQuote(fifo_) + ";;\nesac\n");
    chmod(adb_.c_str(), 0755);
    std::string config = dir_.Write(
        "config.toml", "log_level = \"warn\"\ndevice_id = \"dev-bench\"\ndevice_token = \"tok\"\napi_url = \"" +
                           api_.URL() + "\"\n[files]\nroot = \"" + root_.path() +
                           "\"\n[[emulators]]\nname = \"pixel\"\nplatform = \"android\"\nstream_port = " +
                           std::to_string(port_.port()) + "\nstart = \"true\"\n");
    auto p = benchsupport::StartAgentProgram(dir_, config, &log_fd_);
    if (!p) {
      err_ = p.error().message();
      return;
    }
    agent_.emplace(std::move(*p));
    for (int i = 0; i < 3000 && !connect(); i++) std::this_thread::sleep_for(10ms);
    if (fd_ < 0) err_ = "the agent's local socket did not come up";
  }
  ~Agent() {
    if (fd_ >= 0) ::close(fd_);
    if (agent_) agent_->Terminate(5s);
    if (log_fd_ >= 0) ::close(log_fd_);
    close(fifo_fd_);
  }

  const std::string& err() const { return err_; }
  const std::string& adb() const { return adb_; }

  /// Sends one touch (answered by nothing).
  bool Touch(bool down) {
    v1::CtlRequest req;
    req.set_req_id(++id_);
    auto* in = req.mutable_emulator_input();
    in->set_action(down ? v1::EmulatorInput::DOWN : v1::EmulatorInput::UP);
    in->set_x(0.5);
    in->set_y(0.5);
    return peer::WriteLocalFrame(fd_, peer::kLocalData, kCtl, req.SerializeAsString()) == 0;
  }
  /// Waits up to 10 s for the next input that adb reports.
  bool AwaitInput() {
    pollfd p{fifo_fd_, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return false;
    char c;
    return read(fifo_fd_, &c, 1) == 1;
  }

 private:
  static constexpr uint32_t kCtl = 1;

  bool connect() {
    auto token = base::ReadFile(dir_.Join("client-token"));
    if (!token) return false;
    int err = 0;
    int fd = peer::DialLocal(dir_.Join("client.sock"), 100ms, &err);
    if (fd < 0) return false;
    auto reader = std::make_unique<peer::LocalFrameReader>(fd, peer::kLocalMaxLength);
    std::string hello = "{\"client\":\"bench\",\"token\":\"" + std::string(base::TrimSpace(*token)) + "\"}";
    peer::LocalFrame f;
    if (peer::WriteLocalFrame(fd, peer::kLocalHello, 0, hello) != 0 ||
        reader->Next(&f, &err) != peer::LocalFrameReader::Status::kFrame || f.kind != peer::kLocalWelcome ||
        peer::WriteLocalFrame(fd, peer::kLocalOpen, kCtl, "ctl") != 0 ||
        reader->Next(&f, &err) != peer::LocalFrameReader::Status::kFrame || f.kind != peer::kLocalOpen) {
      ::close(fd);
      return false;
    }
    fd_ = fd;
    reader_ = std::move(reader);
    return true;
  }

  testsupport::ClosedPort api_;
  testsupport::TempDir dir_, root_;
  emulator::testing::OpenStreamPort port_;
  std::string fifo_, adb_;
  int fifo_fd_ = -1;
  int log_fd_ = -1;
  std::optional<base::Process> agent_;
  int fd_ = -1;
  std::unique_ptr<peer::LocalFrameReader> reader_;
  uint64_t id_ = 0;
  std::string err_;
};

Agent& TheAgent() {
  static Agent a;
  return a;
}

void BM_TouchThroughAgent(benchmark::State& state) {
  Agent& a = TheAgent();
  if (!a.err().empty()) {
    state.SkipWithError(a.err().c_str());
    return;
  }
  // The first touch also looks up the serial and the screen size.
  if (!a.Touch(true) || !a.AwaitInput()) {
    state.SkipWithError("first touch failed");
    return;
  }
  bool down = false;
  for (auto _ : state) {
    if (!a.Touch(down) || !a.AwaitInput()) {
      state.SkipWithError("touch failed");
      return;
    }
    down = !down;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TouchThroughAgent)->UseRealTime()->MinTime(3.0);

void BM_BareAdbLoop(benchmark::State& state) {
  Agent& a = TheAgent();
  bool down = false;
  for (auto _ : state) {
    base::Command cmd;
    cmd.program = a.adb();
    cmd.args = {"-s", "emulator-5554", "shell", "input", "motionevent", down ? "DOWN" : "UP", "540", "1170"};
    auto out = base::RunCapture(std::move(cmd), 5s);
    if (!out || !out->status.ok() || !a.AwaitInput()) {
      state.SkipWithError("adb failed");
      return;
    }
    down = !down;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareAdbLoop)->UseRealTime()->MinTime(3.0);

}  // namespace
}  // namespace quenlor

int main(int argc, char** argv) {
  return quenlor::benchsupport::RunBenchmarks(argc, argv, [](const quenlor::benchsupport::Timings& t) {
    const double agent = t.Seconds("BM_TouchThroughAgent"), bare = t.Seconds("BM_BareAdbLoop");
    if (agent > 0 && bare > 0)
      std::printf("touch through the agent: %.2f ms, bare adb loop: %.2f ms, ratio %.2fx (target <= 1.2x)\n",
                  agent * 1e3, bare * 1e3, agent / bare);
  });
}
