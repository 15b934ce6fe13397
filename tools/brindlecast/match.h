// The label search the Android and iOS drivers share: the normal form of a
// label, the substring match, and the find-scroll-tap routine behind their
// TapText and ScrollTo. Its pauses go through the program's pacer (pace.h).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/html.h"
#include "tools/brindlecast/driver.h"
#include "tools/brindlecast/pace.h"

namespace quenlor::brindlecast {

/// text with its HTML character references decoded ("&amp;", "&nbsp;", "&#39;",
/// "&#x2019;" and the other common named ones); unknown references stay as written.
using base::DecodeCharRefs;
/// The normal form of a label: references decoded, lower case, every run of
/// white space one blank, none at either end.
std::string NormLabel(std::string_view label);
/// True when the needle's normal form occurs in the haystack's; an empty needle matches.
bool LabelMatch(std::string_view haystack, std::string_view needle);

/// Where a label was seen; found is false when it was not.
struct Hit {
  int x = 0, y = 0;
  bool found = false;
};
/// The screen size and whether it is known.
struct KnownSize {
  int width = 0, height = 0;
  bool known = false;
};

using FindFn = std::function<Hit(const std::string& label)>;
using TapFn = std::function<base::Status(int x, int y)>;
using SwipeFn = std::function<base::Status(int x1, int y1, int x2, int y2)>;
using SizeFn = std::function<KnownSize()>;

/// Calls find up to attempts times, pause apart on the pacer, and gives the first hit.
Hit PollFind(Pacer& pacer, const std::string& label, const FindFn& find, int attempts, Millis pause);

/// Finds the label, scrolling up to budget times when it is not in sight,
/// and taps it. A label in the bottom tenth is nudged up once and tapped
/// where it landed; when the nudge loses it, the not-found error is given
/// (a tap at the old place would hit whatever moved there).
base::Status SeekTap(Pacer& pacer, const std::string& label, int budget, const FindFn& find, const TapFn& tap,
                     const SwipeFn& swipe, const SizeFn& size);

}  // namespace quenlor::brindlecast
