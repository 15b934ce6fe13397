// The page's script under node, against a stand-in document and bridge
// (testing/page_script_check.mjs holds the checks).
#include <gtest/gtest.h>

#include "pkg/base/process.h"

namespace quenlor::desktop::page {
namespace {

TEST(PageScript, ShowsStatusVersionAndOutput) {
  base::Command cmd;
  cmd.program = "node";
  cmd.args = {QUENLOR_PAGE_DIR "/testing/page_script_check.mjs", QUENLOR_PAGE_DIR "/src/assets/index.js"};
  auto out = base::RunCapture(std::move(cmd), std::chrono::seconds(120));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->status.code, 0) << out->err;
  EXPECT_EQ(out->out, "ok\n");
}

}  // namespace
}  // namespace quenlor::desktop::page
