// The reader of the model library's HTML list pages: plain functions over
// text, no network, no files. Every pattern meets the page through RE2.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "desktop/records/records.h"

namespace quenlor::desktop::modelserver {

/// The page's models in page order, the first of two items with one name
/// winning; an empty list for a page it does not recognise. Never fails.
std::vector<records::LibraryModel> ParseLibraryPage(std::string_view html);

/// Every byte other than A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex); a
/// space is %20.
std::string PercentEncode(std::string_view text);

/// The character references &lt; &gt; &quot; &#39; &#x27; &#NNN; and &amp;
/// decoded, in this order (one level deep), then white space trimmed.
std::string DecodeEntities(std::string_view text);

}  // namespace quenlor::desktop::modelserver
