// Browser resolution and download.
#include "tools/brindlecast/browser.h"

namespace quenlor::brindlecast {

base::Result<ResolvedBrowser> ResolveBrowser() { return base::Fail("not built yet"); }

}  // namespace quenlor::brindlecast
