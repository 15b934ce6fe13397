// The files service as the daemon sets it up: the real agent program on a
// configuration with a projects folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "pkg/base/file.h"
#include "testsupport/closed_port.h"
#include "testsupport/tempdir.h"

namespace quenlor::cmd {
namespace {

using namespace std::chrono_literals;

// A signed-in configuration folder whose projects folder is ROOT (replaced
// by the folder "projects" in it).
struct FilesAgent {
  explicit FilesAgent(std::string extra) {
    dir.Write("projects/file.txt", "not a folder");
    for (size_t at; (at = extra.find("ROOT")) != std::string::npos;) extra.replace(at, 4, dir.Join("projects"));
    config = dir.Write("config.toml", "log_level = \"info\"\ndevice_id = \"dev-f\"\ndevice_token = \"tok-f\"\n"
                                      "api_url = \"" + api.URL() + "\"\n" + extra);
    ::chmod(config.c_str(), 0600);
    agent = std::make_unique<AgentProcess>(std::vector<std::string>{"--config", config, "run"},
                                           std::vector<std::string>{"QUENLOR_EXIT_FILE=" + dir.Join("exit.log")});
  }

  testsupport::ClosedPort api;
  testsupport::TempDir dir;
  std::string config;
  std::unique_ptr<AgentProcess> agent;
};

TEST(DaemonFilesRoot, TheProjectsFolderAndThePersonalStore) {
  struct Case {
    const char* name;
    std::string config;
    bool files, store;
    const char* logged;  // a line the start must log, or empty
  } cases[] = {
      {"a projects folder", "[files]\nroot = \"ROOT\"\n"
                            "previous_roots = [\"ROOT/../old\"]\n"
                            "[[files.linked]]\npath = \"ROOT/../elsewhere\"\nname = \"mine\"\n",
       true, true, ""},
      {"git off", "[features]\ngit = false\n[files]\nroot = \"ROOT\"\n", true, false, ""},
      {"a root that is a file", "[files]\nroot = \"ROOT/file.txt\"\n", false, false,
       "msg=\"files feature disabled: root unavailable\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FilesAgent f(c.config);
    AgentProcess& agent = *f.agent;
    ASSERT_TRUE(agent.Saw("msg=\"quenlor agent starting\"", 30s)) << agent.err();
    EXPECT_NE(agent.err().find(std::string("files=") + (c.files ? "true" : "false")), std::string::npos)
        << agent.err();
    if (*c.logged) {
      EXPECT_NE(agent.err().find(c.logged), std::string::npos) << agent.err();
    }
    struct stat st {};
    const std::string store = f.dir.Join("user-store");
    ASSERT_EQ(::stat(store.c_str(), &st) == 0, c.store) << agent.err();
    if (c.store) {
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    EXPECT_EQ(agent.err().find("personal store unavailable"), std::string::npos) << agent.err();
    EXPECT_EQ(agent.Stop(), 0) << agent.err();
  }
}

}  // namespace
}  // namespace quenlor::cmd
