// Upload jobs and their store: the job file, the snapshot, the log
// follower, local builds through the build-command seam with real
// processes, cancel, dismiss, log pruning and the processing watch against
// the stores' stand-in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/internal/publish/ios.h"

namespace quenlor::publish {
namespace {

TEST(UploadEnv, TheLocaleIsUTF8) {
  struct Case {
    std::vector<std::string> in, want;
  };
  const Case cases[] = {
      {{"PATH=/bin", "LANG=en_US.UTF-8"}, {"PATH=/bin", "LANG=en_US.UTF-8"}},
      {{"LANG=de_DE.UTF-8", "PATH=/bin", "LC_ALL=C", "LC_CTYPE=C", "HOME=/h"},
       {"PATH=/bin", "HOME=/h", "LANG=en_US.UTF-8", "LC_ALL=en_US.UTF-8"}},
      {{"LC_ALL=", "LC_CTYPE=fr_FR.utf8", "LANG=C"}, {"LC_ALL=", "LC_CTYPE=fr_FR.utf8", "LANG=C"}},
      // The last entry of a name counts.
      {{"LANG=C", "LANG=en_GB.UTF-8"}, {"LANG=C", "LANG=en_GB.UTF-8"}},
      {{"LANG=en_GB.UTF-8", "LANG=C"}, {"LANG=en_US.UTF-8", "LC_ALL=en_US.UTF-8"}},
      {{"PATH=/bin"}, {"PATH=/bin", "LANG=en_US.UTF-8", "LC_ALL=en_US.UTF-8"}},
      // A name that only begins like one stays.
      {{"LANGUAGE=de", "LC_ALLX=1"}, {"LANGUAGE=de", "LC_ALLX=1", "LANG=en_US.UTF-8", "LC_ALL=en_US.UTF-8"}},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8Locale(c.in), c.want) << ::testing::PrintToString(c.in);
}

TEST(UploadTexts, InstallPathNamesAndBuildWords) {
  EXPECT_EQ(installTabPath("com.example.app", ""), "publish?app=com.example.app&apple=install&tab=apple");
  EXPECT_EQ(installTabPath("com.example.app", "/Users/me/My App"),
            "publish?app=com.example.app&apple=install&project=%2FUsers%2Fme%2FMy+App&tab=apple");
  EXPECT_EQ(installTabPath("", "/p"), "publish?apple=install&project=%2Fp&tab=apple");
  EXPECT_EQ(installTabPath("a&b=c", ""), "publish?app=a%26b%3Dc&apple=install&tab=apple");

  EXPECT_EQ(nonEmptyName(" \t\u00a0"), "Your app");
  EXPECT_EQ(nonEmptyName(""), "Your app");
  EXPECT_EQ(nonEmptyName(" Quill "), " Quill ");
  EXPECT_EQ(buildWord(""), "the build");
  EXPECT_EQ(buildWord("42"), "build 42");
}

}  // namespace
}  // namespace quenlor::publish
