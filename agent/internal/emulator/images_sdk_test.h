// A fake Android SDK for the tests of the device lists and the downloads: a
// temp folder as ANDROID_HOME whose tools are shell scripts that record
// their arguments (one line per call: the tool's name and each argument
// after a "|") and then run the body the test gives them. HOME,
// ANDROID_AVD_HOME, XDG_CONFIG_HOME and JAVA_HOME are pointed at the fixture's own folders
// (or cleared) for its lifetime.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::emulator::testing {

class ImagesSdk {
 public:
  ImagesSdk()
      : home_("HOME", dir.Join("home")),
        androidHome_("ANDROID_HOME", dir.Join("sdk")),
        sdkRoot_("ANDROID_SDK_ROOT", nullptr),
        avdHome_("ANDROID_AVD_HOME", dir.Join("avd")),
        javaHome_("JAVA_HOME", nullptr),
        config_("XDG_CONFIG_HOME", dir.Join("home/.config")) {
    for (auto f : {"home/.config", "sdk", "avd"}) (void)base::MkdirAll(dir.Join(f));
  }

  std::string Root() const { return dir.Join("sdk"); }
  std::string AvdHome() const { return dir.Join("avd"); }
  std::string HomeAvds() const { return dir.Join("home/.android/avd"); }

  /// Writes the tool (a path below the SDK, such as "emulator/emulator"):
  /// it records its call, then runs body.
  void Tool(const std::string& path, const std::string& body) const {
    std::string name = base::PathBase(path);
    std::string script = "#!/bin/sh\n{ printf '%s' " + name +
                         "; for a in \"$@\"; do printf '|%s' \"$a\"; done; echo; } >> " +
                         base::ShellQuote(dir.Join("calls.log")) + "\n" + body + "\n";
    auto file = dir.Write("sdk/" + path, script);
    ASSERT_EQ(::chmod(file.c_str(), 0755), 0);
  }
  void Emulator(const std::string& body) const { Tool("emulator/emulator", body); }
  void SdkManager(const std::string& body) const { Tool("cmdline-tools/latest/bin/sdkmanager", body); }
  void AvdManager(const std::string& body) const { Tool("cmdline-tools/latest/bin/avdmanager", body); }

  /// The recorded calls of one tool, oldest first: "avdmanager|list|device|-c".
  std::vector<std::string> Calls(const std::string& tool) const {
    std::vector<std::string> out;
    auto log = base::ReadFile(dir.Join("calls.log"));
    if (!log) return out;
    for (auto& line : base::Split(*log, '\n'))
      if (line == tool || base::HasPrefix(line, tool + "|")) out.push_back(line);
    return out;
  }

  /// A system image folder with a system.img below root (the SDK's when empty).
  void Image(const std::string& platform, const std::string& tag, const std::string& abi, std::string root = {}) const {
    if (root.empty()) root = Root();
    auto folder = root + "/system-images/" + platform + "/" + tag + "/" + abi;
    ASSERT_TRUE(base::MkdirAll(folder));
    ASSERT_TRUE(base::WriteFileAtomic(folder + "/system.img", "img"));
  }

  /// A named pipe that a fake tool can wait on ("read _ < $(Fifo x)").
  std::string Fifo(const std::string& name) const {
    auto path = dir.Join(name);
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    return path;
  }
  /// Lets the tool that waits on the pipe go on; false when none waited
  /// within the deadline.
  bool Release(const std::string& name) const {
    auto path = dir.Join(name);
    int fd = -1;
    bool opened = testsupport::WaitUntil(
        [&] {
          fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          return fd >= 0;
        },
        std::chrono::seconds(30));
    if (!opened) return false;
    bool ok = ::write(fd, "\n", 1) == 1;
    ::close(fd);
    return ok;
  }

  testsupport::TempDir dir;

 private:
  testsupport::ScopedEnv home_, androidHome_, sdkRoot_, avdHome_, javaHome_, config_;
};

}  // namespace quenlor::emulator::testing
