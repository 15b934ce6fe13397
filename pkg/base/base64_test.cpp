#include "pkg/base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace quenlor::base {
namespace {

constexpr Base64Form kRawStd{.url = false, .pad = false};
constexpr Base64Form kURLPadded{.url = true, .pad = true};

TEST(Base64Test, EncodesEachForm) {
  struct Case {
    std::string data;
    std::string std, raw_std, url, raw_url;
  };
  const Case cases[] = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "+/+/", "-_-_", "-_-_"},
      {std::string("\0\xfb\xf0", 3), "APvw", "APvw", "APvw", "APvw"},
      {"\xff\xfe", "//4=", "//4", "__4=", "__4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.std);
    EXPECT_EQ(Base64Encode(c.data), c.std);
    EXPECT_EQ(Base64Encode(c.data, kRawStd), c.raw_std);
    EXPECT_EQ(Base64Encode(c.data, kURLPadded), c.url);
    EXPECT_EQ(Base64Encode(c.data, kBase64RawURL), c.raw_url);
    EXPECT_EQ(Base64Decode(c.std), c.data);
    EXPECT_EQ(Base64Decode(c.raw_std, kRawStd), c.data);
    EXPECT_EQ(Base64Decode(c.url, kURLPadded), c.data);
    EXPECT_EQ(Base64Decode(c.raw_url, kBase64RawURL), c.data);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (Base64Form f : {kBase64Std, kRawStd, kURLPadded, kBase64RawURL}) EXPECT_EQ(Base64Decode(Base64Encode(all, f), f), all);
}

TEST(Base64Test, DecodingIsStrict) {
  struct Case {
    std::string text;
    Base64Form form;
    const char* why;
  };
  const Case cases[] = {
      {"Zg", kBase64Std, "padding missing"},
      {"Zg=", kBase64Std, "padding short"},
      {"Zg===", kBase64Std, "padding long"},
      {"Z===", kBase64Std, "one data character"},
      {"====", kBase64Std, "padding only"},
      {"Zg==Zg==", kBase64Std, "padding inside"},
      {"Z=g=", kBase64Std, "padding between"},
      {"Zh==", kBase64Std, "unused bits set"},
      {"Zm9=", kBase64Std, "unused bits set, one pad"},
      {"Zm9v\n", kBase64Std, "line break"},
      {" Zm9v", kBase64Std, "blank"},
      {"Zm 9v", kBase64Std, "blank inside"},
      {"=Zm9", kBase64Std, "padding first"},
      {"-_-_", kBase64Std, "URL alphabet"},
      {"Zm-v", kBase64Std, "URL alphabet's 62"},
      {"Zm_v", kBase64Std, "URL alphabet's 63"},
      {"+/+/", kBase64RawURL, "standard alphabet"},
      {"Zg==", kBase64RawURL, "padding where there is none"},
      {"Zg=", kRawStd, "a pad character"},
      {"Z", kBase64RawURL, "one character"},
      {"Zm9vY", kBase64RawURL, "five characters"},
      {"Zh", kBase64RawURL, "unused bits set"},
      {"Zm9v*", kRawStd, "a character outside the alphabet"},
      {std::string("Zm\0v", 4), kBase64Std, "a zero byte"},
      {"Zm9\xc3\xa9", kBase64Std, "non-ASCII"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(Base64Decode(c.text, c.form), std::nullopt) << c.text;
  }
}

}  // namespace
}  // namespace quenlor::base
