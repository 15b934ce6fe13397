#include "agent/internal/git/git_test_support.h"

#include <fcntl.h>
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/base/process.h"
#include "pkg/base/strings.h"

namespace quenlor::git::testing {
namespace fs = std::filesystem;

base::Result<std::string> TestResolver::Abs(std::string_view path) const {
  fs::path rel = fs::path(std::string(path)).relative_path().lexically_normal();
  if (!rel.empty() && *rel.begin() == "..") return base::Fail("path leaves the files root");
  std::string abs = (fs::path(root_) / rel).lexically_normal().string();
  while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  return abs;
}

std::optional<std::string> TestResolver::Rel(std::string_view abs) const {
  fs::path rel = fs::path(std::string(abs)).lexically_relative(root_);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  return rel == "." ? std::string("/") : rel.string();
}

std::string Git(const std::string& dir, const std::vector<std::string>& args, std::string_view input) {
  base::Command cmd;
  cmd.program = "git";
  cmd.args = args;
  cmd.dir = dir;
  std::string in_path;
  if (!input.empty()) {
    // RunCapture closes a stdin pipe at once, so the input comes from a file.
    in_path = dir + "/../.git-test-input";
    WriteFile(in_path, input);
  }
  base::Result<base::Output> out = [&]() -> base::Result<base::Output> {
    if (in_path.empty()) return base::RunCapture(cmd, std::chrono::seconds(60));
    base::Command sh;
    sh.program = "/bin/sh";
    std::string line = "exec git";
    for (const auto& a : cmd.args) {
      line += ' ';
      line += base::ShellQuote(a);
    }
    line += " < ";
    line += base::ShellQuote(in_path);
    sh.args = {"-c", line};
    sh.dir = dir;
    return base::RunCapture(sh, std::chrono::seconds(60));
  }();
  if (!in_path.empty()) fs::remove(in_path);
  if (!out) {
    ADD_FAILURE() << "git " << (args.empty() ? "" : args[0]) << ": " << out.error().message();
    return {};
  }
  if (!out->status.ok()) {
    ADD_FAILURE() << "git " << (args.empty() ? "" : args[0]) << " in " << dir << ": " << out->status.ToString()
                  << "\n" << out->err;
  }
  return out->out;
}

void WriteFile(const std::string& path, std::string_view content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Trim(const std::string& s) { return std::string(base::TrimSpace(s)); }

void Commit(const std::string& dir, const std::string& file, const std::string& content, const std::string& msg) {
  WriteFile(dir + "/" + file, content);
  Git(dir, {"add", "-A"});
  Git(dir, {"commit", "-q", "-m", msg});
}

std::string Head(const std::string& dir) { return Trim(Git(dir, {"rev-parse", "HEAD"})); }

void GitTest::SetUp() {
  setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  unsetenv("GIT_CONFIG_GLOBAL");
  const std::string home = base::Getenv("HOME");
  WriteFile(home + "/.gitconfig",
            "[user]\n\tname = Test User\n\temail = test@example.com\n[init]\n\tdefaultBranch = main\n"
            "[commit]\n\tgpgsign = false\n[advice]\n\tdetachedHead = false\n");
  root_ = tmp_.Join("root");
  fs::create_directories(root_);
  resolver_ = std::make_shared<TestResolver>(root_);
  svc_ = std::make_unique<Service>(resolver_, nullptr);
}

std::string GitTest::Folder(const std::string& rel, bool init) {
  std::string dir = rel.empty() || rel == "/" ? root_ : root_ + "/" + rel;
  fs::create_directories(dir);
  if (init) {
    Git(dir, {"init", "-q"});
    WriteFile(dir + "/README.md", "hello\n");
    Git(dir, {"add", "README.md"});
    Git(dir, {"commit", "-q", "-m", "first"});
  }
  return dir;
}

NameSwapper::NameSwapper(std::string a, std::string b) : a_(std::move(a)), b_(std::move(b)) {
  thread_ = std::thread([this] {
    while (!done_.load()) {
      if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0) ++swaps_;
    }
  });
}

uint64_t NameSwapper::Stop() {
  if (!thread_.joinable()) return swaps_.load();
  done_ = true;
  thread_.join();
  if (swaps_.load() % 2 == 1) (void)::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE);
  return swaps_.load();
}

}  // namespace quenlor::git::testing
