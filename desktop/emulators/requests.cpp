#include "desktop/emulators/requests.h"

namespace quenlor::desktop::emulators {

// Stubs until the requests are built.
void WriteSetupProgress(const std::string&, std::string_view, bool, std::string_view,
                        const std::optional<std::string>&) {}
SetupRequests::SetupRequests(Deps deps) : deps_(std::move(deps)) {}
void SetupRequests::HandleAndroidSetupRequest() {}
void SetupRequests::HandleIosSetupRequest() {}

}  // namespace quenlor::desktop::emulators
