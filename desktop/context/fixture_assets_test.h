// The table that quenlor-assetgen builds from testdata/page at build time.
#pragma once

#include "desktop/context/asset_table.h"

namespace quenlor::desktop::context {

AssetTable FixtureAssets();

}  // namespace quenlor::desktop::context
