// The publish filter's walk against git in the same run: a depth-first walk
// of a project of 30,000 files (a node_modules folder, build output and log
// files that its .gitignore names) that asks the root filter about every
// folder before entering it and about every file, next to
// `git ls-files -o -i --exclude-standard` on the same tree made a repository.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/internal/hosting/filter.h"
#include "bench/fixture_dir.h"
#include "bench/timings.h"
#include "pkg/base/file.h"

namespace {

using namespace quenlor;

constexpr const char* kGitignore =
    "# dependencies and output\n"
    "node_modules/\n"
    "build/\n"
    "/dist\n"
    "coverage/\n"
    "*.log\n"
    "!keep.log\n"
    "*.tmp\n"
    "docs/**/draft.md\n";

struct Project {
  Project() {
    top_ = benchsupport::MakeTreeDir("hosting-filter", "/dev/shm");
    dir = top_ + "/site";
    std::filesystem::create_directories(dir);
    // A git configuration of the run's own: no system file, an identity.
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    setenv("GIT_CONFIG_GLOBAL", (top_ + "/gitconfig").c_str(), 1);
    std::ofstream(top_ + "/gitconfig") << "[user]\n\tname = Bench\n\temail = bench@example.com\n";
    auto write = [&](const std::string& rel, std::string_view text) { std::ofstream(dir + "/" + rel) << text; };
    const char* kinds[] = {".js", ".css", ".html", ".svg", ".json", ".js.map", ".log", ".tmp", ".png", ".txt"};
    int files = 0;
    // 20,000 source and asset files in 200 folders two levels deep.
    for (int d = 0; d < 200; ++d) {
      std::string folder = "src/s" + std::to_string(d / 20) + "/m" + std::to_string(d);
      std::filesystem::create_directories(dir + "/" + folder);
      for (int i = 0; i < 100; ++i, ++files) write(folder + "/f" + std::to_string(i) + kinds[i % 10], "x");
    }
    // 8,000 files of dependencies.
    for (int i = 0; i < 8000; ++i, ++files) {
      std::string folder = "node_modules/p" + std::to_string(i % 400) + "/lib";
      std::filesystem::create_directories(dir + "/" + folder);
      write(folder + "/i" + std::to_string(i) + ".js", "x");
    }
    // 1,990 files of build output, docs with drafts, and the files at the top.
    for (int i = 0; i < 1000; ++i, ++files) {
      std::string folder = "build/b" + std::to_string(i % 20);
      std::filesystem::create_directories(dir + "/" + folder);
      write(folder + "/o" + std::to_string(i) + ".js", "x");
    }
    for (int i = 0; i < 990; ++i, ++files) {
      std::string folder = "docs/d" + std::to_string(i % 30);
      std::filesystem::create_directories(dir + "/" + folder);
      write(folder + "/" + (i % 3 == 0 ? std::string("draft.md") : "page" + std::to_string(i) + ".md"), "x");
    }
    const char* top[] = {"index.html", "package.json", "package-lock.json", "tsconfig.json", "quenlor.json",
                         ".env",       "keep.log",     "debug.log",         "favicon.ico"};
    for (const char* t : top) {
      write(t, "x");
      ++files;
    }
    write(".gitignore", kGitignore);
    ++files;
    if (files < 30000) std::abort();
    benchsupport::RunTool({"git", "init", "-q"}, dir);
    benchsupport::RunTool({"git", "add", "-A"}, dir);
    benchsupport::RunTool({"git", "commit", "-qm", "site"}, dir);
  }
  ~Project() { benchsupport::RunTool({"rm", "-rf", top_}); }
  std::string dir;

 private:
  std::string top_;
};

Project& TheProject() {
  static Project p;
  return p;
}

// The walk of the packaging step: names in byte order, folders asked about
// before they are entered, links left to LinkAllowed.
void Walk(const hosting::PublishFilter& f, const std::string& base, const std::string& rel, size_t& kept) {
  DIR* d = ::opendir(rel.empty() ? base.c_str() : (base + "/" + rel).c_str());
  if (!d) return;
  struct Entry {
    std::string name;
    unsigned char type;
  };
  std::vector<Entry> entries;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    entries.push_back({std::string(n), e->d_type});
  }
  ::closedir(d);
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  for (auto& e : entries) {
    std::string path = rel.empty() ? e.name : rel + "/" + e.name;
    unsigned char type = e.type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::lstat((base + "/" + path).c_str(), &st) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_DIR) {
      if (!f.Skip(path, true)) Walk(f, base, path, kept);
      continue;
    }
    if (f.Skip(path, false)) continue;
    if (type == DT_LNK && !hosting::LinkAllowed(base, base + "/" + path)) continue;
    ++kept;
  }
}

void BM_FilterWalk(benchmark::State& state) {
  auto& p = TheProject();
  size_t kept = 0;
  for (auto _ : state) {
    auto text = base::ReadFile(p.dir + "/.gitignore");
    auto f = hosting::NewPublishFilter(true, text ? *text : "");
    kept = 0;
    Walk(f, p.dir, "", kept);
    benchmark::DoNotOptimize(kept);
  }
  state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_FilterWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GitLsFilesIgnored(benchmark::State& state) {
  auto& p = TheProject();
  for (auto _ : state) benchsupport::RunTool({"git", "ls-files", "-o", "-i", "--exclude-standard"}, p.dir);
}
BENCHMARK(BM_GitLsFilesIgnored)->Unit(benchmark::kMillisecond)->UseRealTime();

void PrintRatio(const benchsupport::Timings& t) {
  const double walk = t.Seconds("BM_FilterWalk"), git = t.Seconds("BM_GitLsFilesIgnored");
  std::printf("\nPublish filter walk of 30,000 files (node_modules, build output, .gitignore)\n");
  if (walk > 0 && git > 0)
    std::printf("filter walk %8.1f ms   git ls-files -o -i --exclude-standard %8.1f ms   ratio %5.2f (target <= 2)\n",
                walk * 1e3, git * 1e3, walk / git);
}

}  // namespace

int main(int argc, char** argv) { return quenlor::benchsupport::RunBenchmarks(argc, argv, PrintRatio); }
