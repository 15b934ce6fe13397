#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/updates/updates.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/stop.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::updates {
namespace {

using testsupport::TempDir;

ReadyUpdate Ready(std::string version, std::optional<std::string> notes,
                  std::shared_ptr<const PackageFile> package = nullptr) {
  ReadyUpdate r;
  r.update.version = std::move(version);
  r.update.notes = std::move(notes);
  r.package = std::move(package);
  return r;
}

std::string Text(const std::optional<UpdateStatus>& s) {
  return s ? base::EncodeJSON(ToJSON(*s)) : std::string("null");
}

// A service with only what the state needs: the log's two ends recorded.
class StateTest : public ::testing::Test {
 protected:
  StateTest() {
    Updates::Deps d;
    d.version = "0.2.48";
    d.config_dir = [this] { return dir_.path(); };
    d.write_stderr = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      stderr_.emplace_back(line);
    };
    d.push_log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_.emplace_back(line);
    };
    d.stop = &stop_;
    updates_ = std::make_unique<Updates>(std::move(d));
  }

  TempDir dir_;
  base::Stop stop_;
  std::mutex mu_;
  std::vector<std::string> stderr_, log_;
  std::unique_ptr<Updates> updates_;
};

TEST(UpdateStatus, JSONKeysInOrder) {
  EXPECT_EQ(base::EncodeJSON(ToJSON({.version = "1.2.3", .notes = "Fixes <b> & \"more\"", .installs_on_quit = false}),
                             {.escape_html = false}),
            R"({"version":"1.2.3","notes":"Fixes <b> & \"more\"","installsOnQuit":false})");
  EXPECT_EQ(Text(UpdateStatus{.version = "2.0.0", .notes = std::nullopt, .installs_on_quit = true}),
            R"({"version":"2.0.0","notes":null,"installsOnQuit":true})");
}

TEST(UpdateStatus, OfAReadyUpdate) {
  struct Case {
    std::optional<std::string> notes, want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \n\r\n\t ", std::nullopt},
      {"\xE3\x80\x80", std::nullopt},            // an ideographic space is white space too
      {"  Faster start\n", "  Faster start\n"},  // used untrimmed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notes.value_or("(none)"));
    const UpdateStatus s = StatusOf(Ready("0.2.49", c.notes));
    EXPECT_EQ(s, (UpdateStatus{.version = "0.2.49", .notes = c.want, .installs_on_quit = false}));
  }
}

TEST_F(StateTest, StatusTakesTheFirstThatApplies) {
  UpdateState& st = updates_->state();
  EXPECT_EQ(Text(updates_->Status()), "null");

  st.repo_version.Set("0.3.0");
  EXPECT_EQ(Text(updates_->Status()), R"({"version":"0.3.0","notes":null,"installsOnQuit":false})");

  st.installed_version.Set("0.2.50");
  EXPECT_EQ(Text(updates_->Status()), R"({"version":"0.2.50","notes":null,"installsOnQuit":true})");

  st.ready.Set(Ready("0.2.49", "Notes"));
  EXPECT_EQ(Text(updates_->Status()), R"({"version":"0.2.49","notes":"Notes","installsOnQuit":false})");

  st.ready.Set(std::nullopt);
  st.installed_version.Set(std::nullopt);
  EXPECT_EQ(updates_->Status(), (UpdateStatus{.version = "0.3.0", .notes = std::nullopt, .installs_on_quit = false}));
}

TEST_F(StateTest, LogLineReachesStderrAndTheAgentLog) {
  updates_->LogLine("checking for an update");
  updates_->LogLine("");
  EXPECT_EQ(stderr_, (std::vector<std::string>{"[updates] checking for an update\n", "[updates] \n"}));
  EXPECT_EQ(log_, (std::vector<std::string>{"[updates] checking for an update", "[updates] "}));
}

// Without hooks the line goes to fd 2, and a missing agent log is no error.
TEST(UpdatesLog, DefaultsToStandardError) {
  base::Stop stop;
  Updates::Deps d;
  d.config_dir = [] { return std::string("/nonexistent"); };
  d.stop = &stop;
  Updates updates(std::move(d));
  ::testing::internal::CaptureStderr();
  updates.LogLine("no update found");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[updates] no update found\n");
}

// The package file goes with its last holder: replacing the ready update
// removes it unless someone (an install under way) still holds it.
TEST_F(StateTest, PackageFileGoesWithItsLastHolder) {
  TempDir downloads;
  const std::string first = downloads.Write("quenlor-0.2.49.tar.gz", "one");
  const std::string second = downloads.Write("quenlor-0.2.50.tar.gz", "two");
  UpdateState& st = updates_->state();

  st.ready.Set(Ready("0.2.49", std::nullopt, std::make_shared<const PackageFile>(first)));
  std::optional<ReadyUpdate> taken = st.ready.Get();  // a second holder
  st.ready.Set(Ready("0.2.50", std::nullopt, std::make_shared<const PackageFile>(second)));
  EXPECT_TRUE(base::FileExists(first));
  taken.reset();
  EXPECT_FALSE(base::FileExists(first));

  EXPECT_TRUE(base::FileExists(second));
  st.ready.Set(std::nullopt);
  EXPECT_FALSE(base::FileExists(second));

  // A file already gone, or no path, is no failure.
  { PackageFile gone(downloads.Join("missing")); }
  { PackageFile none(""); }
}

}  // namespace
}  // namespace quenlor::desktop::updates
