// The shared label search.
#include "tools/brindlecast/match.h"

#include <atomic>
#include <thread>

#include "pkg/base/format.h"
#include "pkg/base/retry.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::brindlecast {

std::string NormLabel(std::string_view label) {
  std::string lower = base::ToLowerUnicode(DecodeCharRefs(label));
  std::string out;
  out.reserve(lower.size());
  std::string_view rest = lower;
  bool pending_space = false;
  while (!rest.empty()) {
    auto [r, n] = base::DecodeRune(rest);
    // An invalid byte is no white space: it stays as it is.
    if (n == 1 && r == base::kRuneError) {
      if (pending_space && !out.empty()) out += ' ';
      pending_space = false;
      out += rest[0];
    } else if (base::IsSpaceRune(r)) {
      pending_space = true;
    } else {
      if (pending_space && !out.empty()) out += ' ';
      pending_space = false;
      out.append(rest.substr(0, n));
    }
    rest.remove_prefix(n);
  }
  return out;
}

bool LabelMatch(std::string_view haystack, std::string_view needle) {
  std::string n = NormLabel(needle);
  if (n.empty()) return true;
  return NormLabel(haystack).find(n) != std::string::npos;
}

Hit PollFind(Pacer& pacer, const std::string& label, const FindFn& find, int attempts, Millis pause) {
  if (attempts <= 0) return {};
  Hit hit = base::RetryWithPause(
      {.attempts = attempts, .pause = pause}, PauseOn(pacer), [&] { return find(label); },
      [](const Hit& h) { return !h.found; });
  return hit.found ? hit : Hit{};
}

base::Status SeekTap(Pacer& pacer, const std::string& label, int budget, const FindFn& find, const TapFn& tap,
                     const SwipeFn& swipe, const SizeFn& size) {
  Hit hit = PollFind(pacer, label, find, 5, Millis(450));
  if (hit.found) {
    KnownSize s = size();
    if (s.known && budget > 0 && hit.y > s.height * 9 / 10) {
      (void)swipe(s.width / 2, s.height * 6 / 10, s.width / 2, s.height * 4 / 10);
      pacer.Sleep(Millis(600));
      Hit moved = find(label);
      if (!moved.found) return base::Fail(base::Format("no visible element matching %q", label));
      return tap(moved.x, moved.y);
    }
    return tap(hit.x, hit.y);
  }
  KnownSize s = size();
  if (!s.known || budget <= 0) return base::Fail(base::Format("no visible element matching %q", label));
  // Each try scrolls a page and looks once the scroll has settled; a swipe
  // that fails ends the search.
  struct Scrolled {
    base::Status swiped;
    Hit seen;
  };
  Scrolled last = base::RetryWithPause(
      {.attempts = budget}, NoPause,
      [&]() -> Scrolled {
        if (auto st = swipe(s.width / 2, s.height * 7 / 10, s.width / 2, s.height * 3 / 10); !st) return {st, {}};
        pacer.Sleep(Millis(600));
        return {base::Ok(), find(label)};
      },
      [](const Scrolled& r) { return r.swiped && !r.seen.found; });
  if (!last.swiped) return last.swiped;
  if (last.seen.found) return tap(last.seen.x, last.seen.y);
  return base::Fail(base::Format("no visible element matching %q (after %d scroll attempts)", label, budget));
}

}  // namespace quenlor::brindlecast
