// What the toolchain tests lay out and ask: programs and files written where
// the toolchain looks for them, a release archive of one program, and a
// command the page must see succeed.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "desktop/cmd/quenlor/page_script_test.h"
#include "pkg/base/file.h"
#include "testsupport/tempdir.h"
#include "testsupport/toolchain_hosts.h"

namespace quenlor::desktop::app {

/// Writes an executable script, its folders made first.
inline void WriteProgram(const std::string& path, const std::string& body) {
  ASSERT_TRUE(base::MkdirAll(base::DirName(path)));
  ASSERT_TRUE(base::WriteFileAtomic(path, "#!/bin/sh\n" + body, 0755));
}

/// Writes a plain file, its folders made first.
inline void WriteData(const std::string& path, const std::string& content) {
  ASSERT_TRUE(base::MkdirAll(base::DirName(path)));
  ASSERT_TRUE(base::WriteFileAtomic(path, content));
}

/// A release archive of one program at bin/<name> that prints the line, under
/// the archive's one top folder; its bytes.
inline std::string ProgramArchive(const testsupport::TempDir& dir, const std::string& name, const std::string& line,
                                  const std::string& top) {
  const std::string tree = dir.Join("pack-" + top);
  WriteProgram(tree + "/bin/" + name, "echo '" + line + "'\n");
  const std::string archive = tree + ".tar.gz";
  EXPECT_FALSE(testsupport::PackFolder(tree, archive, testsupport::PackFormat::kTarGz, top).empty());
  return base::ReadFile(archive).value_or("");
}

/// The answer of a command the page invokes that must succeed; null after a failure.
inline nlohmann::json Ok(PageDriver& page, const std::string& command,
                         const nlohmann::json& args = nlohmann::json::object()) {
  nlohmann::json r = page.Invoke(command, args);
  EXPECT_TRUE(r.contains("ok")) << command << " " << args.dump() << ": " << r.dump();
  return r.contains("ok") ? r["ok"] : nlohmann::json(nullptr);
}

}  // namespace quenlor::desktop::app
