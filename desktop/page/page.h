// The embedded page of the desktop application: the script and style sheet
// bundled from desktop/page/src, the files of desktop/page/public and the fonts
// from node_modules, compiled into the executable at build time.
#pragma once

#include "desktop/context/asset_table.h"

namespace quenlor::desktop::page {

/// The page's asset table (static data; cheap to call).
context::AssetTable EmbeddedAssets();

}  // namespace quenlor::desktop::page
