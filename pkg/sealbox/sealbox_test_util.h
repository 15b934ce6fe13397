// Helpers shared by the sealbox tests: hex, the carried test data and the
// node side of the interoperability tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "pkg/base/file.h"
#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "pkg/base/process.h"
#include "testsupport/tempdir.h"

namespace quenlor::sealbox::testing {

inline nlohmann::json ReadTestJSON(const std::string& name) {
  std::ifstream in(std::string(QUENLOR_SEALBOX_TESTDATA) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  auto doc = base::ParseJSON(text.str());
  EXPECT_TRUE(doc) << name << ": " << (doc ? "" : doc.error().message());
  return doc ? *doc : nlohmann::json::object();
}

/// Runs testsupport/node/sealbox_interop.mjs with the command and the input
/// (written to a file) and returns its JSON answer. A failure is a test
/// failure with node's standard error, and an empty object.
inline nlohmann::json RunNode(const std::string& command, const nlohmann::json& input = nlohmann::json::object()) {
  const std::string dir = QUENLOR_TEST_NODE_DIR;
  if (!base::FileExists(dir + "/node_modules")) {
    ADD_FAILURE() << dir << "/node_modules is missing: run scripts/install-deps";
    return nlohmann::json::object();
  }
  testsupport::TempDir tmp;
  const std::string path = tmp.Write("input.json", input.dump());
  base::Command cmd;
  cmd.program = "node";
  cmd.args = {dir + "/sealbox_interop.mjs", command, path};
  cmd.dir = dir;
  auto out = base::RunCapture(std::move(cmd), std::chrono::seconds(60));
  if (!out) {
    ADD_FAILURE() << "node " << command << ": " << out.error().message();
    return nlohmann::json::object();
  }
  if (out->status.code != 0) {
    ADD_FAILURE() << "node " << command << " failed: " << out->err;
    return nlohmann::json::object();
  }
  auto doc = base::ParseJSON(out->out);
  if (!doc) {
    ADD_FAILURE() << "node " << command << " printed " << out->out;
    return nlohmann::json::object();
  }
  return *doc;
}

}  // namespace quenlor::sealbox::testing
