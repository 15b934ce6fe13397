// The warm-up against fake npm, npx and Gradle wrapper scripts: what runs
// where, the marker, the error texts and the cancellation.
#include "agent/internal/androidwarm/androidwarm.h"

#include <sys/stat.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "agent/internal/starters/starters.h"
#include "pkg/base/file.h"
#include "testsupport/tempdir.h"

namespace quenlor::androidwarm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::TempDir;

struct Fakes {
  TempDir t;
  std::vector<std::string> steps;
  Fakes() {
    fake("npm", "exit $(/bin/cat \"" + t.Join("npm-status") + "\" 2>/dev/null || echo 0)");
    // The prebuild writes the Android project with its Gradle wrapper, which
    // keeps a copy of the init script it was given.
    fake("npx", "/bin/mkdir -p android && /bin/cp \"" + t.Join("gradlew.sh") + "\" android/gradlew && /bin/chmod +x android/gradlew");
    t.Write("gradlew.sh", "#!/bin/sh\necho \"gradlew $* @ ${PWD##*/}\" >> \"" + t.Join("calls.log") +
                              "\"\n/bin/cp \"$2\" \"" + t.Join("init.gradle") + "\"\n[ -f \"" + t.Join("gradle-hang") +
                              "\" ] && { /bin/touch \"" + t.Join("gradle-started") + "\"; exec /bin/sleep 600; }\nexit 0\n");
  }
  void fake(const std::string& name, const std::string& body) {
    const std::string path = t.Write("bin/" + name, "#!/bin/sh\necho \"" + name + " $* @ ${PWD##*/} CI=$CI\" >> \"" +
                                                        t.Join("calls.log") + "\"\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
  }
  Options Opts(std::vector<std::string> extra = {}) {
    Options o;
    o.Env = {"PATH=" + t.Join("bin"), "HOME=" + t.Join("home"),
             "GRADLE_USER_HOME=" + t.Join("gradle"), "CI=0"};
    for (auto& e : extra) o.Env.push_back(e);
    o.WorkRoot = t.Join("work");
    o.Step = [this](std::string_view s) { steps.emplace_back(s); };
    fs::create_directories(o.WorkRoot);
    return o;
  }
  std::string Calls() {
    auto c = base::ReadFile(t.Join("calls.log"));
    ::unlink(t.Join("calls.log").c_str());
    return c ? *c : "";
  }
  bool WorkEmpty() { return fs::is_empty(t.Join("work")); }
};

std::string pinballPackage() {
  TempDir t;
  return *starters::Extract("pinball", t.Join("p"));
}

TEST(AndroidWarm, RunsOnceForThePinballVersions) {
  Fakes f;
  auto ran = androidwarm::Run(base::Stop(), f.Opts());
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_TRUE(*ran);
  EXPECT_EQ(f.steps, (std::vector<std::string>{
                         "Getting the app parts Android builds use\u2026", "Preparing a sample Android project\u2026",
                         "Downloading the Android build tool and libraries (about 1 GB, one time)\u2026"}));
  const std::string calls = f.Calls();
  EXPECT_NE(calls.find("npm install --no-audit --no-fund --loglevel=error @ quenlor-android-warm-"), std::string::npos)
      << calls;
  EXPECT_NE(calls.find("CI=1\nnpx expo prebuild --platform android --no-install @ quenlor-android-warm-"),
            std::string::npos)
      << calls;
  EXPECT_NE(calls.find("/quenlor-warm.gradle quenlorWarm :expo-modules-core:compileDebugLibraryResources --no-daemon "
                       "--no-configuration-cache --console=plain --continue @ android"),
            std::string::npos)
      << calls;
  auto init = base::ReadFile(f.t.Join("init.gradle"));
  ASSERT_TRUE(init);
  EXPECT_NE(init->find("register('quenlorWarm')"), std::string::npos);
  // The agent's own Gradle init script is in place in the same Gradle home.
  EXPECT_TRUE(base::FileExists(f.t.Join("gradle/init.d/quenlor-windows-cmake.gradle")));

  const Marker want = MarkerFor(pinballPackage());
  EXPECT_FALSE(want.Expo.empty());
  EXPECT_FALSE(want.ReactNative.empty());
  EXPECT_EQ(*base::ReadFile(f.t.Join("gradle/quenlor-warm.json")),
            R"({"starter":"pinball","expo":")" + want.Expo + R"(","reactNative":")" + want.ReactNative + R"("})");
  EXPECT_TRUE(f.WorkEmpty());

  struct Case {
    std::string name;
    std::function<Options()> opts;
    bool ran;
  } cases[] = {
      {"the marker matches", [&] { return f.Opts(); }, false},
      {"forced", [&] {
         auto o = f.Opts();
         o.Force = true;
         return o;
       }, true},
      {"another Expo version was warmed", [&] {
         base::WriteFileAtomic(f.t.Join("gradle/quenlor-warm.json"),
                               R"({"starter":"pinball","expo":"~1.0.0","reactNative":")" + want.ReactNative + R"("})",
                               0644);
         return f.Opts();
       }, true},
      {"a marker that does not parse", [&] {
         base::WriteFileAtomic(f.t.Join("gradle/quenlor-warm.json"), "{", 0644);
         return f.Opts();
       }, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = androidwarm::Run(base::Stop(), c.opts());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.ran);
    EXPECT_EQ(f.Calls().find("npm install") != std::string::npos, c.ran);
    EXPECT_TRUE(f.WorkEmpty());
    EXPECT_TRUE(IsWarm(f.t.Join("gradle/quenlor-warm.json"), want));
  }
}

TEST(AndroidWarm, AFailingChildEndsWithTheLastLinesOfItsOutput) {
  Fakes f;
  f.fake("npm", "i=1; while [ $i -le 20 ]; do printf 'line %d\\r\\n' $i; i=$((i+1)); done; printf '\\n  \\n'; exit 3");
  auto got = androidwarm::Run(base::Stop(), f.Opts());
  ASSERT_FALSE(got);
  std::string want = "npm install: exit status 3";
  for (int i = 6; i <= 20; ++i) want += "\nline " + std::to_string(i);
  EXPECT_EQ(got.error().message(), want);
  EXPECT_TRUE(f.WorkEmpty());
  EXPECT_FALSE(base::FileExists(f.t.Join("gradle/quenlor-warm.json")));

  f.fake("npm", "exit 4");
  got = androidwarm::Run(base::Stop(), f.Opts());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "npm install: exit status 4");
}

TEST(AndroidWarm, FindsTheToolsAndTheGradleHomeInTheGivenEnvironment) {
  Fakes f;
  // The tools are looked up only on the given search path (this machine's
  // own npm must never be reached).
  Options o = f.Opts();
  o.Env.push_back("GRADLE_USER_HOME=" + f.t.Join("other-gradle"));
  ASSERT_TRUE(androidwarm::Run(base::Stop(), o));
  EXPECT_TRUE(base::FileExists(f.t.Join("other-gradle/quenlor-warm.json")));
  EXPECT_FALSE(base::FileExists(f.t.Join("gradle/quenlor-warm.json")));

  // The search path is the entry named exactly PATH, the one the tools
  // started read too: "Path" is another variable here. A file that cannot
  // be run is no npm.
  Options other_case = f.Opts();
  other_case.Env[0] = "Path=" + f.t.Join("bin");
  Options not_runnable = f.Opts();
  for (Options* opts : {&other_case, &not_runnable}) {
    if (opts == &not_runnable) ::chmod(f.t.Join("bin/npm").c_str(), 0644);
    auto got = androidwarm::Run(base::Stop(), *opts);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "npm isn't installed (Node.js comes with Quenlor's tools)");
    EXPECT_TRUE(f.WorkEmpty());
  }
}

TEST(AndroidWarm, TheStopKillsTheRunningChild) {
  Fakes f;
  f.t.Write("gradle-hang", "");
  base::Stop stop;
  std::thread raiser([&] {
    testsupport::WaitUntil([&] { return base::FileExists(f.t.Join("gradle-started")); }, 60s);
    stop.Raise();
  });
  auto got = androidwarm::Run(stop, f.Opts());
  raiser.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "gradle: signal: killed");
  EXPECT_TRUE(f.WorkEmpty());
  EXPECT_FALSE(base::FileExists(f.t.Join("gradle/quenlor-warm.json")));
}

TEST(AndroidWarm, TailText) {
  struct Case {
    std::string in, want;
  } cases[] = {{"", ""}, {" \r\n \n", ""}, {"a\r\nb\r\n", "a\nb"}, {"\n\n x \n", "x"}};
  for (const auto& c : cases) EXPECT_EQ(TailText(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quenlor::androidwarm
