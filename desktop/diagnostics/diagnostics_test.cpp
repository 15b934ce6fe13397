#include "desktop/diagnostics/diagnostics.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "pkg/base/file.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::diagnostics {
namespace {

using testsupport::TempDir;

// Stands in for the telemetry scrubber: hides the one secret the tests plant
// and marks every text it was given, so a test sees what went through it.
std::string FakeScrub(std::string_view text) {
  std::string out(text);
  for (size_t at; (at = out.find("s3cr3t-value")) != std::string::npos;) out.replace(at, 12, "<redacted>");
  return "[" + out + "]";
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

class DiagnosticsTest : public ::testing::Test {
 protected:
  DiagnosticsTest() : config_(tmp_.Join("config")), env_("QUENLOR_CONFIG_DIR", config_) {}

  Diagnostics Make(std::vector<ToolchainUsage> toolchain = {}) {
    return Diagnostics({.version = "0.2.48",
                        .scrub = FakeScrub,
                        .open = [this](const std::string& path) -> base::Status {
                          opened_.push_back(path);
                          return base::Fail("no application opens it");
                        },
                        .toolchain_usage = [toolchain] { return toolchain; },
                        .secrets = {},
                        .secret_setting = {}});
  }
  std::string Report() const { return *base::ReadFile(config_ + "/diagnostics.txt"); }

  TempDir tmp_;
  std::string config_;
  testsupport::ScopedEnv env_;
  std::vector<std::string> opened_;
};

TEST_F(DiagnosticsTest, TheReportHoldsEverySectionWithSecretsDroppedOrScrubbed) {
  ASSERT_TRUE(base::MkdirAll(config_));
  tmp_.Write("config/config.toml",
             "device_token = \"dt-top-secret\"\n"
             "api_url = \"https://api.example.test\"\n"
             "log_level = \"debug\"\n"
             "telemetry_key = \"key s3cr3t-value\"\n"
             "ports = [5173, 8080]\n"
             "names = [\"a\", \"s3cr3t-value\"]\n"
             "[nested]\n"
             "device_token = \"nested stays\"\n");
  auto d = Make({{"node", 1234}, {"git", 56}});
  auto path = d.Export(std::string("/var/log/quenlor/agent.log"),
                       {"[info] starting", "[error] token s3cr3t-value refused", ""});
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, config_ + "/diagnostics.txt");
  EXPECT_EQ(opened_, std::vector<std::string>{*path}) << "opened once; its failure ignored";
  EXPECT_EQ(ModeOf(*path), 0600u);
  EXPECT_EQ(Report(),
            "Quenlor desktop 0.2.48\n"
            "OS: linux x86_64\n"
            "\n"
            "== config.toml (token redacted) ==\n"
            "api_url = '[https://api.example.test]'\n"
            "log_level = '[debug]'\n"
            "names = [ '[a]', '[<redacted>]' ]\n"
            "ports = [ 5173, 8080 ]\n"
            "telemetry_key = '[key <redacted>]'\n"
            "\n"
            "[nested]\n"
            "device_token = '[nested stays]'\n"
            "\n"
            "== toolchain ==\n"
            "node: 1234 bytes\n"
            "git: 56 bytes\n"
            "\n"
            "== persisted agent log (full history) ==\n"
            "[/var/log/quenlor/agent.log]\n"
            "\n"
            "== recent agent logs ==\n"
            "[[info] starting]\n"
            "[[error] token <redacted> refused]\n"
            "[]");
  EXPECT_EQ(Report().find("dt-top-secret"), std::string::npos);
}

TEST_F(DiagnosticsTest, TheSecretsTheApplicationKnowsAndCredentialSettingsAreLeftOutWherever) {
  ASSERT_TRUE(base::MkdirAll(config_));
  tmp_.Write("config/config.toml",
             "device_token = \"dt-0123456789\"\n"
             "api_url = \"http://127.0.0.1:9/v1\"\n"
             "note = \"see dt-0123456789 and vault-secret-value-2\"\n"
             "[env]\n"
             "AWS_SECRET_ACCESS_KEY = \"wJalrXUtnFEMI/K7MDENG\"\n"
             "EMU_TOKEN_X = [\"t1-abc\", \"t2-abc\"]\n"
             "HOME = \"/home/x\"\n");
  Diagnostics d({.version = "0.2.48",
                 .scrub = FakeScrub,
                 .open = {},
                 .toolchain_usage = {},
                 // The shortest would stand for every "abc": too short to count.
                 .secrets = [] { return std::vector<std::string>{"page-secret", "vault-secret-value", "abc"}; },
                 .secret_setting = [](std::string_view name) {
                   return name.find("SECRET") != std::string_view::npos || name.find("TOKEN") != std::string_view::npos;
                 }});
  ASSERT_TRUE(d.Export(std::nullopt, {"agent got dt-0123456789", "page-secret:vault-secret-value-2 abc"}));
  const std::string report = Report();
  for (const char* secret : {"dt-0123456789", "page-secret", "vault-secret-value", "wJalr", "t1-abc", "t2-abc"}) {
    EXPECT_EQ(report.find(secret), std::string::npos) << secret << " in\n" << report;
  }
  EXPECT_NE(report.find("api_url = '[http://127.0.0.1:9/v1]'\n"), std::string::npos) << report;
  EXPECT_NE(report.find("note = '[see <redacted> and <redacted>-2]'\n"), std::string::npos) << report;
  EXPECT_NE(report.find("AWS_SECRET_ACCESS_KEY = '<redacted>'\n"), std::string::npos) << report;
  EXPECT_NE(report.find("EMU_TOKEN_X = [ '<redacted>', '<redacted>' ]\n"), std::string::npos) << report;
  EXPECT_NE(report.find("HOME = '[/home/x]'\n"), std::string::npos) << report;
  EXPECT_TRUE(report.ends_with("[agent got <redacted>]\n[<redacted>:<redacted>-2 abc]")) << report;
}

TEST_F(DiagnosticsTest, MissingSectionsLeaveOnlyTheirHeadingsAndASecondExportReplacesTheFirst) {
  struct Case {
    const char* name;
    const char* config;  // nullptr: no config.toml
    std::vector<std::string> lines;
    std::string report;
  } cases[] = {
      {"no config.toml, no log path, no lines", nullptr, {},
       "Quenlor desktop 0.2.48\nOS: linux x86_64\n\n== config.toml (token redacted) ==\n\n== toolchain ==\n\n"
       "== recent agent logs ==\n"},
      {"an unparsable config.toml", "this is = = not toml", {std::string(5000, 'x')},
       "Quenlor desktop 0.2.48\nOS: linux x86_64\n\n== config.toml (token redacted) ==\n\n== toolchain ==\n\n"
       "== recent agent logs ==\n[" + std::string(5000, 'x') + "]"},
      {"only a device token", "device_token = \"t\"\n", {"one"},
       "Quenlor desktop 0.2.48\nOS: linux x86_64\n\n== config.toml (token redacted) ==\n\n== toolchain ==\n\n"
       "== recent agent logs ==\n[one]"},
  };
  // The folder is made by the first export, with its missing parents.
  config_ = tmp_.Join("deeper/config");
  testsupport::ScopedEnv env("QUENLOR_CONFIG_DIR", config_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.config) {
      ASSERT_TRUE(base::WriteFileAtomic(config_ + "/config.toml", c.config));
    }
    auto path = Make().Export(std::nullopt, c.lines);
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(Report(), c.report);
    auto names = *base::ReadNames(config_);
    EXPECT_EQ(names.size(), c.config ? 2u : 1u) << "a temporary file was left";
  }
}

TEST_F(DiagnosticsTest, AReadOnlyConfigurationFolderFailsWithTheSystemsText) {
  ASSERT_TRUE(base::MkdirAll(config_));
  ASSERT_EQ(::chmod(config_.c_str(), 0500), 0);
  // In a child without the capability to override file permissions, which
  // root (as the tests may run) has.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2]{};
    if (::syscall(SYS_capget, &hdr, caps) != 0) ::_exit(2);
    caps[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    if (::syscall(SYS_capset, &hdr, caps) != 0) ::_exit(2);
    auto r = Make().Export(std::nullopt, {"line"});
    std::string said = r ? "written" : r.error().message();
    said += opened_.empty() ? "" : " (opened)";
    (void)base::WriteFull(fds[1], said);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_EQ(::chmod(config_.c_str(), 0700), 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(said.starts_with("open " + config_ + "/diagnostics.txt.")) << said;
  EXPECT_TRUE(said.ends_with(".tmp: permission denied")) << said;
  EXPECT_EQ(*base::ReadNames(config_), std::vector<std::string>{});
}

}  // namespace
}  // namespace quenlor::desktop::diagnostics
