#include "pkg/base/html.h"

#include <gtest/gtest.h>

#include <string>

namespace quenlor::base {
namespace {

TEST(DecodeCharRefs, DecodesNumericReferencesAsBrowsersDo) {
  struct Case {
    std::string text, decoded;
  } cases[] = {
      {"Don&#39;t &#x2019; &#X41;", "Don't \u2019 A"},
      {"&#65&#66; &#x43;", "AB C"},                        // the ";" may be left out
      {"Price &#150; 5 &#x80;", "Price \u2013 5 \u20AC"},  // 128 to 159 mean Windows-1252
      {"&#0; &#x110000; &#55296; &#99999999999999999999;", "\uFFFD \uFFFD \uFFFD \uFFFD"},
      {"&#; &#x; &#xg; & &; x&", "&#; &#x; &#xg; & &; x&"},
      {"&#x1F600;", "\U0001F600"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeCharRefs(c.text), c.decoded) << c.text;
}

TEST(DecodeCharRefs, DecodesNamedReferencesOneLevelDeep) {
  struct Case {
    std::string text, decoded;
  } cases[] = {
      {"&lt;b&gt; &quot;x&quot; &apos;y&apos;", "<b> \"x\" 'y'"},
      {"Tom &amp; Jerry&#39;s", "Tom & Jerry's"},
      {"&amp;amp; &amp;lt;", "&amp; &lt;"},
      {"Sign&nbsp;in &hellip; &mdash; &euro; &Eacute;", "Sign\u00A0in \u2026 \u2014 \u20AC \u00C9"},
      {"&Tab;x&NewLine;y", "\tx\ny"},
      {"&unknownname; stays", "&unknownname; stays"},
      {"&AMP;", "&AMP;"},  // names are case-sensitive
      // Without the ";", only the Latin-1 names and amp, lt, gt, quot, as HTML reads old pages.
      {"Terms &amp Conditions", "Terms & Conditions"},
      {"a &lt b &gt c", "a < b > c"},
      {"&quotx&quot", "\"x\""},
      {"Sign&nbspin", "Sign\u00A0in"},
      {"&ampx &amp", "&x &"},       // the legacy name is the longest prefix of the letters
      {"&copy2024", "\u00A92024"},  // digits after the name stay
      {"&eacutes", "\u00E9s"},
      {"&zzz; &bogus", "&zzz; &bogus"},                  // no legacy name starts them
      {"&hellip &apos &trade", "&hellip &apos &trade"},  // newer names need their ";"
      {"&Tab x", "&Tab x"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeCharRefs(c.text), c.decoded) << c.text;
}

TEST(DecodeCharRefs, LeavesOtherBytesAlone) {
  EXPECT_EQ(DecodeCharRefs(""), "");
  EXPECT_EQ(DecodeCharRefs("plain \xff text\n"), "plain \xff text\n");
  EXPECT_EQ(DecodeCharRefs("&" + std::string(60, 'a') + ";"), "&" + std::string(60, 'a') + ";");
}

}  // namespace
}  // namespace quenlor::base
