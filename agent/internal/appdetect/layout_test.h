// Lays out a fixture project for the detectors' tests.
#pragma once

#include <map>
#include <string>

#include "pkg/base/file.h"
#include "testsupport/tempdir.h"

namespace quenlor::appdetect::testing {

/// Files to lay out below the folder, by relative path; a path ending in
/// "/" is a folder.
using Layout = std::map<std::string, std::string>;

inline void Lay(const testsupport::TempDir& dir, const Layout& files, const std::string& under = "") {
  for (const auto& [path, content] : files) {
    const std::string rel = under.empty() ? path : under + "/" + path;
    if (path.back() == '/') {
      (void)base::MkdirAll(dir.Join(rel));
    } else {
      dir.Write(rel, content);
    }
  }
}

}  // namespace quenlor::appdetect::testing
