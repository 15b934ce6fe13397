#include "agent/internal/hosting/source.h"

namespace quenlor::hosting {

std::string ShareSource(const base::Stop&, const Options&, const EventFunc&) { return ""; }
bool SourceExcluded(std::string_view) { return true; }

}  // namespace quenlor::hosting
