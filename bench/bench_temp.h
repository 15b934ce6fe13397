// The folders benchmarks make their files in, and the end of a benchmark
// program whose set-up failed. Header-only, and free of the benchmark
// library, so that a program timing itself can use it too.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "pkg/base/platform.h"

namespace quenlor::benchsupport {

/// A new folder for a benchmark's tree, named after the benchmark, in
/// QUENLOR_BENCH_DIR when set, else in fallback (a tmpfs such as /dev/shm
/// keeps a busy disk out of the comparison).
inline std::string MakeTreeDir(std::string_view name, std::string_view fallback = "/var/tmp") {
  const char* d = std::getenv("QUENLOR_BENCH_DIR");
  std::string tmpl =
      std::string(d && *d ? std::string_view(d) : fallback) + "/quenlor-bench-" + std::string(name) + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

/// Prints what failed and ends the program: a benchmark whose set-up failed
/// has no figures to give.
[[noreturn]] inline void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

/// A new folder named after the benchmark (MakeTreeDir's, in the system's
/// temporary folder unless QUENLOR_BENCH_DIR is set), removed with everything
/// in it when this goes.
struct TempDir {
  std::string path;
  explicit TempDir(std::string_view name) : path(MakeTreeDir(name, base::TempDir())) {}
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string Join(const std::string& name) const { return path + "/" + name; }
};

}  // namespace quenlor::benchsupport
