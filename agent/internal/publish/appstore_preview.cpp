// App previews: the video reader, the conversion through ffmpeg, uploads and deletes.
#include "agent/internal/publish/appstore.h"

namespace quenlor::publish {

namespace {
base::Error notYet() { return base::Error("not built yet"); }
}  // namespace

std::vector<v1::AppStorePreviewSet> AsRecord::loadPreviews(const std::string&) const { return {}; }
base::Result<std::string> AsRecord::uploadPreview(const std::string&, const std::string&) { return base::Fail(notYet()); }
base::Result<std::string> AsRecord::deletePreview(const std::string&) { return base::Fail(notYet()); }

}  // namespace quenlor::publish
