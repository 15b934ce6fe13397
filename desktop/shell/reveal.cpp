#include "desktop/shell/reveal.h"

namespace quenlor::desktop::shell {

base::Status RevealFile(const std::string&) { return base::Fail("not available yet"); }

}  // namespace quenlor::desktop::shell
