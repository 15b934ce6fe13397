#include "agent/internal/posixsh/windows.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace quenlor::posixsh::windows {
namespace {

/// A computer made of a set of file paths and environment variables.
struct FakeHost {
  std::set<std::string> files;
  std::map<std::string, std::string> vars;
  std::string git, config;

  Host host() const {
    return Host{[this](std::string_view k) {
                  auto it = vars.find(std::string(k));
                  return it == vars.end() ? std::string() : it->second;
                },
                git, config, [this](const std::string& p) { return files.count(p) > 0; }};
  }
  void GitForWindows(const std::string& root) {
    for (const char* f : {"\\usr\\bin\\sh.exe", "\\usr\\bin\\bash.exe", "\\usr\\bin\\env.exe",
                          "\\mingw64\\bin\\git.exe", "\\bin\\sh.exe", "\\bin\\bash.exe", "\\cmd\\git.exe"}) {
      files.insert(root + f);
    }
  }
  void MinGit(const std::string& root) {
    for (const char* f : {"\\usr\\bin\\sh.exe", "\\usr\\bin\\env.exe", "\\mingw64\\bin\\git.exe", "\\cmd\\git.exe"}) {
      files.insert(root + f);
    }
  }
};

TEST(WindowsFind, PrefersAFullInstallAndFallsBackToMinGit) {
  FakeHost fh;
  fh.vars = {{"ProgramFiles", "C:\\Program Files"}, {"LocalAppData", "C:\\Users\\u\\AppData\\Local"}};
  fh.GitForWindows("C:\\Program Files\\Git");
  fh.MinGit("C:\\Users\\u\\AppData\\Local\\Programs\\Git");
  // MinGit would come first if it were asked first; the full install wins anyway.
  fh.vars["ProgramW6432"] = "D:\\Nothing";

  auto inst = Find(fh.host());
  ASSERT_TRUE(inst);
  EXPECT_EQ(inst->Root, "C:\\Program Files\\Git");
  EXPECT_EQ(inst->Sh, "C:\\Program Files\\Git\\usr\\bin\\sh.exe");
  EXPECT_EQ(inst->Bash, "C:\\Program Files\\Git\\usr\\bin\\bash.exe");
  EXPECT_TRUE(inst->Full);
  EXPECT_EQ(inst->BinDirs,
            (std::vector<std::string>{"C:\\Program Files\\Git\\mingw64\\bin", "C:\\Program Files\\Git\\usr\\bin"}));

  fh.vars.erase("ProgramFiles");
  inst = Find(fh.host());
  ASSERT_TRUE(inst);
  EXPECT_EQ(inst->Root, "C:\\Users\\u\\AppData\\Local\\Programs\\Git");
  EXPECT_FALSE(inst->Full);
  EXPECT_EQ(inst->Bash, inst->Sh);

  fh.files.clear();
  EXPECT_FALSE(Find(fh.host()));
}

TEST(WindowsFind, AFirstMinGitLosesToALaterFullInstall) {
  FakeHost fh;
  fh.vars = {{"ProgramFiles", "C:\\PF"}};
  fh.MinGit("C:\\PF\\Git");
  fh.config = "C:\\Users\\u\\AppData\\Roaming";
  fh.GitForWindows("C:\\Users\\u\\AppData\\Roaming\\quenlor\\toolchain\\git");
  auto inst = Find(fh.host());
  ASSERT_TRUE(inst);
  EXPECT_EQ(inst->Root, "C:\\Users\\u\\AppData\\Roaming\\quenlor\\toolchain\\git");
}

TEST(WindowsFind, CandidateRootsInOrderWithDuplicatesKept) {
  FakeHost fh;
  fh.vars = {{"ProgramW6432", "C:\\Program Files"},
             {"ProgramFiles", "C:\\Program Files"},
             {"ProgramFiles(x86)", ""},
             {"LocalAppData", "C:\\L"}};
  fh.git = "E:\\tools\\git\\cmd\\git.exe";
  fh.config = "C:\\R";
  EXPECT_EQ(CandidateRoots(fh.host()),
            (std::vector<std::string>{"C:\\Program Files\\Git", "C:\\Program Files\\Git", "C:\\L\\Programs\\Git",
                                      "E:\\tools\\git", "C:\\R\\quenlor\\toolchain\\git"}));
  fh.git = "E:\\elsewhere\\git.exe";
  fh.vars.clear();
  fh.config.clear();
  EXPECT_TRUE(CandidateRoots(fh.host()).empty());
}

TEST(WindowsFind, RootOfGit) {
  struct Case {
    const char* git;
    std::optional<std::string> want;
  } cases[] = {
      {"X:\\G\\cmd\\git.exe", "X:\\G"},          {"X:\\G\\mingw64\\bin\\git.exe", "X:\\G"},
      {"X:\\G\\usr\\bin\\git.exe", "X:\\G"},     {"X:\\G\\bin\\git.exe", "X:\\G"},
      {"X:\\G\\MINGW64\\BIN\\git.exe", "X:\\G"}, {"X:\\G\\Cmd\\git.exe", "X:\\G"},
      {"X:\\G\\tools\\git.exe", std::nullopt},   {"git.exe", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.git);
    EXPECT_EQ(RootOfGit(c.git), c.want);
  }
}

TEST(WindowsFind, FromRootNeedsAShell) {
  FakeHost fh;
  fh.files = {"R\\bin\\sh.exe", "R\\bin\\bash.exe"};
  auto inst = FromRoot("R", fh.host().is_file);
  ASSERT_TRUE(inst);
  EXPECT_EQ(inst->Sh, "R\\bin\\sh.exe");
  EXPECT_EQ(inst->Bash, "R\\bin\\bash.exe");
  EXPECT_TRUE(inst->BinDirs.empty());
  EXPECT_FALSE(FromRoot("", fh.host().is_file));
  EXPECT_FALSE(FromRoot("S", fh.host().is_file));
}

TEST(WindowsCommand, MapsPosixProgramsToTheInstall) {
  FakeHost fh;
  fh.vars = {{"ProgramFiles", "C:\\PF"}};
  fh.GitForWindows("C:\\PF\\Git");
  fh.files.insert("C:\\PF\\Git\\mingw64\\bin\\env.exe");  // the first tool folder with env wins
  const std::vector<std::string> env{"Path=C:\\Windows;C:\\PF\\git\\USR\\bin\\", "X=1"};

  auto m = Command(fh.host(), "/usr/bin/env", {"A=1", "prog"}, env);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->program, "C:\\PF\\Git\\mingw64\\bin\\env.exe");
  EXPECT_EQ(m->args, (std::vector<std::string>{"A=1", "prog"}));
  EXPECT_EQ(m->env,
            (std::vector<std::string>{"Path=C:\\PF\\Git\\mingw64\\bin;C:\\PF\\Git\\usr\\bin;C:\\Windows", "X=1"}));

  m = Command(fh.host(), "bash", {"-lc", "S", "a"}, env);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->program, "C:\\PF\\Git\\usr\\bin\\bash.exe");
  EXPECT_EQ(m->args, (std::vector<std::string>{"-lc", std::string(kEvalScript), "a"}));
  EXPECT_EQ(m->env.back(), "QUENLOR_SH_SCRIPT=S");

  EXPECT_FALSE(Command(fh.host(), "/usr/bin/nosuch", {}, env));
  EXPECT_FALSE(Command(fh.host(), "node", {}, env));
  fh.files.clear();
  EXPECT_FALSE(Command(fh.host(), "sh", {"-c", "true"}, env));
}

TEST(WindowsPrependPath, KeepsTheNameAndDropsFoldersAlreadyFirst) {
  struct Case {
    const char* name;
    std::vector<std::string> env, folders, want;
  } cases[] = {
      {"Path keeps its case", {"A=1", "Path=C:\\Windows;C:\\X"}, {"A", "B"}, {"A=1", "Path=A;B;C:\\Windows;C:\\X"}},
      {"old copy of a folder dropped", {"PATH=a\\;C:\\W;;b"}, {"A", "B"}, {"PATH=A;B;C:\\W"}},
      {"cleaned before comparing", {"PATH=C:\\T\\.\\x\\..\\bin;C:\\W"}, {"c:\\t\\bin"}, {"PATH=c:\\t\\bin;C:\\W"}},
      {"only the first PATH entry", {"PATH=1", "path=2"}, {"F"}, {"PATH=F;1", "path=2"}},
      {"no PATH entry", {"A=1"}, {"F", "G"}, {"A=1", "PATH=F;G"}},
      {"no folders", {"Path=x"}, {}, {"Path=x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PrependPath(c.env, c.folders), c.want);
  }
}

TEST(WindowsPaths, CleanPath) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"C:\\a\\.\\b\\..\\c\\", "C:\\a\\c"},
      {"C:/a//b", "C:\\a\\b"},
      {"C:\\", "C:\\"},
      {"a\\..\\..\\b", "..\\b"},
      {"\\..\\a", "\\a"},
      {"", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

}  // namespace
}  // namespace quenlor::posixsh::windows
