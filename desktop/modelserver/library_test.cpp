#include "desktop/modelserver/library.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quenlor::desktop::modelserver {
namespace {

using records::LibraryModel;

// One list item as the library's list page writes one.
std::string Item(const std::string& name, const std::string& inner) {
  return "<li x-test-model class=\"flex\">\n  <a href=\"/library/" + name + "\" class=\"group w-full\">\n" + inner +
         "\n  </a>\n</li>\n";
}

std::string Page(const std::string& items) {
  return "<!DOCTYPE html><html><head><title>Library</title></head><body>\n<ul role=\"list\">\n" + items +
         "</ul>\n</body></html>\n";
}

std::string LabelSpan(const std::string& text) {
  return "<span class=\"inline-flex items-center rounded-md bg-[#ddf4ff] px-2 py-[2px]\">" + text + "</span>";
}

TEST(LibraryPageTest, ReadsARealisticPage) {
  std::string page =
      Page(Item("llama3.2",
                "<h2><span x-test-search-response-title>llama3.2</span></h2>\n"
                "<p class=\"max-w-lg break-words text-neutral-800 text-md\">Meta&#39;s Llama 3.2 goes small with 1B "
                "and\n\t 3B models &amp;&nbsp;more.</p>\n"
                "<div class=\"flex\">" +
                    LabelSpan("tools") + LabelSpan("1b") + LabelSpan("3b") +
                    "</div>\n"
                    "<p class=\"my-4 flex\"><span class=\"flex\"><svg></svg><span x-test-pull-count>12.3M</span>"
                    "<span>&nbsp;Pulls</span></span><span>Updated 2 months ago</span></p>") +
           Item("qwen2.5-coder", "<p class=\"text-md\">The latest series of Code-Specific Qwen models.</p>" +
                                     LabelSpan("tools") + LabelSpan("0.5b") + LabelSpan("32b")) +
           Item("nomic-embed-text", "<p>A high-performing open embedding model.</p>" + LabelSpan("embedding") +
                                        "<p><span>48.1K</span>  Pulls</p>"));
  std::vector<LibraryModel> got = ParseLibraryPage(page);
  ASSERT_EQ(got.size(), 3u);

  EXPECT_EQ(got[0].name, "llama3.2");
  EXPECT_EQ(got[0].description, "Meta's Llama 3.2 goes small with 1B and 3B models & more.");
  EXPECT_EQ(got[0].capabilities, (std::vector<std::string>{"tools"}));
  EXPECT_EQ(got[0].sizes, (std::vector<std::string>{"1b", "3b"}));
  EXPECT_EQ(got[0].pulls, std::optional<std::string>("12.3M"));

  EXPECT_EQ(got[1].name, "qwen2.5-coder");
  EXPECT_EQ(got[1].description, "The latest series of Code-Specific Qwen models.");
  EXPECT_EQ(got[1].sizes, (std::vector<std::string>{"0.5b", "32b"}));
  EXPECT_EQ(got[1].pulls, std::nullopt);

  EXPECT_EQ(got[2].name, "nomic-embed-text");
  EXPECT_EQ(got[2].capabilities, (std::vector<std::string>{"embedding"}));
  EXPECT_TRUE(got[2].sizes.empty());
  EXPECT_EQ(got[2].pulls, std::optional<std::string>("48.1K"));
}

TEST(LibraryPageTest, ItemsAndNames) {
  struct Case {
    const char* what;
    std::string html;
    std::vector<std::string> names;
  } cases[] = {
      {"no item start", "<div><a href=\"/library/llama3\">llama3</a></div>", {}},
      {"items without a library link", Page("<li><a href=\"/blog/x\">x</a></li><li>plain</li>"), {}},
      {"text before the first item is never read",
       "<nav><a href=\"/library/ahead\">a</a></nav><ul>" + Item("inside", ""),
       {"inside"}},
      {"a link after the item's end belongs to nothing",
       "<ul><li><span>no link</span></li><a href=\"/library/outside\">o</a></ul>",
       {}},
      {"item start needs a word boundary",
       "<link href=\"/library/nope\"><list><a href=\"/library/nope2\"></list><li><a href=\"/library/yes\"></a>",
       {"yes"}},
      {"a word's end in any script",
       "<li\xc3\xa9><a href=\"/library/accent\"></a><li_x><a href=\"/library/under\"></a>"
       "<li\n class=\"x\"><a href=\"/library/newline\"></a><li><a href=\"/library/end\"></a><li",
       {"newline", "end"}},
      {"upper-case tags are not items", "<LI><a href=\"/library/upper\"></a></LI>", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> names;
    for (const LibraryModel& m : ParseLibraryPage(c.html)) names.push_back(m.name);
    EXPECT_EQ(names, c.names);
  }
}

TEST(LibraryPageTest, NameIsUndecodedAndEndsAtQuote) {
  // "?" and "#" are outside the name's class, so such links do not match at
  // all; a plain encoded name comes through as written.
  std::vector<LibraryModel> got = ParseLibraryPage(
      "<li><a href=\"/library/c#top\">f</a></li><li><a href=\"/library/a%20b\">q</a></li>"
      "<li><a href=\"/library/org/model:7b\">n</a></li>");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "a%20b");
  EXPECT_EQ(got[1].name, "org/model:7b");
}

TEST(LibraryPageTest, FirstOfTwoItemsWithOneNameWins) {
  std::vector<LibraryModel> got =
      ParseLibraryPage(Page(Item("llama3", "<p>First.</p>" + LabelSpan("8b")) + Item("mistral", "<p>M.</p>") +
                            Item("llama3", "<p>Second.</p>" + LabelSpan("70b") + "<p>9M Pulls</p>")));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "llama3");
  EXPECT_EQ(got[0].description, "First.");
  EXPECT_EQ(got[0].sizes, (std::vector<std::string>{"8b"}));
  EXPECT_EQ(got[0].pulls, std::nullopt);
  EXPECT_EQ(got[1].name, "mistral");
}

TEST(LibraryPageTest, DescriptionAndPullParagraphs) {
  struct Case {
    const char* what;
    std::string inner;
    std::string description;
    std::optional<std::string> pulls;
  } cases[] = {
      {"pull count first, description second", "<p>1.2 M  Pulls</p><p>Second is the description.</p>",
       "Second is the description.", "1.2M"},
      {"two plain paragraphs: the first is the description", "<p>One.</p><p>Two.</p>", "One.", std::nullopt},
      {"an empty paragraph does not block a later one", "<p> <span></span>\n\t</p><p>&nbsp;</p><p>Real text.</p>",
       "Real text.", std::nullopt},
      {"entities and runs of white space", "<p>Fish&nbsp;&amp;&nbsp;chips  \t\n  for   all</p>", "Fish & chips for all",
       std::nullopt},
      {"lower-case pulls", "<p>12K pulls</p>", "", "12K"},
      {"the second pull paragraph is ignored", "<p>3M Pulls</p><p>4M Pulls</p>", "", "3M"},
      {"the word must stand alone", "<p>Pullsy stuff 5M</p>", "Pullsy stuff 5M", std::nullopt},
      {"a letter of any script joins the word", "<p>5M Pulls\xc3\xa9</p>", "5M Pulls\xc3\xa9", std::nullopt},
      {"punctuation ends the word", "<p>(5M\xc2\xa0Pulls)</p>", "", "5M"},
      {"pull paragraph without a count, markup fallback",
       "<p>Pulls: many</p><span title=\"12,345 downloads\" class=\"x\"><svg></svg><span> 45.6K </span></span>", "",
       "45.6K"},
      {"markup count when there is no pull paragraph",
       "<p>Desc.</p><span title=\"12,345 downloads\"><span>45.6K</span></span>", "Desc.", "45.6K"},
      {"a count in markup needs its title", "<p>Desc.</p><span><span>45.6K</span></span>", "Desc.", std::nullopt},
      {"Unicode white space collapses too", "<p>wide\xe3\x80\x80\xc2\xa0gap</p>", "wide gap", std::nullopt},
      {"Unicode white space inside the count is removed", "<p>1.2\xc2\xa0M\xe2\x80\x83Pulls</p>", "", "1.2M"},
      {"a paragraph across lines", "<p class=\"a\">\nline one\nline two\n</p>", "line one line two", std::nullopt},
      {"encoded tags stay text after decoding", "<p>use &lt;b&gt; &amp;lt;</p>", "use <b> &lt;", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<LibraryModel> got = ParseLibraryPage(Page(Item("m", c.inner)));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].description, c.description);
    EXPECT_EQ(got[0].pulls, c.pulls);
  }
}

TEST(LibraryPageTest, LabelsSplitIntoSizesAndCapabilities) {
  std::string labels = LabelSpan("7b") + LabelSpan("70b") + LabelSpan("1.5b") + LabelSpan("tools") + LabelSpan("7b") +
                       LabelSpan(" vision ") + LabelSpan("tools") + LabelSpan("&#39;x&#39;") + LabelSpan("   ") +
                       "<span class=\"rounded\">notalabel</span>" +
                       "<span id=\"a\" class=\"px-2 inline-flex\" data-x=\"1\">thinking</span>";
  std::vector<LibraryModel> got = ParseLibraryPage(Page(Item("m", labels)));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].sizes, (std::vector<std::string>{"7b", "70b", "1.5b"}));
  EXPECT_EQ(got[0].capabilities, (std::vector<std::string>{"tools", "vision", "'x'", "thinking"}));
}

TEST(LibraryPageTest, ItemEndsAtItsClosingTag) {
  // Labels and paragraphs after the first "</li>" belong to no item.
  std::vector<LibraryModel> got = ParseLibraryPage("<li><a href=\"/library/a\"></a>" + LabelSpan("8b") +
                                                   "</li><p>stray</p>" + LabelSpan("tools") + "<p>9M Pulls</p>");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].sizes, (std::vector<std::string>{"8b"}));
  EXPECT_TRUE(got[0].capabilities.empty());
  EXPECT_EQ(got[0].description, "");
  EXPECT_EQ(got[0].pulls, std::nullopt);
}

TEST(LibraryTextTest, DecodeEntities) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"&lt;a&gt; &quot;q&quot; &#39;s &#x27;t", "<a> \"q\" 's 't"},
      {"caf&#233;", "caf\xc3\xa9"},
      {"a&#55296;b", "ab"},        // a surrogate is removed
      {"a&#99999999999;b", "ab"},  // too large for 32 bits
      {"a&#1114112;b", "ab"},      // above the last code point
      {"a&#1114111;b",
       "a\xf4\x8f\xbf\xbf"
       "b"},
      {"&#x41;", "&#x41;"},  // other hexadecimal references stay
      {"&nbsp;&copy;", "&nbsp;&copy;"},
      {"&amp;lt; &amp;amp;", "&lt; &amp;"},  // one level deep
      {"&#38;lt;", "&lt;"},                  // a decimal reference is not decoded again, but &amp; comes last
      {"&#38;amp;", "&"},
      {"  \t\n padded \xc2\xa0", "padded"},
      {"&#32;x&#32;", "x"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(DecodeEntities(c.in), c.want);
  }
}

TEST(LibraryTextTest, PercentEncode) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"llama 3.2", "llama%203.2"},
      {"\xc3\xa9", "%C3%A9"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a+b/c?d=e&f#g%", "a%2Bb%2Fc%3Fd%3De%26f%23g%25"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PercentEncode(c.in), c.want);
  }
}

}  // namespace
}  // namespace quenlor::desktop::modelserver
