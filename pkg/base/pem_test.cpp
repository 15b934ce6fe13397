#include "pkg/base/pem.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/base/base64.h"

namespace quenlor::base {
namespace {

TEST(PEM, WritesSixtyFourCharacterLinesAndReadsThemBack) {
  const std::string body(60, '\x5a');  // 80 characters of Base64
  const std::string b64 = Base64Encode(body);
  const std::string want =
      "-----BEGIN TEST KEY-----\n" + b64.substr(0, 64) + "\n" + b64.substr(64) + "\n-----END TEST KEY-----\n";
  EXPECT_EQ(EncodePEM("TEST KEY", body), want);
  EXPECT_EQ(EncodePEM("EMPTY", ""), "-----BEGIN EMPTY-----\n-----END EMPTY-----\n");
  auto back = FirstPEMBlock(want);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->label, "TEST KEY");
  EXPECT_EQ(back->headers, "");
  EXPECT_EQ(back->body, body);
}

TEST(PEM, FirstReadableBlockOfTheText) {
  const std::string good = EncodePEM("GOOD", "good bytes");
  const std::string with_headers =
      "-----BEGIN SEALED-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\n" + Base64Encode("sealed") +
      "\n-----END SEALED-----\n";
  struct Case {
    const char* name;
    std::string text;
    bool plain_only;
    std::string label;  // "" for none found
    std::string headers;
  } cases[] = {
      {"text around", "words\r\n" + good + "more words\n", false, "GOOD", ""},
      {"carriage returns", "-----BEGIN GOOD-----\r\n" + Base64Encode("good bytes") + "\r\n-----END GOOD-----\r\n",
       false, "GOOD", ""},
      {"bad base64 first", "-----BEGIN BAD-----\n!!!!\n-----END BAD-----\n" + good, false, "GOOD", ""},
      {"end line of another label", "-----BEGIN A-----\nAAAA\n-----END B-----\n" + good, false, "GOOD", ""},
      {"begin not at a line start", "x-----BEGIN GOOD-----\nAAAA\n-----END GOOD-----\n", false, "", ""},
      {"no end line", "-----BEGIN GOOD-----\nAAAA\n", false, "", ""},
      {"headers kept", with_headers, false, "SEALED", "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n"},
      {"headers refused", with_headers + good, true, "GOOD", ""},
      {"nothing", "just text", false, "", ""},
      {"empty", "", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.plain_only ? FirstPEMBlock(c.text, [](const PEMBlock& b) { return b.headers.empty(); })
                            : FirstPEMBlock(c.text);
    if (c.label.empty()) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->label, c.label);
    EXPECT_EQ(got->headers, c.headers);
    EXPECT_EQ(got->body, c.label == "GOOD" ? "good bytes" : "sealed");
  }
}

}  // namespace
}  // namespace quenlor::base
