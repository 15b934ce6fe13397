// What the benchmarks that build file trees share: running an anchor or a
// set-up tool to its end, the folder their trees are made in (bench_temp.h),
// and files of incompressible bytes.
// Header-only; a benchmark program includes it.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_temp.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"

namespace quenlor::benchsupport {

/// Runs args[0] with the rest as its arguments (in dir when given) and waits
/// for it; a start failure, or an exit other than 0 when must_succeed, ends
/// the program, since the figures would be meaningless.
inline void RunTool(const std::vector<std::string>& args, const std::string& dir = "", bool must_succeed = true) {
  base::Command c;
  c.program = args.front();
  c.args.assign(args.begin() + 1, args.end());
  c.dir = dir;
  auto p = base::Process::Start(c);
  if (!p) std::abort();
  auto rc = p->Wait();
  if (!rc || (must_succeed && !rc->ok())) std::abort();
}

/// Removes dir with the benchmark's clock paused, so that only the work
/// measured counts.
inline void RemoveUntimed(benchmark::State& state, const std::string& dir) {
  state.PauseTiming();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  state.ResumeTiming();
}

/// Writes bytes of rng's output to path (created or truncated with mode), in
/// blocks of 8 MiB: nothing that reads it may profit from zeros or repeats,
/// as with a compressed package or a movie. A failure ends the program.
inline void WriteRandomFile(const std::string& path, uint64_t bytes, std::mt19937_64& rng, mode_t mode = 0644) {
  std::string block(8 << 20, '\0');
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) std::abort();
  for (uint64_t done = 0; done < bytes; done += block.size()) {
    for (size_t i = 0; i + 8 <= block.size(); i += 8) {
      const uint64_t v = rng();
      std::memcpy(block.data() + i, &v, 8);
    }
    if (!base::WriteFull(fd, std::string_view(block).substr(0, std::min<uint64_t>(block.size(), bytes - done))))
      std::abort();
  }
  ::close(fd);
}

}  // namespace quenlor::benchsupport
