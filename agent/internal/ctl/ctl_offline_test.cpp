// The offline export answer names the archive by its path in the files root;
// an archive that lies outside the root cannot be fetched and turns the
// answer into a failure, whatever the job said. The running agent's
// requests are tested end to end in offline_export_e2e_test.cpp.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/internal/ctl/ctl_fixture_test.h"
#include "agent/internal/offlineexport/offlineexport.h"

namespace quenlor::ctl {
namespace {

class CtlOffline : public testing::CtlFixture {};

TEST_F(CtlOffline, TheArchiveMustLieInTheFilesRoot) {
  Deps deps;
  deps.Files = files_;
  BindCtl(deps);
  testsupport::TempDir outside;
  // A project whose store folder is a link that leads out of the root.
  std::filesystem::create_directories(root_ + "/linked");
  std::filesystem::create_directories(outside.Join("store"));
  std::filesystem::create_symlink(outside.Join("store"), root_ + "/linked/.quenlor");
  git::testing::WriteFile(outside.Join("store/offline-export.tar"), "tar");
  struct Case {
    std::string name, archive;
    std::string state, error, path;
    uint64_t size;
  } cases[] = {
      {"inside", root_ + "/app/.quenlor/offline-export.tar", "done", "", "/app/.quenlor/offline-export.tar", 42},
      {"outside", outside.Join("app/.quenlor/offline-export.tar"), "failed",
       "The bundle was written outside the shared folder.", "", 0},
      {"through a link", root_ + "/linked/.quenlor/offline-export.tar", "failed",
       "The bundle was written outside the shared folder.", "", 0},
      {"still running", "", "running", "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offlineexport::Status st;
    st.ID = "00112233aabbccdd";
    st.State = c.archive.empty() ? "running" : "done";
    st.Archive = c.archive;
    st.ArchiveSize = c.archive.empty() ? 0 : 42;
    st.BundleIOS = "ios/index.bundle";
    st.LogTail = "ok";
    const uint64_t id = ++lastId_;
    ctl_->sendOfflineStatus(id, st);
    auto a = AnswerTo(id);
    ASSERT_EQ(a.body_case(), v1::CtlResponse::kOfflineExportStatusResult) << a.ShortDebugString();
    const auto& r = a.offline_export_status_result();
    EXPECT_EQ(r.job_id(), st.ID);
    EXPECT_EQ(r.state(), c.state);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(r.archive_path(), c.path);
    EXPECT_EQ(r.archive_size(), c.size);
    EXPECT_EQ(r.bundle_ios(), "ios/index.bundle");
    EXPECT_EQ(r.log_tail(), "ok");
  }
}

}  // namespace
}  // namespace quenlor::ctl
