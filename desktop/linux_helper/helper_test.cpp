#include "desktop/linux_helper/helper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"
#include "testsupport/update_helper_standin.h"

namespace quenlor::desktop::linux_helper {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

// A folder of testsupport's stand-ins: its "bin" holds sudo, dpkg-query
// and rpm and is the whole PATH, so nothing of the machine's is found; sudo
// records its arguments and answers "-n -l" as its rule says (allowed here).
class HelperTest : public ::testing::Test {
 protected:
  HelperTest() : path_("PATH", tools_.Bin()) {
    tools_.SetRule(0);
    paths_.deb_sources = dir_.Join("etc/quenlor.sources");
    paths_.rpm_repo = dir_.Join("etc/quenlor.repo");
    paths_.helper = tools_.Helper();
  }

  void Script(const std::string& name, const std::string& body) {
    ASSERT_TRUE(testsupport::WriteShellScript(dir_.Join(name), body));
  }
  void HelperScript(const std::string& body) { ASSERT_TRUE(testsupport::WriteShellScript(tools_.Helper(), body)); }

  std::unique_ptr<Helper> Make(BundleType bundle, const std::string& version = "1.2.0") {
    return std::make_unique<Helper>(Helper::Deps{.bundle = bundle, .version = version, .paths = paths_});
  }
  std::vector<std::string> SudoCalls() const { return tools_.SudoCalls(); }

  TempDir dir_;
  testsupport::UpdateHelperStandIn tools_{dir_.path()};
  ScopedEnv path_;
  Paths paths_;
};

TEST(BundleType, Names) {
  for (BundleType b : {BundleType::kDeb, BundleType::kRpm, BundleType::kAppImage, BundleType::kMsi, BundleType::kNsis,
                       BundleType::kUnknown}) {
    EXPECT_EQ(ParseBundleType(BundleTypeName(b)), b);
  }
  EXPECT_EQ(ParseBundleType("AppImage"), BundleType::kAppImage);
  EXPECT_EQ(ParseBundleType("DEB"), BundleType::kDeb);
  EXPECT_EQ(ParseBundleType("debs"), BundleType::kUnknown);
  EXPECT_EQ(ParseBundleType(""), BundleType::kUnknown);
}

TEST_F(HelperTest, PackageOriginNeedsTheRepositoryFile) {
  using Command = std::vector<std::string>;
  const Command dpkg = {"dpkg-query", "-W", "-f=${Version}", "quenlor"};
  const Command rpm = {"rpm", "-q", "--qf", "%{VERSION}", "quenlor"};
  EXPECT_EQ(Make(BundleType::kDeb)->PackageOrigin(), std::nullopt);
  EXPECT_EQ(Make(BundleType::kRpm)->PackageOrigin(), std::nullopt);

  // Any kind of entry will do: a folder stands for the sources file.
  ASSERT_TRUE(base::MkdirAll(paths_.deb_sources));
  EXPECT_EQ(Make(BundleType::kDeb)->PackageOrigin(), dpkg);
  EXPECT_EQ(Make(BundleType::kRpm)->PackageOrigin(), std::nullopt);
  dir_.Write("etc/quenlor.repo", "[quenlor]\n");
  EXPECT_EQ(Make(BundleType::kRpm)->PackageOrigin(), rpm);

  for (BundleType b : {BundleType::kAppImage, BundleType::kMsi, BundleType::kNsis, BundleType::kUnknown}) {
    EXPECT_EQ(Make(b)->PackageOrigin(), std::nullopt) << BundleTypeName(b);
  }
}

// The origin's own command, run through the stand-ins on PATH.
TEST_F(HelperTest, InstalledPackageVersionIsNewerOrNone) {
  dir_.Write("etc/quenlor.sources", "Types: deb\n");
  struct Case {
    std::string printed;
    int status;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"1.2.1", 0, "1.2.1"},
      {"  1.3.0\n", 0, "1.3.0"},
      {"1.3.0-beta.2+b7", 0, "1.3.0-beta.2+b7"},
      {"1.2.0", 0, std::nullopt},
      {"1.1.9", 0, std::nullopt},
      {"1.2.0-rc.1", 0, std::nullopt},
      {"not a version", 0, std::nullopt},
      {"v1.3.0", 0, std::nullopt},
      {"", 1, std::nullopt},
      // The exit status is not looked at.
      {"1.4.0", 1, "1.4.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printed);
    Script("bin/dpkg-query", "printf '%s\\n' \"$*\" > \"" + dir_.Join("dpkg.args") + "\"\nprintf '%s' '" + c.printed +
                                 "'\nexit " + std::to_string(c.status) + "\n");
    auto helper = Make(BundleType::kDeb);
    auto origin = helper->PackageOrigin();
    ASSERT_TRUE(origin);
    EXPECT_EQ(helper->InstalledPackageVersion(*origin), c.want);
    EXPECT_EQ(*base::ReadFile(dir_.Join("dpkg.args")), "-W -f=${Version} quenlor\n");
  }

  // The rpm form goes through its own program.
  dir_.Write("etc/quenlor.repo", "");
  Script("bin/rpm", "[ \"$*\" = '-q --qf %{VERSION} quenlor' ] && echo 2.0.0\n");
  auto rpm = Make(BundleType::kRpm);
  EXPECT_EQ(rpm->InstalledPackageVersion(*rpm->PackageOrigin()), "2.0.0");

  // A program that can't start, an empty command, a running version that
  // isn't one.
  EXPECT_EQ(rpm->InstalledPackageVersion({"no-such-program-here"}), std::nullopt);
  EXPECT_EQ(rpm->InstalledPackageVersion({}), std::nullopt);
  EXPECT_EQ(Make(BundleType::kRpm, "dev")->InstalledPackageVersion({"rpm", "-q", "--qf", "%{VERSION}", "quenlor"}),
            std::nullopt);
}

TEST_F(HelperTest, AllowedAsksSudoOnlyWhenItCan) {
  // Not a deb or rpm build, or no helper program: sudo is never asked.
  HelperScript("exit 0\n");
  EXPECT_FALSE(Make(BundleType::kAppImage)->Allowed());
  EXPECT_FALSE(Make(BundleType::kUnknown)->Allowed());
  ASSERT_EQ(::unlink(paths_.helper.c_str()), 0);
  EXPECT_FALSE(Make(BundleType::kDeb)->Allowed());
  ASSERT_TRUE(base::MkdirAll(paths_.helper));  // a folder is no program
  EXPECT_FALSE(Make(BundleType::kDeb)->Allowed());
  EXPECT_EQ(SudoCalls(), std::vector<std::string>{});
  ASSERT_EQ(::rmdir(paths_.helper.c_str()), 0);
  HelperScript("exit 0\n");

  tools_.SetRule(1);  // a password would be asked for
  EXPECT_FALSE(Make(BundleType::kDeb)->Allowed());
  tools_.SetRule(0);
  auto rpm = Make(BundleType::kRpm);
  EXPECT_TRUE(rpm->Allowed());
  EXPECT_EQ(SudoCalls(), (std::vector<std::string>{"-n -l " + paths_.helper, "-n -l " + paths_.helper}));

  // Worked out once: a later change of the rules is not seen.
  tools_.SetRule(1);
  EXPECT_TRUE(rpm->Allowed());
  EXPECT_EQ(SudoCalls().size(), 2u);

  // No sudo at all.
  ASSERT_EQ(::unlink(dir_.Join("bin/sudo").c_str()), 0);
  EXPECT_FALSE(Make(BundleType::kDeb)->Allowed());
}

// Callers that ask at the same time wait for the one answer: all of them
// get it, and sudo runs once. The stand-in holds its answer until the test
// has seen every caller start.
TEST_F(HelperTest, AllowedOnceUnderConcurrentCallers) {
  HelperScript("exit 0\n");
  const std::string release = dir_.Join("release");
  Script("bin/sudo", "printf '%s\\n' \"$*\" >> \"" + dir_.Join("sudo.log") + "\"\nwhile [ ! -e \"" + release +
                         "\" ]; do /bin/sleep 0.01; done\nexit 0\n");
  auto helper = Make(BundleType::kDeb);
  constexpr int kCallers = 8;
  std::latch start(kCallers);
  std::atomic<int> entered{0}, allowed{0}, done{0};
  std::vector<std::jthread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      start.arrive_and_wait();
      ++entered;
      if (helper->Allowed()) ++allowed;
      ++done;
    });
  }
  ASSERT_TRUE(testsupport::WaitUntil([&] { return SudoCalls().size() == 1 && entered == kCallers; }));
  EXPECT_EQ(done.load(), 0);  // nobody answered before sudo did
  dir_.Write("release", "");
  callers.clear();
  EXPECT_EQ(allowed.load(), kCallers);
  EXPECT_EQ(SudoCalls().size(), 1u);
}

TEST_F(HelperTest, RunPassesTheArgumentsAndTrimsTheAnswer) {
  HelperScript("printf '%s\\n' \"$*\" > \"" + dir_.Join("helper.args") + "\"\nprintf ' 0.2.49\\r\\n'\n");
  auto helper = Make(BundleType::kDeb);
  auto latest = helper->Run({"latest"});
  ASSERT_TRUE(latest) << latest.error().message();
  EXPECT_EQ(*latest, "0.2.49");
  EXPECT_EQ(*base::ReadFile(dir_.Join("helper.args")), "latest\n");

  ASSERT_TRUE(helper->Run({"install", "0.2.49"}));
  EXPECT_EQ(*base::ReadFile(dir_.Join("helper.args")), "install 0.2.49\n");
  EXPECT_EQ(SudoCalls(),
            (std::vector<std::string>{"-n " + paths_.helper + " latest", "-n " + paths_.helper + " install 0.2.49"}));
}

// A failing helper's error is its last line with text on standard error.
TEST_F(HelperTest, RunErrorLine) {
  const std::string e_acute = "\xC3\xA9";
  std::string long_line;
  for (int i = 0; i < 250; ++i) long_line += e_acute;
  struct Case {
    std::string name, err, end, want;
  };
  const Case cases[] = {
      {"last non-blank line", "Reading lists\\nE: held broken packages\\n\\n  \\n", "exit 100",
       "E: held broken packages"},
      {"silent", "", "exit 1", "failed"},
      {"only blank lines", "\\r\\n \\t\\r\\n\\n", "exit 1", "failed"},
      {"trimmed, carriage return", "  first\\r\\n  padded reason \\r\\n", "exit 2", "padded reason"},
      {"no line end", "one\\ntwo", "exit 2", "two"},
      {"200 characters", long_line, "exit 1",
       [&] {
         std::string s;
         for (int i = 0; i < 200; ++i) s += e_acute;
         return s;
       }()},
      {"invalid bytes", "bad \\377 byte\\n", "exit 1", "bad \xEF\xBF\xBD byte"},
      {"killed", "going down\\n", "kill -9 $$", "going down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HelperScript("echo 'not the error'\nprintf '" + c.err + "' >&2\n" + c.end + "\n");
    auto run = Make(BundleType::kDeb)->Run({"install", "9.9.9"});
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message(), c.want);
  }
}

// The application's exit ends whatever the helper is waiting for: the
// package database, sudo's question and the update helper itself.
TEST_F(HelperTest, TheStopEndsAHangingCommand) {
  const std::string started = dir_.Join("started");
  const std::string hang = ": > '" + started + "'\n/bin/sleep 60\n";
  Script("bin/dpkg-query", hang);
  HelperScript(hang);
  dir_.Write("etc/quenlor.sources", "repository\n");
  struct Case {
    const char* name;
    std::function<bool(Helper&)> call;  // whether it answered anything
  };
  const Case cases[] = {
      {"installed version", [](Helper& h) { return h.InstalledPackageVersion(*h.PackageOrigin()).has_value(); }},
      {"sudo's question",
       [&](Helper& h) {
         Script("bin/sudo", hang);
         return h.Allowed();
       }},
      {"the helper", [](Helper& h) { return static_cast<bool>(h.Run({"latest"})); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)::unlink(started.c_str());
    base::Stop stop;
    Helper helper(Helper::Deps{.bundle = BundleType::kDeb, .version = "1.2.0", .paths = paths_, .stop = &stop});
    std::atomic<bool> done{false}, answered{false};
    std::thread t([&] {
      answered = c.call(helper);
      done = true;
    });
    EXPECT_TRUE(testsupport::WaitUntil([&] { return base::FileExists(started); }, std::chrono::seconds(30)));
    stop.Raise();
    EXPECT_TRUE(testsupport::WaitUntil([&] { return done.load(); }, std::chrono::seconds(30)));
    t.join();
    EXPECT_FALSE(answered);
  }
}

TEST_F(HelperTest, RunWithoutSudoGivesTheSystemsError) {
  paths_.sudo = dir_.Join("bin/no-sudo");
  auto run = Make(BundleType::kDeb)->Run({"latest"});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), "exec \"" + paths_.sudo + "\": no such file or directory");
}

}  // namespace
}  // namespace quenlor::desktop::linux_helper
