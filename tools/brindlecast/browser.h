// Finding a Chromium-based browser for the web driver: $QUENLOR_CHROME, one
// installed on the computer, or a headless shell fetched once into the cache.
#pragma once

#include <string>

#include "pkg/base/error.h"

namespace quenlor::brindlecast {

struct ResolvedBrowser {
  std::string path;
  bool downloaded = false;  ///< a fetched headless shell, which always runs headless
};

base::Result<ResolvedBrowser> ResolveBrowser();

}  // namespace quenlor::brindlecast
