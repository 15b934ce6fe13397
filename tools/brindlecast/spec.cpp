// Loading the flow spec.
#include "tools/brindlecast/spec.h"

namespace quenlor::brindlecast {

base::Result<Spec> LoadSpec(const std::string&) { return base::Fail("not built yet"); }

bool IsMaestroPath(const std::string&) { return false; }

std::string SpecHint(const std::string&) { return ""; }

}  // namespace quenlor::brindlecast
