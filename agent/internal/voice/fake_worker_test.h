// Test helper: a voice folder with a stand-in `node` first on PATH. The
// stand-in is a node script of the test's own (run by the real node through
// its #! line) that gets the worker's command line and plays the worker.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::voice {

/// The start of every stand-in: send() writes one JSON line, and lines()
/// calls fn with each decoded request.
inline constexpr const char* kFakePrelude = R"JS(
const fs = require('fs');
const send = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const lines = (fn) => require('readline').createInterface({ input: process.stdin })
  .on('line', (l) => fn(JSON.parse(l)));
)JS";

class FakeNode {
 public:
  /// Puts a `node` running script (after the prelude) first on PATH.
  explicit FakeNode(const std::string& script)
      : bin_(), path_("PATH", bin_.path() + ":" + base::Getenv("PATH")) {
    std::string text = std::string("#!") + QUENLOR_NODE_BIN + "\n" + kFakePrelude + script;
    const std::string node = bin_.Write("node", text);
    ::chmod(node.c_str(), 0755);
  }
  /// The voice folder the worker is started in.
  const std::string& dir() const { return voice_.path(); }
  std::string Join(const std::string& name) const { return voice_.Join(name); }

 private:
  testsupport::TempDir voice_, bin_;
  testsupport::ScopedEnv path_;
};

/// Whether a process with the pid still runs (a zombie counts as gone).
inline bool ProcessRuns(int pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace quenlor::voice
