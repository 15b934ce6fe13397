// The environment of step scripts, as the shell that runs them sees it.
#include "agent/internal/machine/runner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/base/file.h"
#include "testsupport/child_output.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::machine {
namespace {

TEST(ScriptEnv, TheScriptsPathIsOursWithTheToolchainFirstAndTheExtraFoldersLast) {
  testsupport::TempDir t;
  const std::string toolchain = t.Join("config/quenlor/toolchain/gh/bin");
  ASSERT_TRUE(base::MkdirAll(toolchain, 0755));
  const std::string want = toolchain + ":/usr/bin:/bin:/opt/homebrew/bin:/usr/local/bin:/usr/sbin:/sbin";

  // Started with PATH twice, the agent reads the first; so must every
  // program the script starts, whichever entry of a key it reads.
  std::vector<std::string> env;
  {
    testsupport::ScopedEnviron own({"PATH=/usr/bin:/bin", "HOME=" + t.path(), "XDG_CONFIG_HOME=" + t.Join("config"),
                                    "PATH=/elsewhere"});
    env = ScriptEnv(Host{});
  }
  EXPECT_EQ(testsupport::PathsChildrenSee(env), (std::vector<std::string>{want, want}));
}

}  // namespace
}  // namespace quenlor::machine
