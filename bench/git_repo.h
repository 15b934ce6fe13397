// Making git repositories for the git benchmarks: a temporary folder with a
// private git configuration, the real git run in a folder, file texts, and
// a resolver whose request paths are relative to the folder. Header-only;
// each git benchmark program includes it.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/git/git.h"
#include "pkg/base/format.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"

namespace quenlor::benchsupport {

/// Request paths are relative to the root ("/" or "" is the root itself).
class RootResolver : public git::PathResolver {
 public:
  explicit RootResolver(std::string root) : root_(std::move(root)) {}
  base::Result<std::string> Abs(std::string_view path) const override {
    std::string p(path);
    while (!p.empty() && p.front() == '/') p.erase(0, 1);
    return p.empty() ? root_ : root_ + "/" + p;
  }
  std::optional<std::string> Rel(std::string_view) const override { return std::nullopt; }

 private:
  std::string root_;
};

/// Runs the real git in dir, its standard input from input_file when one is
/// named; a git that fails ends the program.
inline base::Output Git(const std::string& dir, std::vector<std::string> args, const std::string& input_file = {}) {
  base::Command cmd;
  if (input_file.empty()) {
    cmd.program = "git";
    cmd.args = std::move(args);
  } else {
    std::string line = "exec git";
    for (const auto& a : args) {
      line += ' ';
      line += base::ShellQuote(a);
    }
    line += " < ";
    line += base::ShellQuote(input_file);
    cmd.program = "/bin/sh";
    cmd.args = {"-c", std::move(line)};
  }
  cmd.dir = dir;
  auto out = base::RunCapture(cmd, std::chrono::minutes(10), nullptr, size_t(1) << 30);
  if (!out || !out->status.ok()) {
    std::fprintf(stderr, "git %s failed: %s\n", cmd.args.empty() ? "" : cmd.args[0].c_str(),
                 out ? out->err.c_str() : out.error().message().c_str());
    std::exit(1);
  }
  return std::move(*out);
}

/// Writes the file, its parent folders made.
inline void Write(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

/// The text of file i at the version: the given number of lines, each
/// naming the file, the line and the version.
inline std::string FileText(int i, int version, int lines) {
  std::string s;
  for (int l = 0; l < lines; ++l) s += base::Format("file %d line %d version %d\n", i, l, version);
  return s;
}

/// A new folder quenlor-bench-<name>-XXXXXX in the temporary folder and,
/// for the rest of the run, a git configuration of its own there (no system
/// file; an identity and "main" as the first branch). Ends the program when
/// the folder cannot be made.
inline std::string MakeGitBenchDir(const std::string& name) {
  std::string tmpl = (std::filesystem::temp_directory_path() / ("quenlor-bench-" + name + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) std::exit(1);
  setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  setenv("GIT_CONFIG_GLOBAL", (tmpl + "/gitconfig").c_str(), 1);
  Write(tmpl + "/gitconfig", "[user]\n\tname = Bench\n\temail = bench@example.com\n[init]\n\tdefaultBranch = main\n");
  return tmpl;
}

}  // namespace quenlor::benchsupport
