#include "agent/internal/homestyle/homestyle.h"

namespace quenlor::homestyle {

bool Valid(std::string_view style) { return style == "simple" || style == "advanced"; }
Loaded Load(const std::string&) { return {}; }
base::Status Save(const std::string&, const State&) { return base::Fail("not built yet"); }

}  // namespace quenlor::homestyle
