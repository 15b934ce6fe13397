// Operations of the service that are not here yet; each answers "not built
// yet" (or nothing) until its own file replaces it.
#include "agent/internal/workspaces/workspaces.h"

namespace quenlor::workspaces {

}  // namespace quenlor::workspaces
