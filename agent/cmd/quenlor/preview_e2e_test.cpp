// The running agent program plans the preview tasks: a probe asked for in a
// terminal prints the project's preview kind through the real shell, and
// the Mac preview is refused on a computer that is not a Mac.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent/cmd/quenlor/task_terminal_test.h"
#include "pkg/base/file.h"
#include "quenlor/v1/control.pb.h"

namespace quenlor::cmd {
namespace {

class PreviewE2E : public TaskTerminalTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_ + "/my 'app' $(x)");
    ASSERT_TRUE(base::WriteFileAtomic(root_ + "/my 'app' $(x)/package.json",
                                      R"({"dependencies":{"expo":"~52.0.0","expo-dev-client":"~5.0.0"}})"));
    ASSERT_NO_FATAL_FAILURE(StartAgent("dev-preview", "preview test"));
  }
};

TEST_F(PreviewE2E, TheProbeRunsInATerminalAndTheMacPreviewIsRefusedHere) {
  auto created = Create({"preview-native-probe"}, "/my 'app' $(x)");
  ASSERT_TRUE(created.has_terminal_created()) << created.ShortDebugString();
  const std::string out = Screen(created.terminal_created().session_id());
  EXPECT_NE(out.find("{\"kind\":\"dev-build\",\"sdk\":52}"), std::string::npos) << out;
  EXPECT_NE(out.find("__QUENLOR_DONE_0__"), std::string::npos) << out;

  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"preview-mac-build", R"({"family":"phone"})"},
       "the Native engine runs the app on a Mac; this computer isn't one"},
      {{"preview-native-server", R"({"port":1023})"},
       "preview-native-server: pick a port between 1024 and 65535 (got 1023)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = Create(c.args, "/my 'app' $(x)");
    ASSERT_TRUE(r.has_error()) << r.ShortDebugString();
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace
}  // namespace quenlor::cmd
