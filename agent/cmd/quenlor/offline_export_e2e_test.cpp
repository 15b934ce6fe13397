// The running agent makes offline bundles for local clients: an export of a
// project in the files root is started, followed from a second client until
// its archive is there (named by its path in the root), and the project is
// then known to be fresh until one of its files changes. Paths outside the
// root, files, bad options and unknown jobs are refused with their codes.
#include <gtest/gtest.h>
#include <utime.h>

#include <filesystem>
#include <string>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "agent/cmd/quenlor/frame_client_test.h"
#include "quenlor/v1/control.pb.h"
#include "testsupport/closed_port.h"
#include "testsupport/tempdir.h"

namespace quenlor::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::WaitUntil;

// A stand-in for npx: "expo export" writes an iOS bundle and Expo's
// metadata.json, after waiting for "release" while "hold" exists.
constexpr const char* kFakeNpx = R"(#!/bin/sh
echo "npx $*"
if [ -e hold ]; then while [ ! -e release ]; do sleep 0.02; done; fi
mkdir -p .quenlor-export/_expo/static/js/ios
echo "bundle" > .quenlor-export/_expo/static/js/ios/app.js
echo '{"fileMetadata":{"ios":{"bundle":"_expo/static/js/ios/app.js","assets":[]}}}' > .quenlor-export/metadata.json
)";

v1::CtlRequest Start(const std::string& path, const std::string& type, std::vector<std::string> platforms = {}) {
  v1::CtlRequest r;
  auto* s = r.mutable_offline_export_start();
  s->set_path(path);
  s->set_type(type);
  for (auto& p : platforms) s->add_platforms(p);
  return r;
}
v1::CtlRequest Status(const std::string& id) {
  v1::CtlRequest r;
  r.mutable_offline_export_status()->set_job_id(id);
  return r;
}
v1::CtlRequest StaleCheck(const std::string& path) {
  v1::CtlRequest r;
  r.mutable_offline_stale_check()->set_path(path);
  return r;
}

v1::CtlResponse Ask(FrameClient& c, AgentProcess& agent, const v1::CtlRequest& req) {
  auto a = c.Call(req);
  EXPECT_TRUE(a.has_value()) << agent.err();
  return a.value_or(v1::CtlResponse());
}

TEST(OfflineExportE2E, AnExportIsFollowedToItsArchiveAndTheProjectsFreshnessIsKnown) {
  testsupport::ClosedPort api;
  TempDir dir, root, outside;
  const std::string bin = dir.Write("bin/npx", kFakeNpx);
  fs::permissions(bin, fs::perms::owner_all);
  root.Write("app/package.json", "{\"dependencies\":{\"expo\":\"51.0.0\"}}");
  root.Write("app/hold", "");
  fs::create_symlink(outside.path(), root.Join("escape"));
  const std::string cfg =
      dir.Write("config.toml", "device_id = \"dev-offline\"\ndevice_token = \"tok\"\napi_url = \"" + api.URL() +
                                   "\"\n[files]\nroot = \"" + root.path() + "\"\n");
  AgentProcess agent({"--config", cfg, "run"},
                     {"PATH=" + dir.Join("bin") + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")});
  ASSERT_TRUE(agent.Saw("msg=\"local client socket listening\"")) << agent.err();
  FrameClient c(dir.path(), "offline test");
  ASSERT_TRUE(c.ready()) << agent.err();

  // Never exported: nothing is known.
  auto a = Ask(c, agent, StaleCheck("/app"));
  ASSERT_EQ(a.body_case(), v1::CtlResponse::kOfflineStaleCheckResult) << a.ShortDebugString();
  EXPECT_FALSE(a.offline_stale_check_result().known());
  EXPECT_FALSE(a.offline_stale_check_result().stale());

  // A start answers at once with the running job; a second start while it
  // runs gets the same job.
  a = Ask(c, agent, Start("/app", "expo", {"ios"}));
  ASSERT_EQ(a.body_case(), v1::CtlResponse::kOfflineExportStatusResult) << a.ShortDebugString();
  const std::string job = a.offline_export_status_result().job_id();
  EXPECT_EQ(job.size(), 16u);
  EXPECT_EQ(a.offline_export_status_result().state(), "running");
  a = Ask(c, agent, Start("app", "react-native"));
  EXPECT_EQ(a.offline_export_status_result().job_id(), job);
  EXPECT_EQ(a.offline_export_status_result().state(), "running");

  // Another client follows the job to its end.
  FrameClient other(dir.path(), "offline follower");
  ASSERT_TRUE(other.ready()) << agent.err();
  root.Write("app/release", "");
  v1::OfflineExportStatusResult done;
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto r = Ask(other, agent, Status(job));
        done = r.offline_export_status_result();
        return r.body_case() == v1::CtlResponse::kOfflineExportStatusResult && done.state() != "running";
      },
      30s))
      << done.ShortDebugString();
  EXPECT_EQ(done.state(), "done") << done.error();
  EXPECT_EQ(done.exit_code(), 0);
  EXPECT_EQ(done.archive_path(), "/app/.quenlor/offline-export.tar");
  EXPECT_EQ(done.archive_size(), fs::file_size(root.Join("app/.quenlor/offline-export.tar")));
  EXPECT_EQ(done.bundle_ios(), "_expo/static/js/ios/app.js");
  EXPECT_EQ(done.bundle_android(), "");
  EXPECT_EQ(done.log_tail(), "npx expo export --no-bytecode --output-dir .quenlor-export --platform ios");

  // Fresh until a project file changes; the export's own files never count.
  const std::string marker = root.Join("app/.quenlor-offline.marker");
  ASSERT_TRUE(fs::exists(marker));
  auto past = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - 60s);
  for (const char* f : {"app/package.json", "app/hold", "app/release"}) {
    struct utimbuf u{past, past};
    ::utime(root.Join(f).c_str(), &u);
  }
  a = Ask(c, agent, StaleCheck("/app"));
  EXPECT_TRUE(a.offline_stale_check_result().known()) << a.ShortDebugString();
  EXPECT_FALSE(a.offline_stale_check_result().stale());
  struct utimbuf earlier{past + 10, past + 10};
  ::utime(marker.c_str(), &earlier);
  root.Write("app/App.tsx", "export default 1\n");
  a = Ask(c, agent, StaleCheck("/app"));
  EXPECT_TRUE(a.offline_stale_check_result().known());
  EXPECT_TRUE(a.offline_stale_check_result().stale());

  // Refusals.
  struct Refusal {
    v1::CtlRequest req;
    int code;
    std::string message;
  } refusals[] = {
      {Start("/missing", "expo"), 1, "not a folder: /missing"},
      {Start("/app/package.json", "expo"), 1, "not a folder: /app/package.json"},
      {StaleCheck("app\\package.json"), 1, "not a folder: app\\package.json"},
      {Start("/escape", "expo"), 2, "files: path escapes root"},
      {Start("/app", "Expo"), 3, "unsupported project type \"Expo\""},
      {Start("/app", "expo", {"web"}), 3, "unknown platform \"web\""},
      {Status("0123456789abcdef"), 1, "no such build (the desktop app may have restarted)"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.req.ShortDebugString());
    a = Ask(c, agent, r.req);
    ASSERT_EQ(a.body_case(), v1::CtlResponse::kError) << a.ShortDebugString();
    EXPECT_EQ(static_cast<int>(a.error().code()), r.code);
    EXPECT_EQ(a.error().message(), r.message);
  }
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_EQ(agent.Stop(), 0) << agent.err();
}

TEST(OfflineExportE2E, WithTheFilesFeatureOffNothingIsExported) {
  testsupport::ClosedPort api;
  TempDir dir, root;
  root.Write("app/package.json", "{}");
  const std::string cfg = dir.Write(
      "config.toml", "device_id = \"dev-offline\"\ndevice_token = \"tok\"\napi_url = \"" + api.URL() +
                         "\"\n[features]\nfiles = false\n[files]\nroot = \"" + root.path() + "\"\n");
  AgentProcess agent({"--config", cfg, "run"});
  ASSERT_TRUE(agent.Saw("msg=\"local client socket listening\"")) << agent.err();
  FrameClient c(dir.path(), "offline test");
  ASSERT_TRUE(c.ready()) << agent.err();
  for (const auto& req : {Start("/app", "expo"), Status("0123456789abcdef"), StaleCheck("/app")}) {
    SCOPED_TRACE(req.ShortDebugString());
    auto a = Ask(c, agent, req);
    ASSERT_EQ(a.body_case(), v1::CtlResponse::kError) << a.ShortDebugString();
    EXPECT_EQ(static_cast<int>(a.error().code()), 5);
    EXPECT_EQ(a.error().message(), "files feature is disabled on this agent");
  }
  EXPECT_FALSE(fs::exists(root.Join("app/.quenlor")));
  EXPECT_EQ(agent.Stop(), 0) << agent.err();
}

}  // namespace
}  // namespace quenlor::cmd
