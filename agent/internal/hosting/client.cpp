#include "agent/internal/hosting/client.h"

namespace quenlor::hosting {

base::Error MakeControlError(ControlError c) { return base::Error(c.Text); }
std::optional<ControlError> AsControlError(const base::Error&) { return std::nullopt; }
void SetControlAuth(httpc::Headers&, const Options&) {}
const httpc::Client& HTTPClient() { static httpc::Client c; return c; }
ControlMessage ReadControlError(const httpc::Response&) { return {}; }
base::Error WrapControlError(const httpc::Response&, std::string_view prefix) { return base::Error(std::string(prefix)); }
base::Status EnsureSite(const base::Stop&, const Options&) { return base::Fail("not built yet"); }
OwnsSiteResult OwnsSite(const base::Stop&, const Options&) { return {}; }
base::Result<UploadResult> Upload(const base::Stop&, const Options&, bool, const TarGz&, const std::string&) { return base::Fail("not built yet"); }
base::Result<std::string> DirectUpload(const base::Stop&, const Options&, std::string_view, const std::string&, uint64_t) { return base::Fail("not built yet"); }
std::string SitePath(const Options&) { return ""; }

}  // namespace quenlor::hosting
