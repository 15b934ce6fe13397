#include "agent/cmd/quenlor/setupcmds.h"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testsupport/scoped_env.h"

namespace quenlor::cmd {
namespace {

TEST(SetupError, KeepsTheLast600BytesAndNamesTheLog) {
  const std::string hint = "\n(Full log on the computer: /cfg/setup-android.log)";
  const std::string whole(600, 'a');
  EXPECT_EQ(setupError("/cfg", "android", whole), whole + hint);
  const std::string longer = std::string(100, 'x') + whole;
  EXPECT_EQ(setupError("/cfg", "android", longer), "…" + whole + hint);
  // A cut inside a character moves past it.
  const std::string wide = "é" + std::string(599, 'b');  // 601 bytes
  EXPECT_EQ(setupError("/cfg", "ios", wide),
            "…" + std::string(599, 'b') + "\n(Full log on the computer: /cfg/setup-ios.log)");
}

TEST(KeepAwakeMode, FlagThenConfigurationThenTheKindOfInstall) {
  struct {
    const char* flag;
    const char* configured;
    const char* headless;  // QUENLOR_HEADLESS, nullptr for unset
    const char* want;
  } cases[] = {
      {"working", "off", nullptr, "working"}, {"bogus", "", "1", "always"}, {"bogus", "", nullptr, "off"},
      {"", "working", "1", "working"},       {"", "Always", "0", "off"},   {"off", "always", "1", "off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.flag) + "/" + c.configured);
    testsupport::ScopedEnv env("QUENLOR_HEADLESS", c.headless);
    core::Config cfg;
    cfg.KeepAwake = c.configured;
    EXPECT_EQ(keepAwakeMode(c.flag, cfg), c.want);
  }
}

TEST(IsTerminal, APtyIsOneTheNullDeviceAndFilesAreNot) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  EXPECT_TRUE(isTerminal(slave));
  int null = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(null, 0);
  EXPECT_FALSE(isTerminal(null));
  EXPECT_FALSE(isTerminal(-1));
  ::close(null);
  ::close(master);
  ::close(slave);
}

}  // namespace
}  // namespace quenlor::cmd
