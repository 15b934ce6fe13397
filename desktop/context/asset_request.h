// How the window shell answers a request for a path of the application's own
// origin from the asset table: the path's normal form, the fallbacks to the
// page's index.html, and the media type of the answer.
#pragma once

#include <string>
#include <string_view>

#include "desktop/context/asset_table.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"

namespace quenlor::desktop::context {

/// Error kind of a request that no stored file answers (only possible while
/// index.html is missing from the table).
inline constexpr const char* kAssetNotFound = "asset_not_found";

struct AssetResponse {
  std::string key;    ///< the table path that answered ("/index.html" for a fallback)
  std::string bytes;  ///< the whole file
  std::string mime;   ///< "text/css", "image/png", ...
};

/// Answers uri_path, the path of the request's address ("/", "/assets/x.css",
/// "fonts/"); a query or fragment written after it is ignored. Logs each
/// fallback at debug level ("Asset `fonts` not found; fallback to fonts.html").
/// HTML is answered as stored (invalid UTF-8 replaced), without a policy.
base::Result<AssetResponse> AnswerAssetRequest(const AssetTable& table, std::string_view uri_path,
                                               const base::Logger& log);

/// The media type of a file: from its bytes when they carry a known signature
/// (never for ".svg"), else from the extension of path.
std::string MediaType(std::string_view bytes, std::string_view path);

}  // namespace quenlor::desktop::context
