// The store-copy and placeholder-icon commands through the real program,
// and the scaffold task's script reaching the program's placeholder-icon.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "agent/internal/tasks/tasks.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::cmd {
namespace {

using testsupport::StandIn;
using testsupport::TempDir;
namespace fs = std::filesystem;

base::Output Agent(std::vector<std::string> args, const std::string& dir = "", std::vector<std::string> extraEnv = {}) {
  return RunAgentCommand(std::move(args), dir, extraEnv);
}

std::string TarGz(const TempDir& tmp) {
  tmp.Write("src/index.html", "<html><head></head></html>");
  tmp.Write("src/app/main.js", "1");
  base::Command c;
  c.program = "tar";
  c.args = {"-czf", tmp.Join("copy.tar.gz"), "-C", tmp.Join("src"), "."};
  auto r = base::RunCapture(c, std::chrono::seconds(60));
  EXPECT_TRUE(r && r->status.ok());
  return *base::ReadFile(tmp.Join("copy.tar.gz"));
}

TEST(StoreCopyCommand, PrintsOneResultLine) {
  StandIn server;
  TempDir tmp, projects;
  std::string arc = TarGz(tmp);
  // The link sends the download on to itself with a query (a relative redirect).
  server.Route("GET", "/v1/store/copy-download/*", [arc](const StandIn::Request& req) {
    if (req.query.empty()) return StandIn::Reply(302).With("Location", "?part=1");
    return StandIn::Reply(200, arc);
  });
  auto out = Agent({"store-copy", "--api=" + server.URL(), "--name=Cool App", "--into=" + projects.path(),
                    "--url=" + server.URL() + "/v1/store/copy-download/tok"});
  ASSERT_EQ(out.status.code, 0) << out.err;
  EXPECT_EQ(server.Requests().back().target, "/v1/store/copy-download/tok?part=1");
  EXPECT_EQ(out.out, "QUENLOR_STORE_COPY {\"files\":2,\"folder\":\"cool-app\",\"path\":\"" + projects.Join("cool-app") +
                         "\",\"saved\":true}\n");
  EXPECT_EQ(out.err, "Downloading the app's code…\nUnpacking into cool-app…\n");
  EXPECT_TRUE(fs::exists(projects.Join("cool-app/.git")));
  EXPECT_EQ(*base::ReadFile(projects.Join("cool-app/app/main.js")), "1");
}

TEST(StoreCopyCommand, Refusals) {
  TempDir projects;
  auto out = Agent({"store-copy", "--api=https://api.example.test", "--url=http://127.0.0.1:1/v1/store/copy-download/x"});
  EXPECT_EQ(out.status.code, 1);
  EXPECT_EQ(out.out, "");
  EXPECT_THAT(out.err, ::testing::HasSubstr("quenlor: which projects folder? (none given)"));

  out = Agent({"store-copy", "--api=https://api.example.test", "--into=" + projects.path(),
               "--url=https://elsewhere.test/v1/store/copy-download/x"});
  EXPECT_EQ(out.status.code, 1);
  EXPECT_EQ(out.out, "");
  EXPECT_THAT(out.err, ::testing::HasSubstr("quenlor: this copy link isn't from Quenlor"));
  EXPECT_TRUE(fs::is_empty(projects.path()));
}

TEST(PlaceholderIconCommand, NamesFromPackageJSON) {
  TempDir d;
  d.Write("package.json", R"({"name":"@team/shop"})");
  d.Write("index.html", "<head>\n</head>\n");
  auto out = Agent({"placeholder-icon"}, d.path());
  ASSERT_EQ(out.status.code, 0) << out.err;
  EXPECT_EQ(out.out, "Placeholder icon \"S\": 1 files\n");
  auto png = base::ReadFile(d.Join("favicon.png"));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->substr(1, 3), "PNG");

  TempDir empty;
  out = Agent({"placeholder-icon", empty.path(), "--name=Weather App"});
  EXPECT_EQ(out.status.code, 0);
  EXPECT_EQ(out.out, "");
  out = Agent({"placeholder-icon", "a", "b"});
  EXPECT_NE(out.status.code, 0);
}

// A slot that can't be written fails the command, and the files that were
// written are still counted.
TEST(PlaceholderIconCommand, CountsWhatWasWrittenAndFailsWithTheFirstError) {
  TempDir d;
  d.Write("app.json", R"({"expo":{"icon":"blocked/icon.png","web":{"favicon":"favicon.png"}}})");
  d.Write("blocked", "a file where a folder should be");
  auto out = Agent({"placeholder-icon", d.path(), "--name=Trail Mix"});
  EXPECT_EQ(out.status.code, 1);
  EXPECT_EQ(out.out, "Placeholder icon \"TM\": 1 files\n");
  EXPECT_THAT(out.err, ::testing::HasSubstr("blocked: not a directory"));
  auto png = base::ReadFile(d.Join("favicon.png"));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->substr(1, 3), "PNG");
}

TEST(PlaceholderIconCommand, LinkTagsWithHugeAttributes) {
  TempDir d;
  const std::string big(200 * 1024, 'a');
  d.Write("index.html", "<head>\n  <link rel=\"stylesheet\" data-x=\"" + big + "\" href=\"app.css\">\n" +
                            "  <LINK data-x=\"" + big + "\" REL='icon' href=\"old.ico\">\n</head>\n");
  auto out = Agent({"placeholder-icon", "--name=Weather App"}, d.path());
  ASSERT_EQ(out.status.code, 0) << out.err;
  EXPECT_EQ(out.out, "Placeholder icon \"WA\": 1 files\n");
  EXPECT_EQ(*base::ReadFile(d.Join("index.html")),
            "<head>\n  <link rel=\"stylesheet\" data-x=\"" + big + "\" href=\"app.css\">\n" +
                "  <link rel=\"icon\" type=\"image/png\" href=\"favicon.png\">\n</head>\n");
}

TEST(ScaffoldTaskScript, GivesTheNewProjectAnIcon) {
  TempDir bin, work;
  // A generator stand-in that makes an Expo project with an icon slot.
  std::string npx = bin.Write("npx",
                              "#!/bin/sh\n[ \"$2\" = create-expo-app@latest ] || exit 0\nmkdir -p \"$3\" && printf "
                              "'{\"expo\":{\"name\":\"Trail Mix\",\"icon\":\"./assets/icon.png\"}}' > \"$3/app.json\"\n");
  chmod(npx.c_str(), 0755);
  auto cmd = tasks::Tasks().Command(
      {"@quenlor-task", "scaffold", R"({"template":"expo","name":"trail","expoSdk":"52"})"}, work.path(), true);
  ASSERT_TRUE(cmd) << cmd.error().message();
  base::Command c;
  c.program = cmd->Program;
  c.args = cmd->Args;
  c.dir = work.path();
  std::vector<std::string> env;
  for (char** e = environ; *e; e++)
    if (!base::HasPrefix(*e, "PATH=") && !base::HasPrefix(*e, "QUENLOR_")) env.emplace_back(*e);
  env.push_back("PATH=" + bin.path() + ":" + base::Getenv("PATH"));
  env.push_back(std::string("QUENLOR_AGENT=") + QUENLOR_AGENT_BIN);
  c.env = env;
  auto out = base::RunCapture(c, std::chrono::seconds(120));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status.code, 0) << out->err;
  EXPECT_THAT(out->out, ::testing::HasSubstr("Placeholder icon \"TM\": 1 files"));
  EXPECT_THAT(out->out, ::testing::HasSubstr("__QUENLOR_DONE_0__"));
  EXPECT_TRUE(fs::exists(work.Join("trail/assets/icon.png")));
}

}  // namespace
}  // namespace quenlor::cmd
