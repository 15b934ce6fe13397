#include "desktop/updates/minisign.h"

#include <gtest/gtest.h>

#include "pkg/base/base64.h"
#include "pkg/base/file.h"
#include "testsupport/tempdir.h"
#include "testsupport/update_feed.h"

namespace quenlor::desktop::updates {
namespace {

using testsupport::TempDir;
using testsupport::TestSigner;

std::string Decode(const std::string& b64) { return base::Base64Decode(b64).value_or(""); }

class MinisignTest : public ::testing::Test {
 protected:
  TempDir dir_;
  TestSigner signer_;
  std::string file_ = dir_.Write("package.tar.gz", std::string(300000, 'q') + "end");

  base::Status Verify(const std::string& pubkey, const std::string& sig, const std::string& path) {
    auto key = ParsePublicKey(pubkey);
    if (!key) return base::Fail(key.error());
    auto s = ParseSignature(sig);
    if (!s) return base::Fail(s.error());
    return VerifyFile(*key, *s, path);
  }
};

TEST_F(MinisignTest, AcceptsSignaturesMadeByMinisignInEveryForm) {
  const std::string key_text = Decode(signer_.PublicKey());
  ASSERT_FALSE(key_text.empty());
  const std::string key_line = key_text.substr(key_text.find('\n') + 1);
  for (bool legacy : {false, true}) {
    const std::string sig = signer_.Sign(file_, legacy);
    const std::string sig_text = Decode(sig);
    auto parsed = ParseSignature(sig);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->prehashed, !legacy);
    EXPECT_EQ(parsed->trusted_comment, "timestamp:1\tfile:package");
    // The key as base64 of its file, as the file's text and as its key line
    // alone; the signature as base64 of its file and as the text.
    for (const std::string& key : {signer_.PublicKey(), key_text, key_line}) {
      EXPECT_TRUE(Verify(key, sig, file_)) << "legacy " << legacy << " key " << key;
      EXPECT_TRUE(Verify(key, sig_text, file_)) << "legacy " << legacy << " key " << key;
    }
  }
}

TEST_F(MinisignTest, EmptyFileVerifies) {
  const std::string empty = dir_.Write("empty", "");
  for (bool legacy : {false, true}) EXPECT_TRUE(Verify(signer_.PublicKey(), signer_.Sign(empty, legacy), empty));
}

TEST_F(MinisignTest, RefusesChangedFilesCommentsAndOtherKeys) {
  const std::string sig = signer_.Sign(file_);
  const std::string legacy_sig = signer_.Sign(file_, true);

  // One byte changed in the middle of the file.
  std::string bytes = *base::ReadFile(file_);
  bytes[150000] = 'x';
  const std::string changed = dir_.Write("changed", bytes);
  for (const auto& s : {sig, legacy_sig}) {
    auto st = Verify(signer_.PublicKey(), s, changed);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "The signature verification failed");
  }

  // The trusted comment changed: the global signature no longer holds.
  std::string text = Decode(sig);
  const size_t at = text.find("timestamp:1");
  text.replace(at, 11, "timestamp:2");
  auto st = Verify(signer_.PublicKey(), text, file_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "The signature verification failed");

  // Another key pair: its key id differs.
  TestSigner other;
  st = Verify(other.PublicKey(), sig, file_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "The signature verification failed");

  // Another key with the same key id: the signature itself fails.
  auto mine = ParsePublicKey(signer_.PublicKey());
  auto theirs = ParsePublicKey(other.PublicKey());
  ASSERT_TRUE(mine && theirs);
  theirs->key_id = mine->key_id;
  auto parsed = ParseSignature(sig);
  ASSERT_TRUE(parsed);
  st = VerifyFile(*theirs, *parsed, file_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "The signature verification failed");
}

TEST_F(MinisignTest, MissingFileGivesTheSystemsText) {
  auto key = ParsePublicKey(signer_.PublicKey());
  auto sig = ParseSignature(signer_.Sign(file_));
  ASSERT_TRUE(key && sig);
  auto st = VerifyFile(*key, *sig, dir_.Join("gone"));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("no such file"), std::string::npos) << st.error().message();
}

TEST_F(MinisignTest, MalformedKeysAndSignaturesAreRefused) {
  const std::string key_text = Decode(signer_.PublicKey());
  const std::string sig_text = Decode(signer_.Sign(file_));
  const std::string sig_line =
      sig_text.substr(sig_text.find('\n') + 1, sig_text.find('\n', sig_text.find('\n') + 1) - sig_text.find('\n') - 1);
  struct Case {
    const char* what;
    std::string text;
  };
  const Case bad_keys[] = {
      {"empty", ""},
      {"not base64", "!!!not base64!!!"},
      {"comment only", base::Base64Encode("untrusted comment: minisign public key\n")},
      {"short key", base::Base64Encode("untrusted comment: x\n" + base::Base64Encode("Ed1234") + "\n")},
      {"other algorithm",
       base::Base64Encode("untrusted comment: x\n" + base::Base64Encode("XX" + std::string(40, 'k')) + "\n")},
  };
  for (const auto& c : bad_keys) EXPECT_FALSE(ParsePublicKey(c.text)) << c.what;

  const Case bad_sigs[] = {
      {"empty", ""},
      {"garbage", "garbage"},
      {"two lines", base::Base64Encode("untrusted comment: x\n" + sig_line + "\n")},
      {"no trusted comment", base::Base64Encode("untrusted comment: x\n" + sig_line + "\ncomment: y\n" +
                                                base::Base64Encode(std::string(64, 'g')) + "\n")},
      {"short global", base::Base64Encode("untrusted comment: x\n" + sig_line + "\ntrusted comment: y\n" +
                                          base::Base64Encode(std::string(10, 'g')) + "\n")},
      {"other algorithm",
       base::Base64Encode("untrusted comment: x\n" + base::Base64Encode("Xd" + std::string(72, 's')) +
                          "\ntrusted comment: y\n" + base::Base64Encode(std::string(64, 'g')))},
      {"a key", key_text},
  };
  for (const auto& c : bad_sigs) EXPECT_FALSE(ParseSignature(c.text)) << c.what;
}

TEST_F(MinisignTest, CarriageReturnsAreNotPartOfTheComment) {
  std::string text = Decode(signer_.Sign(file_));
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  EXPECT_TRUE(Verify(signer_.PublicKey(), crlf, file_));
}

TEST_F(MinisignTest, TrailingSpacesAndTabsArePartOfTheComment) {
  for (const std::string comment : {"abc\t", "abc  ", "abc \t ", "\tabc"}) {
    const std::string sig = signer_.Sign(file_, false, comment);
    auto parsed = ParseSignature(sig);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->trusted_comment, comment);
    EXPECT_TRUE(Verify(signer_.PublicKey(), sig, file_)) << "[" << comment << "]";
    // The same with the Windows line ends.
    std::string crlf;
    for (char c : Decode(sig)) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    EXPECT_TRUE(Verify(signer_.PublicKey(), crlf, file_)) << "[" << comment << "] with carriage returns";
  }
}

}  // namespace
}  // namespace quenlor::desktop::updates
