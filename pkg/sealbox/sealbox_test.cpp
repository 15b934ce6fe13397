#include "pkg/sealbox/sealbox.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "pkg/sealbox/hpke.h"
#include "pkg/sealbox/primitives.h"
#include "pkg/sealbox/sealbox_test_util.h"

namespace quenlor::sealbox {
namespace {

constexpr size_t kLimit = 1 << 20;

KeyPair Key() {
  auto kp = GenerateKey();
  EXPECT_TRUE(kp);
  return kp ? std::move(*kp) : KeyPair{};
}

std::string Deflate(std::string_view in) {
  uLongf len = compressBound(static_cast<uLong>(in.size()));
  std::string out(len, '\0');
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string Entry(std::string_view id, std::string_view wrap) {
  return std::string(id) + static_cast<char>(wrap.size() >> 8) + static_cast<char>(wrap.size() & 0xff) +
         std::string(wrap);
}

std::string Info(std::string_view ad) { return std::string(kInfoLabel) + '\0' + std::string(ad); }

// An envelope built by hand: the given content key wrapped for pub, and the
// given bytes (not necessarily valid DEFLATE) as the compressed content.
std::string HandBuilt(const std::string& pub, std::string_view ad, std::string_view content_key,
                      std::string_view compressed) {
  auto wrap = HpkeSealBase(HpkeKem::kXWing, pub, Info(ad), "", content_key);
  EXPECT_TRUE(wrap);
  const std::string nonce(12, 'n');
  std::string key(content_key);
  key.resize(32, 'k');
  auto ct = internal::AeadSeal(internal::Aead::kAes256Gcm, key, nonce, ad, compressed);
  EXPECT_TRUE(ct);
  return std::string("QNS1\x01", 5) + Entry(KeyID(pub), *wrap) + nonce + *ct;
}

std::string Msg(const base::Result<std::string>& r) { return r ? "(opened)" : r.error().message(); }

TEST(Sealbox, KeysAreSuiteEncodings) {
  auto kp = Key();
  EXPECT_EQ(kp.private_key.size(), kPrivateKeySize);
  EXPECT_EQ(kp.public_key.size(), kPublicKeySize);
  EXPECT_EQ(PublicKey(kp.private_key).value(), kp.public_key);
  EXPECT_NE(Key().public_key, kp.public_key);
  for (size_t n : {0, 31, 33}) EXPECT_FALSE(PublicKey(std::string(n, 'k'))) << n;
}

TEST(Sealbox, RoundTripsAndRecipients) {
  auto a = Key(), b = Key(), c = Key();
  for (const std::string& content : {std::string(), std::string("hello"), std::string(100000, 'z')}) {
    SCOPED_TRACE(content.size());
    auto box = Seal({a.public_key, b.public_key}, "evt-1", content);
    ASSERT_TRUE(box) << box.error().message();
    EXPECT_EQ(box->substr(0, 5), std::string("QNS1\x02", 5));
    EXPECT_EQ(Open(a.private_key, "evt-1", *box, kLimit).value(), content);
    EXPECT_EQ(Open(b.private_key, "evt-1", *box, kLimit).value(), content);
    auto third = Open(c.private_key, "evt-1", *box, kLimit);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().message(), "sealbox: not sealed to this key");
    EXPECT_TRUE(third.error().Is(kErrNotForKey));
  }
  EXPECT_FALSE(Seal({}, "", "x"));
  EXPECT_FALSE(Seal(std::vector<std::string>(33, a.public_key), "", "x"));
  EXPECT_FALSE(Seal({a.public_key.substr(1)}, "", "x"));
}

TEST(Sealbox, RefusalTable) {
  auto a = Key(), other = Key();
  auto box = Seal({a.public_key}, "evt-1", "the content").value();
  const size_t entries_end = 5 + 10 + (box.size() - 5 - 10 - 12 - 16 - Deflate("the content").size());
  auto with = [&](size_t at, char v) { std::string s = box; s[at] = v; return s; };
  std::string ad_changed = "evt-2";
  std::string count2_one_entry = with(4, 2);
  count2_one_entry[entries_end + 8] = count2_one_entry[entries_end + 9] = '\xff';
  struct Case {
    const char* name;
    std::string key, ad, envelope;
    size_t limit;
    std::string want;  // the whole message, or its start when it ends with ": "
  };
  const Case cases[] = {
      {"bad key", a.private_key.substr(1), "evt-1", box, kLimit,
       "sealbox: bad private key: hybrid KEM: private key must be 32 bytes, got 31"},
      {"empty", a.private_key, "evt-1", "", kLimit, "sealbox: malformed envelope"},
      {"magic", a.private_key, "evt-1", with(3, '2'), kLimit, "sealbox: malformed envelope"},
      {"count 0", a.private_key, "evt-1", with(4, 0), kLimit, "sealbox: malformed envelope"},
      {"count 33", a.private_key, "evt-1", with(4, 33), kLimit, "sealbox: malformed envelope"},
      // The bytes after the one entry would be read as a second entry's header: make its length run past the
      // end, so that the case never depends on what the random nonce happens to hold.
      {"count 2, one entry", a.private_key, "evt-1", count2_one_entry, kLimit, "sealbox: malformed envelope"},
      {"wrap longer than the rest", a.private_key, "evt-1", with(13, '\xff'), kLimit, "sealbox: malformed envelope"},
      {"ends after the entries", a.private_key, "evt-1", box.substr(0, entries_end), kLimit,
       "sealbox: malformed envelope"},
      {"11 bytes after the entries", a.private_key, "evt-1", box.substr(0, entries_end + 11), kLimit,
       "sealbox: malformed envelope"},
      {"ends after the entries, other key", other.private_key, "evt-1", box.substr(0, entries_end), kLimit,
       "sealbox: not sealed to this key"},
      {"additional data", a.private_key, ad_changed, box, kLimit, "sealbox: unwrap: "},
      {"wrap byte", a.private_key, "evt-1", with(100, static_cast<char>(box[100] ^ 4)), kLimit, "sealbox: unwrap: "},
      {"ciphertext byte", a.private_key, "evt-1", with(entries_end + 13, static_cast<char>(box[entries_end + 13] ^ 1)),
       kLimit, "sealbox: decrypt: "},
      {"nonce byte", a.private_key, "evt-1", with(entries_end, static_cast<char>(box[entries_end] ^ 1)), kLimit,
       "sealbox: decrypt: "},
      {"short content key", a.private_key, "e", HandBuilt(a.public_key, "e", std::string(31, 'k'), Deflate("x")),
       kLimit, "sealbox: bad content key"},
      {"not deflate", a.private_key, "e", HandBuilt(a.public_key, "e", std::string(32, 'k'), "\xff\xff\xff"), kLimit,
       "sealbox: inflate: "},
      {"cut deflate", a.private_key, "e", HandBuilt(a.public_key, "e", std::string(32, 'k'), Deflate("abcdef").substr(0, 3)),
       kLimit, "sealbox: inflate: "},
      {"empty deflate", a.private_key, "e", HandBuilt(a.public_key, "e", std::string(32, 'k'), ""), kLimit,
       "sealbox: inflate: "},
      {"limit + 1", a.private_key, "e", HandBuilt(a.public_key, "e", std::string(32, 'k'), Deflate(std::string(kLimit + 1, 'a'))),
       kLimit, "sealbox: payload too large"},
      {"bomb", a.private_key, "e", HandBuilt(a.public_key, "e", std::string(32, 'k'), Deflate(std::string(64 << 20, '\0'))),
       kLimit, "sealbox: payload too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Open(c.key, c.ad, c.envelope, c.limit);
    ASSERT_FALSE(r);
    if (c.want.ends_with(": "))
      EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
    else
      EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_TRUE(Open(a.private_key, "evt-1", with(3, '2'), kLimit).error().Is(kErrMalformed));
  EXPECT_TRUE(Open(a.private_key, "e", cases[18].envelope, kLimit).error().Is(kErrTooLarge));
}

TEST(Sealbox, ContentOfExactlyTheLimitOpens) {
  auto a = Key();
  const std::string content(kLimit, 'q');
  auto box = Seal({a.public_key}, "id", content).value();
  EXPECT_EQ(Open(a.private_key, "id", box, kLimit).value(), content);
  EXPECT_EQ(Msg(Open(a.private_key, "id", box, kLimit - 1)), "sealbox: payload too large");
  EXPECT_EQ(Open(a.private_key, "", Seal({a.public_key}, "", "").value(), 0).value(), "");
  EXPECT_EQ(Open(a.private_key, "id", box, SIZE_MAX).value(), content);
}

// Later entries with the key's id are skipped, but their lengths still count.
TEST(Sealbox, FirstMatchingEntryWins) {
  auto a = Key(), b = Key();
  auto box = Seal({a.public_key}, "x", "first").value();
  const std::string id = KeyID(a.public_key);
  const std::string first_entry = box.substr(5, 10 + 1168);
  const std::string tail = box.substr(5 + 10 + 1168);
  std::string two = std::string("QNS1\x03", 5) + Entry(KeyID(b.public_key), "junk") + first_entry +
                    Entry(id, std::string(1168, 'j')) + tail;
  EXPECT_EQ(Open(a.private_key, "x", two, kLimit).value(), "first");
  std::string bad_later = std::string("QNS1\x02", 5) + first_entry + id + "\xff\xff" + tail;
  EXPECT_EQ(Msg(Open(a.private_key, "x", bad_later, kLimit)), "sealbox: malformed envelope");
}

// Every prefix fails cleanly, and every flipped byte of an envelope for one
// recipient is refused. (Another recipient's key id and wrap are that
// recipient's business: nothing binds them for us.)
TEST(Sealbox, TruncationsAndFlipsAreRefused) {
  auto a = Key(), b = Key();
  const auto two = Seal({b.public_key, a.public_key}, "evt", "some content to seal").value();
  for (size_t n = 0; n < two.size(); ++n) {
    auto r = Open(a.private_key, "evt", std::string_view(two).substr(0, n), kLimit);
    ASSERT_FALSE(r) << n;
  }
  const auto box = Seal({a.public_key}, "evt", "some content to seal").value();
  for (size_t i = 0; i < box.size(); ++i) {
    std::string bad = box;
    bad[i] ^= static_cast<char>(1 << (i % 8));
    auto r = Open(a.private_key, "evt", bad, kLimit);
    ASSERT_FALSE(r) << "byte " << i;
  }
}

}  // namespace
}  // namespace quenlor::sealbox
