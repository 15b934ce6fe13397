#include "desktop/deps/deps.h"

namespace quenlor::desktop::deps {

std::string OllamaDownloadUrl(std::string_view, std::string_view, HostOs, bool) { return ""; }
base::Status ExtractArchive(const std::string& archive, const std::string& dest, textutil::ArchiveKind kind) {
  return textutil::ExtractByKind(archive, dest, kind);
}
base::Status ExtractTarZst(const std::string& archive, const std::string& dest) {
  return ExtractArchive(archive, dest, textutil::ArchiveKind::kTarZst);
}
base::Status PlaceExtractedDir(const std::string&, const std::string&) { return base::Fail("not built yet"); }
base::Status MoveOllamaAside(const std::string&, const std::string&, const std::string&) {
  return base::Fail("not built yet");
}

}  // namespace quenlor::desktop::deps
