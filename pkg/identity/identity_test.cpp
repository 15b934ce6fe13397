#include "pkg/identity/identity.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "pkg/base/file.h"
#include "pkg/base/hex.h"
#include "pkg/base/base64.h"
#include "testsupport/tempdir.h"

namespace quenlor::identity {
namespace {

using testsupport::TempDir;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string PEM(std::string_view label, std::string_view body) {
  return "-----BEGIN " + std::string(label) + "-----\n" + base::Base64Encode(body) + "\n-----END " + std::string(label) +
         "-----\n";
}

TEST(IdentityFile, FirstLoadCreatesPrivateFileAndSecondLoadReturnsSameKey) {
  TempDir tmp;
  std::string dir = tmp.Join("cfg/quenlor");
  std::string path = dir + "/identity.key";
  auto first = LoadOrCreate(path);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(List(dir), std::vector<std::string>{"identity.key"});

  std::string text = Slurp(path);
  EXPECT_EQ(kPEMLabel.size(), 27u);
  std::string begin = "-----BEGIN QUENLOR ED25519 PRIVATE KEY-----\n";
  std::string end = "-----END QUENLOR ED25519 PRIVATE KEY-----\n";
  ASSERT_EQ(text.size(), begin.size() + 45 + end.size());
  EXPECT_EQ(text.substr(0, begin.size()), begin);
  EXPECT_EQ(text.substr(text.size() - end.size()), end);
  auto seed = base::Base64Decode(text.substr(begin.size(), 44));
  ASSERT_TRUE(seed);
  EXPECT_EQ(*seed, first->Seed());

  auto second = LoadOrCreate(path);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Private(), first->Private());
  EXPECT_EQ(first->Public().size(), 32u);
  EXPECT_EQ(first->Public(), std::string(reinterpret_cast<const char*>(first->Private().data()) + 32, 32));
}

TEST(IdentityFile, ALooseFileIsMadePrivateWhenLoaded) {
  TempDir tmp;
  std::string path = tmp.Join("identity.key");
  auto made = LoadOrCreate(path);
  ASSERT_TRUE(made);
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  auto again = Load(path);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Private(), made->Private());
  EXPECT_EQ(Mode(path), 0600u);
}

TEST(IdentityFile, SavingThroughALinkReplacesItsTarget) {
  TempDir tmp;
  ASSERT_TRUE(LoadOrCreate(tmp.Join("keys/real.key")));
  std::string link = tmp.Join("identity.key");
  ASSERT_EQ(symlink("keys/real.key", link.c_str()), 0);
  auto fresh = Generate();
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(Save(link, *fresh));
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(Load(tmp.Join("keys/real.key"))->Private(), fresh->Private());
  EXPECT_EQ(List(tmp.Join("keys")), std::vector<std::string>{"real.key"});
  EXPECT_EQ(List(tmp.path()), (std::vector<std::string>{"identity.key", "keys"}));
}

TEST(IdentityFile, TextAroundTheFirstBlockIsIgnored) {
  TempDir tmp;
  auto id = Generate();
  ASSERT_TRUE(id);
  std::string path = tmp.Write("identity.key", "some words\r\n" + PEM(kPEMLabel, id->Seed()) + "trailing\n" +
                                                   PEM("OTHER", std::string(32, 'x')));
  auto loaded = LoadOrCreate(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->Private(), id->Private());
}

TEST(IdentityFile, DamagedFilesAreRefusedAndLeftAlone) {
  TempDir tmp;
  std::string pkcs8 =
      "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIJ+DYvMTvg9RlNcVPbzhnl2vMmhqzhHUQpmE4bYhOp4J\n-----END PRIVATE KEY-----\n";
  std::string not_label = std::string(kPEMLabel) + " identity label";
  std::string label_msg = "not a QUENLOR ED25519 PRIVATE KEY PEM block";
  struct Case {
    const char* name;
    std::string content;
    std::string want_suffix;
  } cases[] = {
      {"pkcs8", pkcs8, label_msg},
      {"lower-case label", PEM("quenlor ed25519 private key", std::string(32, 'a')), label_msg},
      {"no block", "just text\n", label_msg},
      {"empty", "", label_msg},
      {"body not base64",
       "-----BEGIN QUENLOR ED25519 PRIVATE KEY-----\n!!!notbase64!!!\n-----END QUENLOR ED25519 PRIVATE KEY-----\n",
       label_msg},
      {"no end line", "-----BEGIN QUENLOR ED25519 PRIVATE KEY-----\n" + base::Base64Encode(std::string(32, 'a')) + "\n",
       label_msg},
      {"31 bytes", PEM(kPEMLabel, std::string(31, 'a')), "bad seed length 31"},
      {"64 bytes", PEM(kPEMLabel, std::string(64, 'a')), "bad seed length 64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = tmp.Write("identity.key", c.content);
    auto id = LoadOrCreate(path);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), "identity " + path + ": " + c.want_suffix);
    EXPECT_EQ(Slurp(path), c.content);
    EXPECT_EQ(List(tmp.path()), std::vector<std::string>{"identity.key"});
  }
}

TEST(IdentityFile, UnreadableFileIsAnErrorAndNothingIsWritten) {
  TempDir tmp;
  std::string path = tmp.Join("identity.key");
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);  // a folder where the file should be
  auto id = LoadOrCreate(path);
  ASSERT_FALSE(id);
  EXPECT_EQ(List(tmp.path()), std::vector<std::string>{"identity.key"});
  EXPECT_TRUE(List(path).empty());
}

TEST(IdentityFile, FailedSaveLeavesNoTemporaryAndOldFileUnchanged) {
  TempDir tmp;
  std::string path = tmp.Join("identity.key");
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  tmp.Write("identity.key/keep", "x");  // a non-empty folder cannot be renamed over
  auto id = Generate();
  ASSERT_TRUE(id);
  EXPECT_FALSE(Save(path, *id));
  EXPECT_EQ(List(tmp.path()), std::vector<std::string>{"identity.key"});

  std::string good = tmp.Join("good.key");
  ASSERT_TRUE(Save(good, *id));
  auto other = Generate();
  ASSERT_TRUE(other);
  ASSERT_TRUE(Save(good, *other));  // replaces
  auto back = LoadOrCreate(good);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Private(), other->Private());
  EXPECT_EQ(Mode(good), 0600u);
}

TEST(SigningPayload, LayoutMatchesTheWireFormat) {
  std::string nonce;
  for (int i = 0; i < 16; ++i) nonce += char(0xa0 + i);
  std::string want = std::string("\0\0\0\x05", 4) + "ab:cd" + std::string("\0\0\0\x01", 4) + "s" +
                     std::string("\0\0\0\x10", 4) + nonce + std::string(8, '\0');
  EXPECT_EQ(want.size(), 42u);
  EXPECT_EQ(SigningPayload("AB:CD", "s", nonce, 0), want);
  EXPECT_EQ(SigningPayload("ab:cd", "s", nonce, 0), want);
  // Only the fingerprint is lower-cased.
  EXPECT_NE(SigningPayload("ab:cd", "S", nonce, 0), want);

  std::string neg = SigningPayload("", "", "", -1);
  EXPECT_EQ(neg, std::string(12, '\0') + std::string(8, '\xff'));
  std::string big = SigningPayload("", "", "", 0x0102030405060708);
  EXPECT_EQ(big.substr(12), "\x01\x02\x03\x04\x05\x06\x07\x08");
}

TEST(Signature, VerifiesWithinTheWindowOnly) {
  auto id = Generate();
  ASSERT_TRUE(id);
  auto nonce = NewNonce();
  ASSERT_TRUE(nonce);
  const int64_t t = 1'700'000'000;
  auto sig = id->SignFingerprint("AA:BB", "sess-1", *nonce, t);
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->size(), 64u);
  auto at = [&](int64_t offset) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(t + offset));
  };
  const std::string window = "fingerprint signature timestamp outside ±1m0s window";
  struct Case {
    int64_t now_offset;
    bool ok;
  } cases[] = {{0, true}, {60, true}, {-60, true}, {61, false}, {-61, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now_offset);
    auto st = VerifyFingerprint(id->Public(), "aa:bb", "sess-1", *nonce, t, *sig, at(c.now_offset));
    EXPECT_EQ(bool(st), c.ok);
    if (!st) {
      EXPECT_EQ(st.error().message(), window);
    }
  }
  // Just past the edge by a fraction of a second.
  auto edge = at(60) + std::chrono::milliseconds(1);
  auto st = VerifyFingerprint(id->Public(), "aa:bb", "sess-1", *nonce, t, *sig, edge);
  EXPECT_FALSE(st);
  // Times far from any clock do not overflow into the window.
  auto far = VerifyFingerprint(id->Public(), "aa:bb", "sess-1", *nonce, INT64_MIN, *sig, at(0));
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().message(), window);
}

TEST(Signature, WrongKeyOrValuesFail) {
  auto id = Generate();
  auto other = Generate();
  ASSERT_TRUE(id && other);
  std::string nonce(16, 'n');
  const int64_t t = 1000;
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(t));
  auto sig = id->SignFingerprint("aa:bb", "sess", nonce, t);
  ASSERT_TRUE(sig);
  struct Case {
    const char* name;
    std::string key, fp, session, nonce, sig;
  } cases[] = {
      {"other key", other->Public(), "aa:bb", "sess", nonce, *sig},
      {"other session", id->Public(), "aa:bb", "sess2", nonce, *sig},
      {"other nonce", id->Public(), "aa:bb", "sess", std::string(16, 'm'), *sig},
      {"other fingerprint", id->Public(), "aa:bc", "sess", nonce, *sig},
      {"short key", id->Public().substr(0, 31), "aa:bb", "sess", nonce, *sig},
      {"short signature", id->Public(), "aa:bb", "sess", nonce, sig->substr(0, 63)},
      {"empty everything", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = VerifyFingerprint(c.key, c.fp, c.session, c.nonce, t, c.sig, now);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "fingerprint signature verification failed");
  }
  EXPECT_TRUE(VerifyFingerprint(id->Public(), "AA:BB", "sess", nonce, t, *sig, now));
}

TEST(ExtractFingerprint, FindsTheFirstWellFormedLine) {
  struct Case {
    const char* name;
    std::string sdp;
    std::string want;  // empty: no match
  } cases[] = {
      {"capitals with CRLF", "v=0\r\nA=FINGERPRINT:SHA-256 AB:CD\r\nm=application 9\r\n", "ab:cd"},
      {"media section", "v=0\nm=application 9\na=fingerprint:sha-256 11:22 \t\n", "11:22"},
      {"two lines", "a=fingerprint:sha-256 AA:AA\na=fingerprint:sha-256 BB:BB\n", "aa:aa"},
      {"tab separator, no final line end", "a=fingerprint:sha-1\t0F:0E", "0f:0e"},
      {"missing", "v=0\r\nm=audio 9\r\n", ""},
      {"value on the next line", "a=fingerprint:sha-256\nAB:CD\n", ""},
      {"value split across lines", "a=fingerprint:sha-256 \r\n AB:CD\r\n", ""},
      {"extra word after value", "a=fingerprint:sha-256 AB:CD extra\n", ""},
      {"not at line start", "x a=fingerprint:sha-256 AB:CD\n", ""},
      {"bad line then good", "a=fingerprint:sha-256\na=fingerprint:sha-256 CC:DD\n", "cc:dd"},
      {"invalid utf-8 around", "\xff\xfe\na=fingerprint:sha-256 \xc3\x28:AB\n", "\xc3\x28:ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fp = ExtractFingerprint(c.sdp);
    if (c.want.empty()) {
      ASSERT_FALSE(fp);
      EXPECT_EQ(fp.error().message(), "no a=fingerprint line in SDP");
    } else {
      ASSERT_TRUE(fp) << fp.error().message();
      EXPECT_EQ(*fp, c.want);
    }
  }
}

TEST(Nonce, SixteenFreshBytes) {
  auto a = NewNonce();
  auto b = NewNonce();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 16u);
  EXPECT_EQ(b->size(), 16u);
  EXPECT_NE(*a, *b);
}

// The openssl command line is an independent Ed25519 implementation of the
// same standard: keys, signatures and verification must agree with it.
TEST(Signature, AgreesWithTheOpenSSLCommandLine) {
  TempDir tmp;
  auto id = Generate();
  ASSERT_TRUE(id);
  // PKCS#8 wrapping of an Ed25519 seed (RFC 8410).
  std::string der = base::HexDecode("302e020100300506032b657004220420").value() + id->Seed();
  std::string key = tmp.Write("k.der", der);
  std::string nonce(16, '\x5a');
  std::string payload = SigningPayload("AB:CD:EF", "session-42", nonce, 1'700'000'123);
  std::string in = tmp.Write("payload.bin", payload);
  std::string pub = tmp.Join("pub.der"), sig = tmp.Join("sig.bin");
  std::string q = "openssl pkey -inform DER -in " + key + " -pubout -outform DER -out " + pub + " 2>/dev/null";
  ASSERT_EQ(std::system(q.c_str()), 0);
  std::string pub_der = Slurp(pub);
  ASSERT_GE(pub_der.size(), 32u);
  EXPECT_EQ(base::HexEncode(pub_der.substr(pub_der.size() - 32)), base::HexEncode(id->Public()));

  q = "openssl pkeyutl -sign -rawin -inkey " + key + " -keyform DER -in " + in + " -out " + sig + " 2>/dev/null";
  ASSERT_EQ(std::system(q.c_str()), 0);
  std::string theirs = Slurp(sig);
  auto ours = id->SignFingerprint("AB:CD:EF", "session-42", nonce, 1'700'000'123);
  ASSERT_TRUE(ours);
  EXPECT_EQ(base::HexEncode(theirs), base::HexEncode(*ours));  // Ed25519 signatures are deterministic
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'100));
  EXPECT_TRUE(VerifyFingerprint(id->Public(), "ab:cd:ef", "session-42", nonce, 1'700'000'123, theirs, now));

  std::string ours_file = tmp.Write("ours.bin", *ours);
  q = "openssl pkeyutl -verify -rawin -pubin -inkey " + pub + " -keyform DER -in " + in + " -sigfile " + ours_file +
      " >/dev/null 2>&1";
  EXPECT_EQ(std::system(q.c_str()), 0);
}

}  // namespace
}  // namespace quenlor::identity
