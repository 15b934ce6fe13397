// What the publish tool's files share: the table of areas and actions, the
// describe answers, the bundle id, the project file and its upload, the
// Apple account steps and the encoding of results.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "agent/internal/publishtool/tool.h"

namespace quenlor::publishtool::detail {

/// One action of an area with its class: "read" (loads only), "change"
/// (edits the app's records), "promise" (records the user's own answers
/// and declarations) or "release" (submits, releases or removes). The empty
/// action loads the area's state.
struct Op {
  std::string_view area;
  std::string_view action;
  std::string_view cls;
};

/// Every action of every area.
extern const std::array<Op, 60> kOps;

/// Whether the area is one of kOps'.
bool KnownArea(std::string_view area);
/// The area's action, or nullptr.
const Op* FindOp(std::string_view area, std::string_view action);
/// upload_screenshot, upload_preview and upload_attachment: a project file
/// instead of a value.
bool IsUploadAction(std::string_view action);

/// What the action expects, as JSON text (sorted keys).
base::Result<std::string> Describe(const Op& op);
/// The shape of a field's value for describe: "text", "true/false",
/// "number", "bytes", "one of A | B", a list of one shape, a map's
/// {"name": shape} or a message's object of its fields' shapes ("object"
/// beyond depth 3).
nlohmann::json FieldShape(const google::protobuf::FieldDescriptor& field, int depth = 0);

/// The result message in the proto3 JSON mapping: one line, the schema's
/// field names, defaults left out, enums by name, 64-bit numbers as text.
base::Result<std::string> Encode(const google::protobuf::Message& m);

/// The request's bundle id (trimmed), else the one iPhone app of the project
/// in cwd.
base::Result<std::string> BundleFor(std::string_view bundle_id, const std::string& cwd);

/// The file's resolved path, which lies inside cwd once links are followed.
base::Result<std::string> ProjectFile(const std::string& cwd, std::string_view file);

/// Sends the project file to the action's AppStore operation in pieces of
/// kPieceSize, checking the stop between pieces; answers the final call's
/// encoded result.
inline constexpr size_t kPieceSize = 4u << 20;
base::Result<std::string> Upload(const base::Stop& stop, Service& service, const std::string& cwd,
                                 const std::string& bundle_id, const Args& args);

/// One step of the "apple_account" area.
base::Result<std::string> Account(AccountService& account, const TakeSecretFn& take_secret, const std::string& cwd,
                                  const Args& args);

/// A JSON parser's complaint without the text it last read, which may be a
/// piece of a secret that a malformed value carried.
std::string JSONComplaint(std::string_view reason);

/// Whether a value counts as absent: empty, blank or the bare word null.
bool NoValue(std::string_view value);

}  // namespace quenlor::publishtool::detail
