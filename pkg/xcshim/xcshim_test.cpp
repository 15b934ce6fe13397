#include "pkg/xcshim/xcshim.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "pkg/xcshim/xcshim_internal.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

extern char **environ;

namespace quenlor::xcshim {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

TEST(XcshimTest, NoDeveloperFolderLeavesEnvironmentsAlone) {
  EXPECT_EQ(DeveloperDir(), "");
  const std::vector<std::string> given{"A=1", "DEVELOPER_DIR=/old"};
  EXPECT_EQ(Env(given), given);
  std::vector<std::string> own;
  for (char **e = environ; *e; ++e) own.emplace_back(*e);
  EXPECT_EQ(Env(), own);
}

TEST(XcshimTest, DeveloperFolderReplacesEveryEntryWithOneLast) {
  EXPECT_EQ(internal::EnvWith("/X.app/Contents/Developer",
                              {"DEVELOPER_DIR=/a", "A=1", "DEVELOPER_DIRX=keep", "DEVELOPER_DIR=", "B=2"}),
            (std::vector<std::string>{"A=1", "DEVELOPER_DIRX=keep", "B=2", "DEVELOPER_DIR=/X.app/Contents/Developer"}));
  EXPECT_EQ(internal::EnvWith("/X", {}), std::vector<std::string>{"DEVELOPER_DIR=/X"});
}

// Fake pgrep, ps and idb that log their calls; ps describes companion 102
// as started for another developer folder unless told otherwise.
class CompanionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = dir_.Join("calls.log");
    Tool("pgrep", "printf '101\\n102\\n'");
    Tool("ps",
         "case \"$5\" in 101) echo 'idb_companion --udid A "
         "DEVELOPER_DIR=/X HOME=/h';;"
         " 102) echo \"idb_companion --udid B "
         "DEVELOPER_DIR=${PS_102_DIR:-/Y}\";; *) exit 1;; esac");
    idb_ = Tool("idb", "echo \"dir=$DEVELOPER_DIR\" >> " + base::ShellQuote(log_));
    path_ = std::make_unique<ScopedEnv>("PATH", dir_.Join("bin") + ":" + base::Getenv("PATH"));
  }
  std::string Tool(const std::string &name, const std::string &body) {
    std::string p = dir_.Write("bin/" + name,
                               "#!/bin/sh\necho \"" + name + " $*\" >> " + base::ShellQuote(log_) + "\n" + body + "\n");
    chmod(p.c_str(), 0755);
    return p;
  }
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  TempDir dir_;
  std::string log_, idb_;
  std::unique_ptr<ScopedEnv> path_;
};

TEST_F(CompanionTest, StaleCompanionIsKilledOnceWithTheFolderSet) {
  std::once_flag once;
  internal::RestartStaleCompanions(once, "/X", idb_);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"pgrep -x idb_companion", "ps -Eww -o command= -p 101",
                                               "ps -Eww -o command= -p 102", "idb kill", "dir=/X"}));
  const std::string other = Tool("idb2", "");
  internal::RestartStaleCompanions(once, "/X", other);
  EXPECT_EQ(Calls().size(), 5u) << "a second call does nothing";
}

TEST_F(CompanionTest, CurrentCompanionsAndEmptyInputsRunNoKill) {
  ScopedEnv current("PS_102_DIR", "/X");
  {
    std::once_flag once;
    internal::RestartStaleCompanions(once, "/X", idb_);
  }
  {
    std::once_flag once;
    internal::RestartStaleCompanions(once, "", idb_);
  }
  {
    std::once_flag once;
    internal::RestartStaleCompanions(once, "/X", "");
  }
  EXPECT_EQ(Calls(), (std::vector<std::string>{"pgrep -x idb_companion", "ps -Eww -o command= -p 101",
                                               "ps -Eww -o command= -p 102"}));
}

}  // namespace
}  // namespace quenlor::xcshim
