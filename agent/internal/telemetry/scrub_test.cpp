#include "agent/internal/telemetry/scrub.h"

#include <gtest/gtest.h>

#include <string>

namespace quenlor::telemetry {
namespace {

// Every scrub rule, as one table of inputs and the texts that leave the computer.
TEST(Scrub, Rules) {
  struct Case {
    std::string in;
    std::string want;
    std::string home = "/home/tester";
  } cases[] = {
      // Nothing to remove.
      {"", ""},
      {"plain words, nothing to hide", "plain words, nothing to hide"},
      {"tokens: 5 sessions", "tokens: 5 sessions"},
      // 0. The home folder, literally and without case, before a separator or the end.
      {"open /home/tester/proj/main.go", "open ~/proj/main.go"},
      {"cwd=/home/tester", "cwd=~"},
      {"cwd=\"/HOME/Tester\"", "cwd=\"~\""},
      {R"(C:\Users\Alice\Documents\a.txt)", R"(~\Documents\a.txt)", R"(C:\Users\Alice)"},
      {R"(c:\users\alice\Documents\a.txt)", R"(~\Documents\a.txt)", R"(C:\Users\Alice)"},
      {"/home/testerx/a", "~/a"},  // another user: rule 16
      // 1. User and password in URLs.
      {"git clone https://bob:s3cr3t@example.com/r.git", "git clone https://<auth>@example.com/r.git"},
      {"postgresql://admin:pw@db.internal:5432/app", "postgresql://<auth>@db.internal:5432/app"},
      // 2. Query strings of web URLs.
      {"GET https://example.com/cb?code=abc&state=1 done", "GET https://example.com/cb?<q> done"},
      {"wss://relay.example.com/ws?t=1", "wss://relay.example.com/ws?<q>"},
      // 3. JSON web tokens.
      {"jwt eyJhbGciOi.eyJzdWIiOiIx.SflKxwRJSM end", "jwt <jwt> end"},
      // 4. Authorization values.
      {"sent Bearer abcdefgh12345678", "sent Bearer <token>"},
      {"basic dXNlcjpwYXNz", "basic <token>"},
      {"Authorization: Bearer abcdefgh1234", "Authorization: <redacted> <token>"},
      // 5. Secret-looking assignments keep the key and the separator.
      {"password: hunter2", "password: <redacted>"},
      {"password=hunter2 next", "password=<redacted> next"},
      {R"({"api_key": "abc123", "n": 1})", R"({"api_key": "<redacted>", "n": 1})"},
      {"DB_PASSWD='x y'", "DB_PASSWD='<redacted> y'"},
      {"session_id=42&x=1", "session_id=<redacted>&x=1"},
      // 6. Payment and AI API keys.
      {"key sk_live_4eC39HqLyjWDarjtT1zdp7dc", "key <key>"},
      {"pk_test_TYooMQauvdEDq54NiTphI7jx!", "<key>!"},
      {"use sk-proj-abcdefghijklmnop1234 now", "use <key> now"},
      {"sk_short_1234", "sk_short_1234"},
      // 7. Source-host tokens.
      {"gh ghp_16C7e42F292c6912E7710c838347Ae178B4a x", "gh <key> x"},
      {"github_pat_11ABCDEFG0123456789_abcdef", "<key>"},
      {"glpat-abcdefghij123456", "<key>"},
      // 8. Slack tokens.
      {"slack xoxb-1234567890-abcdef", "slack <key>"},
      // 9. AWS access key ids.
      {"id AKIAIOSFODNN7EXAMPLE.", "id <key>."},
      // 10. Google API keys.
      {"AIzaSyA-1234567890abcdefghijklmnopqrstu ok", "<key> ok"},
      // 11. Private keys, to the nearest end marker or the end of the text.
      {"k=-----BEGIN RSA PRIVATE KEY-----\nMIIEow\n-----END RSA PRIVATE KEY-----\nafter", "k=<private-key>\nafter"},
      {"-----BEGIN PRIVATE KEY-----\nMIIEvQ truncated", "<private-key>"},
      {"-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----", "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----"},
      // 12. E-mail addresses.
      {"mail bob.smith+x@example.co.uk please", "mail <email> please"},
      // 13. IPv4 addresses keep the port.
      {"dial 10.0.0.12:8080 failed", "dial <ip>:8080 failed"},
      {"version 1.2.3", "version 1.2.3"},
      // 14. IPv6 addresses.
      {"from 2001:db8:85a3:0:0:8a2e:370:7334 ok", "from <ip> ok"},
      {"[fe80::1]:80", "[<ip>]:80"},
      // 15-17. Home folders of other users.
      {"/Users/carol/Library/x", "~/Library/x"},
      {"/home/dave/.config/quenlor", "~/.config/quenlor"},
      {R"(D:\\Users\\Erin\\x)", R"(~\\x)"},
      {"C:/users/frank/x", "~/x"},
      // 18. Opaque tokens: 32+ characters with a digit and a letter.
      {"commit 3f786850e387550fdab836ed7e6dc881de23001b", "commit <redacted>"},
      {"abcdefghijabcdefghijabcdefghijabcdefghij", "abcdefghijabcdefghijabcdefghijabcdefghij"},
      {"1234567890123456789012345678901234567890", "1234567890123456789012345678901234567890"},
      {"short a1b2c3", "short a1b2c3"},
      // Matches that run over line ends, and texts of many lines.
      {"Authorization:\n  Bearer abcdefgh1234\nnext", "Authorization:\n  <redacted> <token>\nnext"},
      {"token\n\n   abcdefgh12345678 end", "token <token> end"},
      {"password\n=\nhunter2 x", "password\n=\n<redacted> x"},
      {"\"secret\"\n : \"v\"", "\"secret\"\n : \"<redacted>\""},
      {"a\n-----BEGIN PRIVATE KEY-----\nabc\n-----END PRIVATE KEY-----\nb", "a\n<private-key>\nb"},
      {"one 10.0.0.1\ntwo bob@example.com\nthree /home/tester\n", "one <ip>\ntwo <email>\nthree ~\n"},
      // Invalid UTF-8 passes through the rules unharmed.
      {"bad \xff\xfe bytes", "bad \xff\xfe bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input: " + c.in);
    Scrubber s(c.home);
    EXPECT_EQ(s.Scrub(c.in), c.want);
  }
}

// Running each expression only over the lines that can hold its matches
// gives exactly what running it over the whole text gives.
TEST(Scrub, LineWindowsAgreeWithWholeTextRules) {
  const std::vector<std::string> parts = {
      "token", "Token", "bearer", "Basic", "password", "api_key", "session-id", "cookie", "authorization", "secret",
      "=", ":", " = ", "\"", "'", "abcdefgh12345678", "hunter2", "https://", "http://u:p@", "?q=1", "x.example.com",
      "/home/tester", "/home/bob", "/Users/amy", "C:\\Users\\Zed", "bob@example.com", "@", "10.0.0.1", "1.2",
      "fe80::1", "abcd:", "2001:db8:0:0:0:0:2:1", "eyJhbGciOi.eyJzdWIiOi.SflKxwRJSM", "sk_live_abcdefghijklmnop12",
      "ghp_abcdefghijklmnopqrstuvwx12", "xoxb-1234567890", "AKIAIOSFODNN7EXAMPLE", "-----BEGIN PRIVATE KEY-----",
      "-----END PRIVATE KEY-----", "3f786850e387550fdab836ed7e6dc881de23001b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "\xC3\xA9", "\xff", "words", "k_", "gh", "users",
  };
  const std::vector<std::string> seps = {"", " ", "\n", "\n\n", " \n ", "\t", ",", ";", "/", "\r\n"};
  Scrubber windowed("/home/tester"), whole("/home/tester", true);
  uint32_t seed = 12345;
  auto rnd = [&](size_t n) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<size_t>((seed >> 8) % n);
  };
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const size_t n = 1 + rnd(12);
    for (size_t i = 0; i < n; ++i) text += parts[rnd(parts.size())] + seps[rnd(seps.size())];
    ASSERT_EQ(windowed.Scrub(text), whole.Scrub(text)) << "input: " << text;
  }
}

TEST(Scrub, ShortHomeFolderHasNoRuleOfItsOwn) {
  Scrubber s("/ab");
  EXPECT_EQ(s.Scrub("/ab/c"), "/ab/c");
}

TEST(Truncate, CutsAtCharacterBoundaries) {
  const std::string e = "\xC3\xA9";  // é, two bytes
  struct Case {
    std::string in;
    int n;
    std::string want;
  } cases[] = {
      {"hello", 5, "hello"},
      {"hello", 10, "hello"},
      {"hello!", 5, "he\xE2\x80\xA6"},
      {std::string(250, 'a'), 200, std::string(197, 'a') + "\xE2\x80\xA6"},
      {std::string(41, 'k'), 40, std::string(37, 'k') + "\xE2\x80\xA6"},
      {"a" + e + e + e, 5, "a\xE2\x80\xA6"},  // the cut would fall inside é
      {"ab" + e + e, 5, "ab\xE2\x80\xA6"},
      {"abc", 2, "\xE2\x80\xA6"},
      {"abc", 1, "a"},
      {"abc", 0, ""},
      {"abc", -3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in + " / " + std::to_string(c.n));
    std::string got = Truncate(c.in, c.n);
    EXPECT_EQ(got, c.want);
    if (c.n >= 0) {
      EXPECT_LE(got.size(), std::max<size_t>(static_cast<size_t>(c.n), 3));
    }
  }
}

TEST(Fingerprint, IsTheStartOfSHA1OverTheJoinedParts) {
  EXPECT_EQ(Fingerprint({"agent", "x", "y"}), "59430bbfbfc2deab");
  EXPECT_EQ(Fingerprint({}), "da39a3ee5e6b4b0d");
  EXPECT_NE(Fingerprint({"a|b"}), Fingerprint({"a", "c"}));
}

}  // namespace
}  // namespace quenlor::telemetry
