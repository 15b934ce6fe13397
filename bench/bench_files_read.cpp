// A whole-file read through the running agent: `FilesRead` of a 64 MiB file
// in its files root, answered with a "file-" channel of the local client
// socket that carries the bytes, beside `cat` of the same file into a pipe
// in the same run. The throughput ratio (files read / cat) is printed at the
// end; the target is at least 0.5.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "agent/internal/peer/local/localsock.h"
#include "agent/internal/peer/local/localwire.h"
#include "bench/agent_program.h"
#include "bench/pipe_anchor.h"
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

constexpr size_t kFileBytes = 64u << 20;

/// The agent program running on a files root that holds the 64 MiB file,
/// and one client of its local socket that speaks the frames itself.
class Agent {
 public:
  Agent() {
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); i++) block[i] = static_cast<char>(i * 31 + 7);
    {
      std::ofstream out(file(), std::ios::binary);
      for (size_t n = 0; n < kFileBytes; n += block.size()) out << block;
    }
    std::string config = dir_.Write("config.toml", "log_level = \"warn\"\ndevice_id = \"dev-bench\"\n"
                                                   "device_token = \"tok\"\napi_url = \"" + api_.URL() +
                                                       "\"\n[files]\nroot = \"" + root_.path() + "\"\n");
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
  }

  const std::string& err() const { return err_; }
  std::string file() const { return root_.Join("big.bin"); }

  /// One FilesRead of the whole file; the bytes that arrived on its channel.
  base::Result<size_t> ReadWhole() {
    v1::CtlRequest req;
    req.set_req_id(++id_);
    req.mutable_files_read()->set_path("/big.bin");
    if (peer::WriteLocalFrame(fd_, peer::kLocalData, kCtl, req.SerializeAsString()) != 0)
      return base::Fail("send the request");
    std::optional<uint32_t> stream;
    bool answered = false;
    size_t got = 0;
    peer::LocalFrame f;
    int err = 0;
    while (reader_->Next(&f, &err) == peer::LocalFrameReader::Status::kFrame) {
      if (f.kind == peer::kLocalOpen && f.id % 2 == 0) {
        stream = f.id;
        (void)peer::WriteLocalFrame(fd_, peer::kLocalOpen, f.id, {});
      } else if (f.kind == peer::kLocalData && f.id == kCtl) {
        v1::CtlResponse r;
        if (!r.ParseFromString(f.payload) || !r.has_files_read_start() ||
            r.files_read_start().channel_label().empty())
          return base::Fail("unexpected answer: " + r.ShortDebugString());
        answered = true;
      } else if (stream && f.id == *stream && f.kind == peer::kLocalData) {
        got += f.payload.size();
      } else if (stream && f.id == *stream && f.kind == peer::kLocalClose) {
        if (!answered) return base::Fail("the channel closed before the answer");
        return got;
      }
    }
    return base::Fail("the connection ended");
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

void BM_FilesRead(benchmark::State& state) {
  Agent& a = TheAgent();
  if (!a.err().empty()) {
    state.SkipWithError(a.err().c_str());
    return;
  }
  for (auto _ : state) {
    auto got = a.ReadWhole();
    if (!got || *got != kFileBytes) {
      state.SkipWithError(got ? "short read" : got.error().message().c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_FilesRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CatIntoPipe(benchmark::State& state) {
  Agent& a = TheAgent();
  for (auto _ : state)
    if (!benchsupport::CatIntoPipe(state, a.file(), kFileBytes)) return;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_CatIntoPipe)->Unit(benchmark::kMillisecond)->UseRealTime();

void PrintRatios(const benchsupport::Timings& t) {
  const double files = t.Seconds("BM_FilesRead"), cat = t.Seconds("BM_CatIntoPipe");
  if (files <= 0 || cat <= 0) return;
  std::printf("\nFilesRead of 64 MiB over a \"file-\" channel of the local socket: %8.1f MB/s\n",
              kFileBytes / files / 1e6);
  std::printf("cat of the same file into a pipe:                               %8.1f MB/s\n",
              kFileBytes / cat / 1e6);
  std::printf("ratio of throughputs files read / cat:                          %8.2f (target >= 0.5)\n",
              cat / files);
}

}  // namespace
}  // namespace quenlor

int main(int argc, char** argv) { return quenlor::benchsupport::RunBenchmarks(argc, argv, quenlor::PrintRatios); }
