// The plain-program anchors of the benchmarks (`cat` of a file, `ls` of a
// folder): the program's standard output into a pipe that this process
// reads to its end. Header-only; each benchmark program includes it.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/process.h"

namespace quenlor::benchsupport {

/// Runs program with args, hands every piece of its output to take (a
/// function of std::string_view) and waits for its end; false, with the
/// benchmark told why, when it cannot start.
template <typename Take>
bool RunIntoPipe(benchmark::State& state, const std::string& program, std::vector<std::string> args, Take take) {
  base::Command cmd;
  cmd.program = program;
  cmd.args = std::move(args);
  cmd.out = base::Stdio::Pipe();
  auto p = base::Process::Start(cmd);
  if (!p) {
    state.SkipWithError(p.error().message().c_str());
    return false;
  }
  int fd = p->fd(base::Process::Stream::kOut);
  static thread_local std::string buf(1 << 16, '\0');
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) take(std::string_view(buf.data(), static_cast<size_t>(n)));
  (void)p->Wait();
  return true;
}

/// cat of a file into a pipe; false when it could not start or gave other
/// than want bytes.
inline bool CatIntoPipe(benchmark::State& state, const std::string& file, size_t want) {
  size_t got = 0;
  if (!RunIntoPipe(state, "cat", {file}, [&](std::string_view piece) { got += piece.size(); })) return false;
  if (got != want) {
    state.SkipWithError("cat output incomplete");
    return false;
  }
  return true;
}

}  // namespace quenlor::benchsupport
