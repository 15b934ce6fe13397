// A fake Android SDK for the emulator package's tests.
//
// FakeSdk makes a temporary folder holding an SDK root and a home folder and,
// for its lifetime, points ANDROID_HOME at the root and HOME and
// XDG_CONFIG_HOME at the home folder (so no real SDK, ~/.android or agent
// toolchain is seen); ANDROID_SDK_ROOT and JAVA_HOME are unset.
//
// Each tool is a /bin/sh script that appends one line to the call log (its
// short name and its arguments, separated by single spaces: "adb shell wm
// size"), optionally saves its standard input, sleeps when asked, prints its
// canned output and exits with its code:
//
//   FakeSdk sdk;
//   sdk.Adb({.out = "List of devices attached\nemulator-5554\tdevice\n"});
//   sdk.SdkManager({.out = "[==   ] 10%\n", .exit = 1, .sleep = 0.2});
//   sdk.Script("emulator/emulator", "echo \"$1\" >&2; exit 3");  // any body
//   ... run the code under test ...
//   EXPECT_EQ(sdk.CallsOf("adb"), std::vector<std::string>{"adb devices"});
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::emulator::testing {

class FakeSdk {
 public:
  /// What a canned tool does.
  struct Tool {
    std::string out;          ///< printed on standard output
    int exit = 0;             ///< the exit code
    double sleep = 0;         ///< seconds to sleep before printing (0: none)
    std::string err;          ///< printed on standard error, after out
    bool save_stdin = false;  ///< append standard input to StdinPath(name)
  };

  FakeSdk() {
    root_ = dir_.Join("sdk");
    home_ = dir_.Join("home");
    log_ = dir_.Join("calls.log");
    (void)base::MkdirAll(root_);
    (void)base::MkdirAll(home_ + "/.config");
    std::ofstream(log_).flush();
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("ANDROID_HOME", root_));
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("ANDROID_SDK_ROOT", nullptr));
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("JAVA_HOME", nullptr));
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("HOME", home_));
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("XDG_CONFIG_HOME", home_ + "/.config"));
  }
  FakeSdk(const FakeSdk&) = delete;
  FakeSdk& operator=(const FakeSdk&) = delete;

  const std::string& root() const { return root_; }  ///< ANDROID_HOME
  const std::string& home() const { return home_; }  ///< HOME
  const std::string& log() const { return log_; }    ///< the call log
  /// A scratch folder of the test's own, removed with the fake SDK.
  const testsupport::TempDir& dir() const { return dir_; }

  /// Writes the canned tool at rel (below the SDK root) and returns its path.
  std::string Add(std::string_view rel, const Tool& t) {
    const std::string path = base::JoinPath(root_, rel);
    const std::string name = base::PathBase(rel);
    std::string body;
    if (t.save_stdin) body += "cat >> " + base::ShellQuote(StdinPath(name)) + "\n";
    if (t.sleep > 0) body += "sleep " + std::to_string(t.sleep) + "\n";
    if (!t.out.empty()) body += "cat " + base::ShellQuote(Canned(path, ".out", t.out)) + "\n";
    if (!t.err.empty()) body += "cat " + base::ShellQuote(Canned(path, ".err", t.err)) + " >&2\n";
    body += "exit " + std::to_string(t.exit) + "\n";
    return Script(rel, body);
  }
  /// Writes a tool with a shell body of the test's own; the call is logged
  /// first, then the body runs with the tool's arguments as "$@".
  std::string Script(std::string_view rel, std::string_view body) {
    const std::string path = base::JoinPath(root_, rel);
    const std::string name = base::PathBase(rel);
    std::string text = "#!/bin/sh\n";
    text += "line=" + base::ShellQuote(name) + "\n";
    text += "for a in \"$@\"; do line=\"$line $a\"; done\n";
    text += "printf '%s\\n' \"$line\" >> " + base::ShellQuote(log_) + "\n";
    text += body;
    text += "\n";
    (void)base::MkdirAll(base::DirName(path));
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    chmod(path.c_str(), 0755);
    return path;
  }

  std::string Emulator(const Tool& t) { return Add("emulator/emulator", t); }
  std::string Adb(const Tool& t) { return Add("platform-tools/adb", t); }
  std::string SdkManager(const Tool& t) { return Add("cmdline-tools/latest/bin/sdkmanager", t); }
  std::string AvdManager(const Tool& t) { return Add("cmdline-tools/latest/bin/avdmanager", t); }

  /// Every logged call, oldest first.
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  /// The logged calls of one tool (by its short name: "adb", "sdkmanager").
  std::vector<std::string> CallsOf(std::string_view name) const {
    std::vector<std::string> out;
    for (auto& c : Calls()) {
      if (c == name || base::HasPrefix(c, std::string(name) + " ")) out.push_back(c);
    }
    return out;
  }
  /// Where a tool with save_stdin keeps what it read.
  std::string StdinPath(std::string_view name) const { return dir_.Join(std::string(name) + ".stdin"); }
  /// What the tool read on its standard input (with save_stdin).
  std::string Stdin(std::string_view name) const {
    std::ifstream in(StdinPath(name), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string Canned(const std::string& tool_path, std::string_view suffix, const std::string& text) {
    std::string p = dir_.Join("canned/" + base::PathBase(tool_path) + std::to_string(++canned_) + std::string(suffix));
    (void)base::MkdirAll(base::DirName(p));
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    return p;
  }

  testsupport::TempDir dir_;
  std::string root_, home_, log_;
  int canned_ = 0;
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> env_;
};

}  // namespace quenlor::emulator::testing
