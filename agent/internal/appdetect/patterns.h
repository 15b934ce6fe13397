// The package's patterns, compiled once on first use and shared read-only.
#pragma once

namespace re2 {
class RE2;
}

namespace quenlor::appdetect {

/// The word "expo", white space, the word "start".
const re2::RE2& expoStartRe();
/// The word "react-native", white space, the word "start".
const re2::RE2& rnStartRe();
/// A trailing .ts, .tsx, .js, .jsx, .mjs or .cjs.
const re2::RE2& jsExtRe();
/// PRODUCT_BUNDLE_IDENTIFIER = <value>; (the value up to the next ";").
const re2::RE2& pbxBundleIDRe();
/// Text ending in "test" or "tests", in any letter case.
const re2::RE2& testsSuffixRe();
/// applicationId, an optional "=", and a quoted value (captured).
const re2::RE2& gradleAppIDRe();
/// A line of requirements.txt naming flask.
const re2::RE2& flaskRe();
/// A file name ending in ".web." and js, jsx, ts or tsx.
const re2::RE2& webFileRe();

}  // namespace quenlor::appdetect
