#include "desktop/scrub/scrub.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/internal/telemetry/scrub.h"
#include "desktop/scrub/rules.h"

namespace quenlor::desktop::scrub {
namespace {

const std::string kNbsp = "\xC2\xA0";
const std::string kKelvin = "\xE2\x84\xAA";
const std::string kEllipsis = "\xE2\x80\xA6";

// Every step and rule, as one table of inputs, limits and the texts that leave the computer.
TEST(Scrub, Table) {
  const std::string e = "\xC3\xA9";  // é, two bytes
  struct Case {
    std::string in;
    std::string want;
    size_t limit = 1000;
    std::string profile = "/home/tester";
  } cases[] = {
      // Nothing to remove.
      {"", ""},
      {"plain words, exit code 1, 5 tokens", "plain words, exit code 1, 5 tokens"},
      // 1. The profile folder, compared exactly; too short a folder is never replaced.
      {"open /home/tester/proj/main.go", "open ~/proj/main.go"},
      {"x /ab/c", "x /ab/c", 1000, "/ab"},
      {R"(C:\Users\Alice\Documents\a.txt)", R"(~\Documents\a.txt)", 1000, R"(C:\Users\Alice)"},
      // Another letter case: rule 15; forward slashes: rule 13, the drive stays.
      {R"(c:\users\alice\Documents\a.txt)", R"(~\Documents\a.txt)", 1000, R"(C:\Users\Alice)"},
      {"C:/Users/Alice/Documents", "C:~/Documents", 1000, R"(C:\Users\Alice)"},
      // Rule 1: the query goes, scheme, host and path stay; its key=value pairs go with it.
      {"GET https://example.com/cb?code=abc&state=1 done", "GET https://example.com/cb?<q> done"},
      {"wss://relay.example.com/ws?t=1" + kNbsp + "next", "wss://relay.example.com/ws?<q>" + kNbsp + "next"},
      // Rule 2.
      {"jwt eyJhbGciOi.eyJzdWIiOiIx.SflKxwRJSM end", "jwt <jwt> end"},
      // Rule 3: the word in its own case, one space, the credential gone.
      {"sent Bearer abcdefgh12345678", "sent Bearer <token>"},
      {"basic \t dXNlcjpwYXNz", "basic <token>"},
      {"TOKEN" + kNbsp + "abcdefgh", "TOKEN <token>"},
      {"Bearer short", "Bearer short"},
      {"token\n\n   abcdefgh12345678 end", "token <token> end"},
      // Rule 4: the key and separator stay, the value up to a stop character goes.
      {"password=abc;x=1", "password=<redacted>;x=1"},
      {R"({"api_key": "abc123", "n": 1})", R"({"api_key": "<redacted>", "n": 1})"},
      {"Authorization: Bearer abcdefgh1234", "Authorization: <redacted> <token>"},
      {"oauth code=4/0AbCdEf&x=1, minter: m1", "oauth code=<redacted>&x=1, minter: <redacted>"},
      {"to" + kKelvin + "en=abc", "to" + kKelvin + "en=<redacted>"},  // the Kelvin sign folds to k
      {e + "-token=abc", e + "-token=<redacted>"},
      {"\"secret\"\n : \"v\"", "\"secret\"\n : \"<redacted>\""},
      // Rules 5 to 8.
      {"key sk_live_4eC39HqLyjWDarjtT1zdp7dc", "key <key>"},
      {"use sk-ant-api03-abcdefghijklmnop now", "use <key> now"},
      {"sk_short_1234", "sk_short_1234"},
      {"gh ghp_16C7e42F292c6912E7710c838 x", "gh <key> x"},
      {"github_pat_11ABCDEFG0123456789_abcdef", "<key>"},
      {"glpat-abcdefghij123456", "<key>"},
      {"slack xoxb-1234567890-abcdef", "slack <key>"},
      {"id AKIAIOSFODNN7EXAMPLE.", "id <key>."},
      {"AKIAIOSFODNN7EXAMPLEX", "AKIAIOSFODNN7EXAMPLEX"},
      // Rule 9: to the end line, or to the end of the text.
      {"k=-----BEGIN RSA PRIVATE KEY-----\nMIIEow\n-----END RSA PRIVATE KEY-----\nafter", "k=<private-key>\nafter"},
      {"x -----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNz\nAAAA", "x <private-key>"},
      {"-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----",
       "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----"},
      // Rule 10.
      {"mail bob.smith+x@example.co.uk please", "mail <email> please"},
      // Rule 11: any one to three digits, Unicode's digits too, at word boundaries.
      {"dial 10.0.0.12:8080 failed", "dial <ip>:8080 failed"},
      {"odd 999.888.777.666", "odd <ip>"},
      {"at \xD9\xA1\xD9\xA2.\xD9\xA3.\xD9\xA4.\xD9\xA5 ok", "at <ip> ok"},  // Arabic-Indic digits
      {"version 1.2.3, x1.2.3.4, " + e + "1.2.3.4, 1.2.3.4" + e,
       "version 1.2.3, x1.2.3.4, " + e + "1.2.3.4, 1.2.3.4" + e},
      // Rule 12: five to eight groups, no "::".
      {"from 2001:db8:85a3:0:0:8a2e:370:7334 ok", "from <ip> ok"},
      {"[fe80::1]:80", "[fe80::1]:80"},
      // Rules 13 to 15.
      {"/Users/carol/Library/x", "~/Library/x"},
      {"/home/dave/.config/quenlor", "~/.config/quenlor"},
      {R"(d:\USERS\Erin\x)", R"(~\x)"},
      // Step 3: 32 or more with an ASCII digit and an ASCII letter.
      {"commit 3f786850e387550fdab836ed7e6dc881de23001b", "commit <redacted>"},
      {std::string(40, 'a'), std::string(40, 'a')},
      {std::string(40, '7'), std::string(40, '7')},
      {"short a1b2c3", "short a1b2c3"},
      // Step 4: the cut, at a character boundary, with "…".
      {std::string(300, 'a'), std::string(197, 'a') + kEllipsis, 200},
      {std::string(196, 'a') + e + std::string(100, 'b'), std::string(196, 'a') + kEllipsis, 200},
      {std::string(200, 'a'), std::string(200, 'a'), 200},
      {"password=hunter2", "pass" + kEllipsis, 7},
      // Invalid UTF-8 becomes U+FFFD first, so no stray byte stops a rule short.
      {"bad \xff bytes", "bad \xEF\xBF\xBD bytes"},
      {"https://x.io/a?t=ab\xff" "cd", "https://x.io/a?<q>"},
      {"-----BEGIN PRIVATE KEY-----\nMII\xfe" "secret", "<private-key>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input: " + c.in);
    Scrubber s(c.profile);
    std::string got = s.Scrub(c.in, c.limit);
    EXPECT_EQ(got, c.want);
    EXPECT_LE(got.size(), c.limit);
  }
}

// The agent's scrubber and this one on the same texts: what both must
// remove is gone in both.
TEST(Scrub, AgreesWithTheAgentOnWhatBothRemove) {
  struct Case {
    std::string in;
    std::vector<std::string> gone;
  } cases[] = {
      {"open /home/tester/a and /home/bob/b and /Users/amy/c", {"tester", "bob", "amy"}},
      {R"(at C:\Users\Zed\x)", {"Zed"}},
      {"mail bob.smith@example.com", {"bob.smith", "example.com"}},
      {"dial 10.1.2.3 and 2001:db8:85a3:0:0:8a2e:370:7334", {"10.1.2.3", "2001:db8"}},
      {"GET https://example.com/cb?code=abc&state=1", {"code=abc", "state"}},
      {"jwt eyJhbGciOi.eyJzdWIiOiIx.SflKxwRJSM", {"SflKxwRJSM"}},
      {"Authorization: Bearer abcdefgh1234", {"abcdefgh1234"}},
      {"password=hunter2 api_key: k3y; session_id=99", {"hunter2", "k3y", "99"}},
      {"sk_live_4eC39HqLyjWDarjtT1zdp7dc pk_test_TYooMQauvdEDq54NiTphI7jx", {"4eC39", "TYooMQ"}},
      {"ghp_16C7e42F292c6912E7710c838 github_pat_11ABCDEFG0123456789_abcdef glpat-abcdefghij123456",
       {"16C7e", "11ABC", "abcdefghij"}},
      {"xoxb-1234567890-abcdef AKIAIOSFODNN7EXAMPLE", {"1234567890", "IOSFODNN"}},
      {"-----BEGIN EC PRIVATE KEY-----\nMHcCAQEE\n-----END EC PRIVATE KEY-----", {"MHcCAQEE"}},
      {"commit 3f786850e387550fdab836ed7e6dc881de23001b", {"3f786850"}},
      {"Authorization:\n  Bearer abcdefgh1234\n", {"abcdefgh1234"}},
  };
  telemetry::Scrubber agent("/home/tester");
  Scrubber desktop("/home/tester");
  for (const auto& c : cases) {
    SCOPED_TRACE("input: " + c.in);
    const std::string a = agent.Scrub(c.in), d = desktop.Scrub(c.in, 100000);
    for (const auto& g : c.gone) {
      EXPECT_EQ(a.find(g), std::string::npos) << "agent: " << a;
      EXPECT_EQ(d.find(g), std::string::npos) << "desktop: " << d;
    }
  }
}

// Where the two differ by design, each side's text.
TEST(Scrub, DiffersFromTheAgentWhereTheirRulesDo) {
  struct Case {
    std::string why, in, agent, desktop;
  } cases[] = {
      {"the agent hides a URL's user and password; here only an e-mail-shaped tail goes",
       "https://bob:s3cr3t@example.com/r.git", "https://<auth>@example.com/r.git", "https://bob:<email>/r.git"},
      {"the agent has a rule for Google API keys; here the opaque step takes them",
       "AIzaSyA-1234567890abcdefghijklmnopqrstu ok", "<key> ok", "<redacted> ok"},
      {"the agent takes shortened IPv6 addresses", "[fe80::1]:80", "[<ip>]:80", "[fe80::1]:80"},
      {"the agent compares the home folder without case", "/HOME/Tester/x", "~/x", "/HOME/Tester/x"},
      {"the agent replaces the home folder only before a separator", "/home/testerx/a", "~/a", "~x/a"},
      {"code and minter keys are secret-looking here", "code=abc123 minter=m", "code=abc123 minter=m",
       "code=<redacted> minter=<redacted>"},
      {"the agent also takes Slack's e and o token kinds", "xoxe-1234567890", "<key>", "xoxe-1234567890"},
      {"the agent takes Windows homes written with forward slashes and any case", "C:/users/frank/x", "~/x",
       "C:/users/frank/x"},
  };
  telemetry::Scrubber agent("/home/tester");
  Scrubber desktop("/home/tester");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(agent.Scrub(c.in), c.agent);
    EXPECT_EQ(desktop.Scrub(c.in, 100000), c.desktop);
  }
}

// The report's form: what telemetry removes, less the addresses, and the
// credentials that only a report's readers would see.
TEST(Scrub, ReportKeepsAddressesAndDropsEveryCredential) {
  struct Case {
    std::string in, want;
  } cases[] = {
      // Addresses stay readable; a query still goes.
      {"api_url = http://127.0.0.1:9/v1", "api_url = http://127.0.0.1:9/v1"},
      {"dial [2001:db8:85a3:0:0:8a2e:370:7334]:443", "dial [2001:db8:85a3:0:0:8a2e:370:7334]:443"},
      {"GET https://10.0.0.5/cb?code=abc", "GET https://10.0.0.5/cb?<q>"},
      // An address's user information, whatever the scheme and host.
      {"db postgres://admin:pa55w0rd@db/app", "db postgres://<redacted>@db/app"},
      {"clone https://bob:s3cr3t@example.com/r.git", "clone https://<redacted>@example.com/r.git"},
      {"amqp://guest@10.0.0.7:5672/", "amqp://<redacted>@10.0.0.7:5672/"},
      // A chat webhook's path.
      {"hook https://hooks.slack.com/services/T0A1B2C3D/B0A1B2C3D/abcdefABCDEF012345678901 sent",
       "hook https://hooks.slack.com/<redacted> sent"},
      // -u user:password; a -u without a password is no credential.
      {"curl -u admin:hunter2 https://example.com", "curl -u <redacted> https://example.com"},
      {"curl --user=admin:hunter2 x", "curl --user=<redacted> x"},
      {"git push -u origin main", "git push -u origin main"},
      // Names holding a secret word anywhere.
      {"env EMU_TOKEN_X=abc123 next", "env EMU_TOKEN_X=<redacted> next"},
      {"MY_SECRET_VALUE=s PASSWORD_FILE_2=p", "MY_SECRET_VALUE=<redacted> PASSWORD_FILE_2=<redacted>"},
      {"AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "AWS_SECRET_ACCESS_KEY=<redacted>"},
      // And what telemetry removes, without a cut.
      {"signed in as alice@example.com with password=hunter2", "signed in as <email> with password=<redacted>"},
      {"open /home/tester/p " + std::string(300, 'a'), "open ~/p " + std::string(300, 'a')},
  };
  Scrubber s("/home/tester");
  for (const auto& c : cases) {
    SCOPED_TRACE("input: " + c.in);
    EXPECT_EQ(s.ScrubReport(c.in), c.want);
  }
}

TEST(Scrub, SecretNames) {
  for (const char* name : {"device_token", "EMU_TOKEN_X", "aws_secret_access_key", "Password", "db_passwd",
                           "openai_api_key", "apiKey", "private-key", "session_id", "git_credential", "minter"}) {
    EXPECT_TRUE(Scrubber::SecretName(name)) << name;
  }
  for (const char* name : {"api_url", "log_level", "root", "host", "keyboard", "port"}) {
    EXPECT_FALSE(Scrubber::SecretName(name)) << name;
  }
}

// Running each expression only over the lines that can hold its matches
// gives exactly what running it over the whole text gives.
TEST(Scrub, LineWindowsAgreeWithWholeTextRules) {
  const std::vector<std::string> parts = {
      "token", "Token", "to" + kKelvin + "en", "bearer", "Basic", "ba\xC5\xBF" "ic", "password", "api_key",
      "session-id", "cookie", "authorization", "secret", "code", "Minter", "=", ":", " = ", "\"", "'",
      "abcdefgh12345678", "hunter2", "https://", "?q=1", "x.example.com", "/home/tester", "/home/bob", "/Users/amy",
      "C:\\Users\\Zed", "c:\\u\xC5\xBF" "ers\\x", "bob@example.com", "@", "10.0.0.1", "1.2", "\xD9\xA1.\xD9\xA2",
      "fe80::1", "abcd:",
      "2001:db8:0:0:0:0:2:1", "eyJhbGciOi.eyJzdWIiOi.SflKxwRJSM", "sk_live_abcdefghijklmnop12",
      "ghp_abcdefghijklmnopqrstuvwx12", "xoxb-1234567890", "AKIAIOSFODNN7EXAMPLE", "-----BEGIN PRIVATE KEY-----",
      "-----END PRIVATE KEY-----", "3f786850e387550fdab836ed7e6dc881de23001b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "\xC3\xA9", kNbsp, "\xE3\x80\x80", "words", "k_", "gh", "users",
  };
  const std::vector<std::string> seps = {"", " ", "\n", "\n\n", " \n ", "\t", ",", ";", "/", "\r\n",
                                         "\n" + kNbsp + "\n"};
  uint32_t seed = 4242;
  auto rnd = [&](size_t n) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<size_t>((seed >> 8) % n);
  };
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const size_t n = 1 + rnd(12);
    for (size_t i = 0; i < n; ++i) text += parts[rnd(parts.size())] + seps[rnd(seps.size())];
    std::string windowed = text, whole = text;
    ApplyRules(windowed);
    ApplyRules(whole, true);
    ASSERT_EQ(windowed, whole) << "input: " << text;
  }
}

}  // namespace
}  // namespace quenlor::desktop::scrub
