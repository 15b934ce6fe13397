#include <gtest/gtest.h>

#include "agent/internal/herdr/fixture_test.h"

namespace quenlor::herdr {
namespace {

json proc(int pid, json argv, std::string cmdline = "", std::string name = "", std::string argv0 = "") {
  return json{{"pid", pid}, {"name", name}, {"argv", argv}, {"argv0", argv0}, {"cmdline", cmdline}};
}

json info(json procs, int group = 0, int shell = 0) {
  return json{{"process_info",
               {{"foreground_process_group_id", group}, {"shell_pid", shell}, {"foreground_processes", procs}}}};
}

TEST(ProgramName, Labels) {
  struct Case {
    std::string what;
    json info;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nothing in front", info(json::array()), ""},
      {"no process info", json::object(), ""},
      {"login shell", info({proc(7, {"-bash"})}, 7), ""},
      {"shell by path, upper case", info({proc(7, {"/usr/bin/ZSH"})}, 7), ""},
      {"interpreter's script", info({proc(7, {"node", "server.js", "--port", "3000"})}, 7), "server.js --port 3000"},
      {"interpreter with a flag first", info({proc(7, {"python3", "-m", "pytest", "-q"})}, 7), "python3 -m pytest -q"},
      {"interpreter's script by path", info({proc(7, {"python", "/opt/tools/run.py", "x"})}, 7), "run.py x"},
      {"path argument", info({proc(7, {"vim", "/home/u/notes/plan.md"})}, 7), "vim plan.md"},
      {"trailing slash argument", info({proc(7, {"ls", "/home/u/src/"})}, 7), "ls src"},
      {"windows program", info({proc(7, {"C:\\Program Files\\Git\\usr\\bin\\less.exe", "README"})}, 7), "less README"},
      {"upper-case extension", info({proc(7, {"C:\\bin\\TOOL.EXE"})}, 7), "TOOL"},
      {"cmdline when no argv", info({proc(7, json::array(), "npm run dev")}, 7), "npm run dev"},
      {"argv0 when no cmdline", info({proc(7, json::array(), "", "", "htop -d 5")}, 7), "htop -d 5"},
      {"name as the last resort", info({proc(7, json::array(), "", "top")}, 7), "top"},
      {"lead by the group, not the first", info({proc(3, {"cat"}), proc(9, {"make", "all"})}, 9), "make all"},
      {"first when no pid matches", info({proc(3, {"cat"}), proc(9, {"make"})}, 42), "cat"},
      {"shell leads, others listed", info({proc(5, {"bash"}), proc(6, {"sleep", "10"})}, 5, 5), ""},
      {"shell pid is the first listed", info({proc(5, {"make"}), proc(6, {"cc"})}, 42, 5), ""},
      {"arguments stop before 24 bytes", info({proc(7, {"cargo", "watch", "-x", "test", "--workspace", "more"})}, 7),
       "cargo watch -x test"},
      {"exactly 24 bytes", info({proc(7, {"abcdefghij", "klmnopqrstuvw"})}, 7), "abcdefghij klmnopqrstuvw"},
      {"long program name", info({proc(7, {"/usr/bin/abcdefghijklmnopqrstuvwxyz0123"})}, 7),
       "abcdefghijklmnopqrstuvw…"},
      {"long program in code points", info({proc(7, {"ééééééééééééééééééééééééé"})}, 7), "ééééééééééééééééééééééé…"},
      {"empty program", info({proc(7, {""})}, 7), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(programName(c.info), c.want) << c.what;
}

TEST(ProgramName, Tables) {
  EXPECT_EQ(shells().size(), 15u);
  EXPECT_EQ(interpreters().size(), 8u);
  EXPECT_TRUE(shells().count("login"));
  EXPECT_TRUE(interpreters().count("php"));
}

}  // namespace
}  // namespace quenlor::herdr
