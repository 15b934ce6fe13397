// The outgoing texts' transforms: Markdown to plain text, the cut into
// pieces, and the hiding of stored values, key shapes and assignments, also
// through reply and over long texts where the scans take their fast paths.
#include <algorithm>
#include <random>

#include "agent/internal/textchat/fixture_test.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::textchat {
namespace {

using tctest::TextChatTest;

struct Case {
  const char* name;
  std::string in;
  std::string want;
};

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(PlainText, MarkdownBecomesReadableText) {
  const Case cases[] = {
      {"image with its text", "See ![the login page](shot.png) here", "See (the login page: open the chat in Quenlor to see it) here"},
      {"image without text", "![](a.png)", "(a picture: open the chat in Quenlor to see it)"},
      {"image is not read as a link", "![x](https://e.com/a.png)", "(x: open the chat in Quenlor to see it)"},
      {"fences go, code stays", "Run:\n```bash\nmake test\n```\nDone.", "Run:\nmake test\nDone."},
      {"headings", "# Title\n### Sub\ntext", "Title\nSub\ntext"},
      {"seven marks are no heading", "####### x", "####### x"},
      {"bold both ways", "**bold** and __also__", "bold and also"},
      {"bold does not cross a line", "**a\nb**", "**a\nb**"},
      {"link with a scheme keeps its target", "[docs](https://example.com/x)", "docs (https://example.com/x)"},
      {"link to an anchor", "[below](#setup)", "below"},
      {"link to a relative path", "[main](src/main.cpp)", "main"},
      {"link that is its own target", "[https://e.com](https://e.com)", "https://e.com"},
      {"inline code", "call `make` now", "call make now"},
      {"rules", "a\n---\nb\n  ***  \nc", "a\n\nb\n\nc"},
      {"four empty lines shrink to one", "a\n\n\n\n\nb", "a\n\nb"},
      {"CRLF lines", "# T\r\n\r\n\r\n\r\nx\r\n", "T\n\nx"},
      {"trimmed, Unicode spaces too", "\u3000 hi \n", "hi"},
      {"single marks, lists and quotes stay", "*a* _b_\n- item\n> quote\n| t |", "*a* _b_\n- item\n> quote\n| t |"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plainText(c.in), c.want);
  }
}

TEST(SplitText, CutsBetweenParagraphsLinesSentencesAndWords) {
  struct Split {
    const char* name;
    std::string in;
    int max;
    std::vector<std::string> want;
  };
  const std::string emoji = "\U0001F600";
  const Split cases[] = {
      {"empty", "", 10, {}},
      {"no limit", "a b c", 0, {"a b c"}},
      {"exactly the limit", "abcdefghij", 10, {"abcdefghij"}},
      {"one more", "abcdefghijk", 10, {"abcdefghij", "k"}},
      {"a long word is cut inside", Repeat("x", 25), 10, {Repeat("x", 10), Repeat("x", 10), "xxxxx"}},
      {"at the paragraph break", "first part\n\nsecond part", 16, {"first part", "second part"}},
      {"a paragraph break in the first third gives way to a line break", "ab\n\ncdefgh\nijklmnop", 16,
       {"ab\n\ncdefgh", "ijklmnop"}},
      {"then to a sentence end", "ab\n\ncdef. ghij klmnop", 16, {"ab\n\ncdef.", "ghij klmnop"}},
      {"then to a space", "ab\n\ncdef ghij klmnop", 16, {"ab\n\ncdef ghij", "klmnop"}},
      {"a separator in the first third does not count", "a bcdefghijklmnopq", 10, {"a bcdefghi", "jklmnopq"}},
      {"nor one just at the third", "abc defghijkl", 9, {"abc defgh", "ijkl"}},
      {"characters, not bytes", Repeat(emoji, 2000), 2000, {Repeat(emoji, 2000)}},
      {"multi-byte cut at a character", Repeat(emoji, 5), 2, {Repeat(emoji, 2), Repeat(emoji, 2), emoji}},
      {"white space around pieces goes", "one two   three four", 9, {"one two", "three", "four"}},
      {"a window of white space gives no empty piece", Repeat(" ", 12) + "word", 5, {"word"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(splitText(c.in, c.max), c.want);
  }
}

TEST(SplitText, PiecesFitAndKeepEveryCharacter) {
  std::mt19937 rng(11);
  const std::vector<std::string> parts = {"word", " ", "\n", "\n\n", ". ", "é", "\U0001F600", "longerword", "x"};
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const int n = static_cast<int>(rng() % 200);
    for (int i = 0; i < n; ++i) text += parts[rng() % parts.size()];
    const int max = 1 + static_cast<int>(rng() % 40);
    const auto pieces = splitText(text, max);
    std::string joined, original;
    for (const auto& p : pieces) {
      EXPECT_LE(base::RuneCount(p), static_cast<size_t>(max)) << p;
      EXPECT_TRUE(base::ValidUTF8(p)) << p;
      // A text that fits stays whole, white space alone included.
      if (p != text) {
        EXPECT_FALSE(base::TrimSpace(p).empty());
      }
      joined += p;
    }
    // Only white space may go.
    auto visible = [](std::string s) {
      std::erase_if(s, [](char c) { return c == ' ' || c == '\n'; });
      return s;
    };
    ASSERT_EQ(visible(joined), visible(text)) << "max " << max << " text " << text;
  }
}

// Keys built at run time, so that no key-shaped literal sits in the sources.
const std::string kAWS = "AKIA" + Repeat("Z7", 8);
const std::string kGitHub = "ghp_" + Repeat("a1B2c", 7);
const std::string kFineGrained = "github_pat_" + Repeat("11AB_cd", 7);
const std::string kOpenAI = "sk-proj-" + Repeat("Ab3-_", 5);
const std::string kAnthropic = "sk-ant-" + Repeat("api03", 5);
const std::string kStripe = "sk_live_" + Repeat("4eC39H", 3);
const std::string kSlack = "xoxb-" + Repeat("12-ab", 3);
const std::string kGoogle = "AIza" + Repeat("SyD-5", 7);
const std::string kTelegram = "123456789:" + Repeat("AAH_x", 7);
const std::string kJWT = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0." + Repeat("dBjftJeZ4C", 2);
const std::string kSendGrid = "SG." + Repeat("ngeVfQFY", 3) + "." + Repeat("R2aqK-c_", 3);
const std::string kResend = "re_" + Repeat("123abcDEF", 3) + "." + Repeat("xyz789", 4);
// The shortest form of each shape whose length may vary.
const std::vector<std::string> kShortest = {
    "ghr_" + Repeat("a", 30), "github_pat_" + Repeat("A", 40), "sk-" + Repeat("b", 20), "pk_test_" + Repeat("c", 16),
    "xoxs-" + Repeat("d", 10), "12345678:" + Repeat("e", 35), "eyJ" + Repeat("f", 10) + ".eyJ" + Repeat("g", 10) + "." + Repeat("h", 10),
    "re" + Repeat("i", 20) + "." + Repeat("j", 20), "SG" + Repeat("k", 20) + "." + Repeat("l", 20)};
const std::string kPEM = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\nQyNTUxOQAAACB\n"
                         "-----END OPENSSH PRIVATE KEY-----";

TEST(RedactKeys, HidesEveryKeyShapeAsAWholeWord) {
  const Case cases[] = {
      {"AWS", "id " + kAWS + " ok", "id [hidden key] ok"},
      {"AWS temporary", "ASIA" + kAWS.substr(4), "[hidden key]"},
      {"AWS one short", kAWS.substr(0, 19), kAWS.substr(0, 19)},
      {"AWS inside a word", "x" + kAWS, "x" + kAWS},
      {"AWS lower case body", "AKIA" + Repeat("z7", 8), "AKIA" + Repeat("z7", 8)},
      {"GitHub", "token: " + kGitHub + ".", "token: [hidden key]."},
      {"GitHub other prefixes", "gho_" + kGitHub.substr(4) + " ghs_" + kGitHub.substr(4), "[hidden key] [hidden key]"},
      {"GitHub too short", "ghp_" + Repeat("a", 29), "ghp_" + Repeat("a", 29)},
      {"GitHub fine-grained", kFineGrained, "[hidden key]"},
      {"OpenAI project", "(" + kOpenAI + ")", "([hidden key])"},
      {"OpenAI plain", "sk-" + Repeat("a", 20), "[hidden key]"},
      {"OpenAI too short", "sk-" + Repeat("a", 19), "sk-" + Repeat("a", 19)},
      {"Anthropic", kAnthropic, "[hidden key]"},
      {"Stripe", kStripe + " and rk_test_" + Repeat("q", 16), "[hidden key] and [hidden key]"},
      {"Stripe without mode", "sk_prod_" + Repeat("q", 16), "sk_prod_" + Repeat("q", 16)},
      {"Slack", "<" + kSlack + ">", "<[hidden key]>"},
      {"Slack unknown letter", "xoxz-" + Repeat("1", 10), "xoxz-" + Repeat("1", 10)},
      {"Google", kGoogle, "[hidden key]"},
      {"Google one long", kGoogle + "a", kGoogle + "a"},
      {"Telegram", "bot " + kTelegram, "bot [hidden key]"},
      {"Telegram seven digits", "1234567:" + kTelegram.substr(10), "1234567:" + kTelegram.substr(10)},
      {"JWT", "Bearer " + kJWT, "Bearer [hidden key]"},
      {"JWT of two parts", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0"},
      {"SendGrid", kSendGrid, "[hidden key]"},
      {"Resend", kResend, "[hidden key]"},
      {"PEM block", "key:\n" + kPEM + "\nafter", "key:\n[hidden key]\nafter"},
      {"PEM without its end runs to the end", "a\n-----BEGIN RSA PRIVATE KEY-----\nMIIE\nmore", "a\n[hidden key]"},
      {"PEM ends at the nearest end marker", kPEM + " mid " + kPEM, "[hidden key] mid [hidden key]"},
      {"a public key stays", "-----BEGIN PUBLIC KEY-----\nMFkw", "-----BEGIN PUBLIC KEY-----\nMFkw"},
      {"ordinary text", "Fixed the build: 12:30, see notes.md.", "Fixed the build: 12:30, see notes.md."},
      {"many on one line", kAWS + "," + kGoogle + ";" + kSlack, "[hidden key],[hidden key];[hidden key]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redactKeys(c.in, {}), c.want);
  }
  for (const auto& key : kShortest) {
    EXPECT_EQ(redactKeys("(" + key + ")", {}), "([hidden key])");
    // One character less is no key.
    const std::string shorter = key.substr(0, key.size() - 1);
    EXPECT_EQ(redactKeys("(" + shorter + ")", {}), "(" + shorter + ")");
  }
}

TEST(RedactKeys, HidesTheValuesOfSecretLookingAssignments) {
  const Case cases[] = {
      {"API_KEY keeps name, sign and quotes", "OPENAI_API_KEY=\"abcd1234\"", "OPENAI_API_KEY=\"[hidden key]\""},
      {"seven characters stay", "TOKEN=abc1234", "TOKEN=abc1234"},
      {"any case", "db_Password: hunter2hunter2", "db_Password: [hidden key]"},
      {"quoted name and spaces", "'client_secret' :  'zzzzzzzzzz', next", "'client_secret' :  '[hidden key]', next"},
      {"value ends at a comma", "passwd=longvalue1,x=2", "passwd=[hidden key],x=2"},
      {"access_key with its underscore", "aws_access_key_id: ABCDEFGHIJ", "aws_access_key_id: [hidden key]"},
      {"value ends at a semicolon", "accessKey=AAAAAAAAAA;", "accessKey=[hidden key];"},
      {"private_key and privatekey", "private_key=12345678 PRIVATEKEY=12345678", "private_key=[hidden key] PRIVATEKEY=[hidden key]"},
      {"a name without the words stays", "username=someone_long", "username=someone_long"},
      {"apikey written whole", "apikey = 0123456789", "apikey = [hidden key]"},
      {"no separator", "password 0123456789", "password 0123456789"},
      {"across a line break", "SECRET=\n  abcdefghijk", "SECRET=\n  [hidden key]"},
      {"several in a row", "token=aaaaaaaa\ntoken=bbbbbbbb", "token=[hidden key]\ntoken=[hidden key]"},
      {"a hidden key is not hidden again", "token=" + kAWS, "token=[hidden key]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redactKeys(c.in, {}), c.want);
  }
}

TEST(RedactKeys, HidesStoredValuesOfEightBytesAndMore) {
  struct Values {
    const char* name;
    std::string in;
    std::vector<std::string> values;
    std::string want;
  };
  const Values cases[] = {
      {"eight bytes", "pw is hunter22 ok", {"hunter22"}, "pw is [hidden key] ok"},
      {"seven bytes stay", "pw is hunter2 ok", {"hunter2"}, "pw is hunter2 ok"},
      {"every occurrence", "a1b2c3d4-a1b2c3d4a1b2c3d4", {"a1b2c3d4"}, "[hidden key]-[hidden key][hidden key]"},
      {"inside a word", "xxsecretvalue1xx", {"secretvalue1"}, "xx[hidden key]xx"},
      {"at both ends", "valueAAAA mid valueAAAA", {"valueAAAA"}, "[hidden key] mid [hidden key]"},
      {"the longer of two that start together", "key=abcdefgh12345", {"abcdefgh", "abcdefgh12345"}, "key=[hidden key]"},
      {"one inside another", "0123456789abcdef", {"456789ab", "0123456789abcdef"}, "[hidden key]"},
      {"one that ends inside a longer one's start", "0123456789abXYZ", {"456789ab", "0123456789abcdef"},
       "0123[hidden key]XYZ"},
      {"overlapping values show no part of either", "xxabcdefghijklyy", {"abcdefgh", "efghijkl"}, "xx[hidden key]yy"},
      {"regular expression characters are plain", "a (.*+?[x]) b", {"(.*+?[x])"}, "a [hidden key] b"},
      {"multi-byte", "pässwörd!ß and more", {"pässwörd!ß"}, "[hidden key] and more"},
      {"repeated and short values", "s3cr3tval", {"s3cr3tval", "s3cr3tval", "s3c", ""}, "[hidden key]"},
      {"a value longer than the text", "short", {"a-much-longer-value"}, "short"},
      {"values first, then shapes", "v=" + kAWS, {kAWS.substr(0, 10)}, "v=[hidden key]" + kAWS.substr(10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redactKeys(c.in, c.values), c.want);
  }
}

TEST(ContainsValue, FindsAnyValueOfEightBytesAndMore) {
  struct Contains {
    const char* name;
    std::string content;
    std::vector<std::string> values;
    bool want;
  };
  const std::string big = Repeat("lorem ipsum dolor sit amet, ", 5000);
  const Contains cases[] = {
      {"none", "nothing here", {"secretvalue"}, false},
      {"no values", "nothing here", {}, false},
      {"found", "the password is secretvalue.", {"other-value", "secretvalue"}, true},
      {"short values never count", "abc1234 abc1234", {"abc1234"}, false},
      {"at the start of a long text", "secretvalue" + big, {"secretvalue"}, true},
      {"at the end of a long text", big + "secretvalue", {"secretvalue"}, true},
      {"cut off at the end", big + "secretvalu", {"secretvalue"}, false},
      {"binary content", std::string("\0\xff\x01secret\0value", 15), {std::string("secret\0value", 12)}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(containsValue(c.content, c.values), c.want);
  }
}

/// The places the values cover, merged where they overlap, each hidden:
/// the plain reading of the stored values' rule.
std::string NaiveHide(const std::string& text, const std::vector<std::string>& values) {
  std::vector<std::pair<size_t, size_t>> found;
  for (const auto& v : values) {
    if (v.size() < 8) continue;
    for (size_t at = text.find(v); at != std::string::npos; at = text.find(v, at + 1)) found.emplace_back(at, at + v.size());
  }
  std::sort(found.begin(), found.end());
  std::vector<std::pair<size_t, size_t>> merged;
  for (auto [b, e] : found) {
    if (!merged.empty() && b < merged.back().second) merged.back().second = std::max(merged.back().second, e);
    else merged.emplace_back(b, e);
  }
  std::string out;
  size_t at = 0;
  for (auto [b, e] : merged) {
    out += text.substr(at, b - at) + "[hidden key]";
    at = e;
  }
  return out + text.substr(at);
}

TEST(RedactKeys, ValuesOverASmallAlphabetMatchTheNaiveSearch) {
  // Few letters give many partial, overlapping and adjacent matches: the
  // skip scan and the automaton's failure links are both exercised.
  std::mt19937 rng(5);
  for (int round = 0; round < 400; ++round) {
    std::vector<std::string> values;
    for (int v = 0, n = 1 + static_cast<int>(rng() % 6); v < n; ++v) {
      std::string s;
      for (int i = 0, len = 8 + static_cast<int>(rng() % 5); i < len; ++i) s += "abc"[rng() % 3];
      values.push_back(s);
    }
    std::string text;
    for (int i = 0, len = static_cast<int>(rng() % 400); i < len; ++i) {
      if (rng() % 20 == 0) text += values[rng() % values.size()];
      else text += " abc"[rng() % 4];
    }
    const std::string want = NaiveHide(text, values);
    ASSERT_EQ(redactKeys(text, values), want) << "text " << text;
    ASSERT_EQ(containsValue(text, values), want != text) << "text " << text;
  }
}

TEST(RedactKeys, TheScansGiveWhatTheRulesGiveOverTheWholeText) {
  // Keys, near misses, names and separators at random places in long texts,
  // so that they fall on every position of the scans' 64-byte windows.
  std::vector<std::string> pieces = {
      kAWS, kGitHub, kFineGrained, kOpenAI, kAnthropic, kStripe, kSlack, kGoogle, kTelegram, kJWT, kSendGrid,
      kResend, kPEM, kAWS.substr(0, 19), "x" + kGoogle, kGoogle + "-", "sk-" + Repeat("a-", 12), "token",
      "API_KEY", "Password", "secret", "=", ":", " = ", "\"", "'", ",", ";", " ", "\n", "\t", "-", ".", "_",
      "abcdefghij", "1234567890", "é", "\u2028", "\xff", "\xc3", "getting-started", "https://example.com/a", "word",
      "-----BEGIN EC PRIVATE KEY-----", "-----END EC PRIVATE KEY-----", "[hidden key]"};
  pieces.insert(pieces.end(), kShortest.begin(), kShortest.end());
  std::mt19937 rng(3);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    for (int i = 0, n = static_cast<int>(rng() % 120); i < n; ++i) text += pieces[rng() % pieces.size()];
    ASSERT_EQ(redactKeys(text, {}), redactKeysWhole(text, {})) << "text " << text;
  }
}

TEST(RedactKeys, KeysAreFoundAtEveryPlaceOfTheScansWindows) {
  for (const std::string& key : kShortest) {
    for (size_t at = 0; at < 140; ++at) {
      const std::string text = Repeat("w ", at / 2) + (at % 2 ? "," : "") + key + " tail";
      ASSERT_EQ(redactKeys(text, {}), Repeat("w ", at / 2) + (at % 2 ? "," : "") + "[hidden key] tail") << text;
      const std::string assignment = Repeat("w ", at / 2) + (at % 2 ? "," : "") + "token=" + key.substr(0, 8);
      ASSERT_EQ(redactKeys(assignment, {}), Repeat("w ", at / 2) + (at % 2 ? "," : "") + "token=[hidden key]");
    }
  }
}

TEST(RedactKeys, LongTextsKeepTheirLengthWhereNothingIsHidden) {
  // 1 MiB of prose and code with one key near its end: only that key goes.
  std::string text;
  while (text.size() < (1u << 20)) text += "const result = await fetch(url, { limit: 20 }); // see docs.md\n";
  const std::string before = text;
  text += "key " + kStripe + "\n";
  const std::string got = redactKeys(text, {"not-in-the-text"});
  EXPECT_EQ(got, before + "key [hidden key]\n");
}

TEST_F(TextChatTest, ReplyHidesSecretsBeforeCuttingThePieces) {
  // A stored value that would straddle the cut between two pieces must not
  // reach the channel in halves.
  tg = std::make_shared<tctest::FakeChannel>("telegram", 40);
  const std::string value = "Xy9-very-secret-stored-value-77";
  secrets = {value, "short"};
  Make();
  auto p = internals(*svc).peerFor("telegram:u1");
  internals(*svc).reply(p, "The token you asked for is " + value + " and " + kAWS + ", short stays. Done.");
  std::string all;
  for (const auto& t : tg->Sent()) {
    EXPECT_LE(base::RuneCount(t.text), 40u) << t.text;
    EXPECT_EQ(t.to, "u1");
    all += t.text + "\n";
  }
  for (size_t i = 0; i + 8 <= value.size(); ++i) EXPECT_EQ(all.find(value.substr(i, 8)), std::string::npos) << all;
  EXPECT_EQ(all, "The token you asked for is [hidden key]\nand [hidden key], short stays. Done.\n") << tg->Transcript();
}

}  // namespace
}  // namespace quenlor::textchat
