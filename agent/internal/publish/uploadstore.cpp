// The upload job record and its file. (Not built yet.)
#include "agent/internal/publish/ios.h"

namespace quenlor::publish {

std::string encodeUploads(const UploadTable&) { return "{}"; }
UploadTable decodeUploads(std::string_view) { return {}; }
std::string uploadsPath(const State&) { return ""; }
std::string uploadLogsDir(const State&) { return ""; }
std::string uploadLogPath(const State&, const std::string&, const std::string&) { return ""; }
base::Result<int> openUploadLog(const State&, const std::string&) { return base::Fail("not built yet"); }
void loadUploads(State&) {}
void saveUploadsLocked(State&) {}
std::optional<v1::TestFlightUpload> uploadSnapshot(State&, const std::string&) { return std::nullopt; }
std::string tailOf(const std::string&, size_t) { return ""; }
std::string nonEmptyName(std::string_view name) { return std::string(name); }
std::string buildWord(std::string_view n) { return "build " + std::string(n); }
base::Error prepError(std::string sentence) {
  return base::Error(std::move(sentence)).WithKind(std::string(kPrepError));
}
bool isPrepError(const base::Error& e) { return e.kind() == kPrepError; }

}  // namespace quenlor::publish
