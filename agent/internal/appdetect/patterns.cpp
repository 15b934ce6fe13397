#include "agent/internal/appdetect/patterns.h"

#include <re2/re2.h>

namespace quenlor::appdetect {

namespace {
const RE2& compiled(const char* pattern) {
  // Never destroyed: other threads may still match while the program exits.
  return *new RE2(pattern);
}
}  // namespace

const RE2& expoStartRe() {
  static const RE2& re = compiled(R"(\bexpo\s+start\b)");
  return re;
}
const RE2& rnStartRe() {
  static const RE2& re = compiled(R"(\breact-native\s+start\b)");
  return re;
}
const RE2& jsExtRe() {
  static const RE2& re = compiled(R"(\.(tsx?|jsx?|mjs|cjs)$)");
  return re;
}
const RE2& pbxBundleIDRe() {
  static const RE2& re = compiled(R"(PRODUCT_BUNDLE_IDENTIFIER = ([^;]+);)");
  return re;
}
const RE2& testsSuffixRe() {
  static const RE2& re = compiled(R"((?i)tests?$)");
  return re;
}
const RE2& gradleAppIDRe() {
  static const RE2& re = compiled(R"(\bapplicationId\s*=?\s*["']([^"']+)["'])");
  return re;
}
const RE2& flaskRe() {
  static const RE2& re = compiled(R"((?im)^\s*flask\b)");
  return re;
}
const RE2& webFileRe() {
  static const RE2& re = compiled(R"(\.web\.(jsx?|tsx?)$)");
  return re;
}

}  // namespace quenlor::appdetect
