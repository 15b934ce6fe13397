// The websocket address made from the API address, and the addresses New
// refuses because the device token would travel in the clear.
#include <gtest/gtest.h>

#include "agent/internal/signal/signal.h"
#include "quenlor/v1/signaling.pb.h"

namespace quenlor::signal {
namespace {

TEST(WSURL, FromTheAPIAddress) {
  struct Case {
    const char* api;
    const char* want;  // the address, or the error's text
    bool ok;
  } cases[] = {
      {"https://api.example.com/base/", "wss://api.example.com/base/v1/ws", true},
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/v1/ws", true},
      {"HTTPS://api.example.com//", "wss://api.example.com/v1/ws", true},
      {"ws://localhost:9/x", "ws://localhost:9/x/v1/ws", true},
      {"wss://api.example.com/a?region=eu", "wss://api.example.com/a/v1/ws?region=eu", true},
      {"https://[::1]:8443/", "wss://[::1]:8443/v1/ws", true},
      {"ftp://api.example.com", "unsupported api url scheme \"ftp\"", false},
      {"api.example.com", "unsupported api url scheme \"\"", false},
      {"", "unsupported api url scheme \"\"", false},
      {"127.0.0.1:8080", "parse api url: first path segment in URL cannot contain colon", false},
      {"https://api.example.com:x1/", "parse api url: invalid port \":x1\" after host", false},
      {"https://[::1/", "parse api url: missing ']' in host", false},
      {"https://api.example.com/\n", "parse api url: invalid control character in URL", false},
      {"://x", "parse api url: missing protocol scheme", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api);
    auto got = WSURL(c.api);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

TEST(New, PlainAddressesOnlyForLoopback) {
  struct Case {
    const char* api;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:8080", true},     {"http://127.200.3.4", true},         {"ws://localhost:1", true},
      {"http://LocalHost", true},          {"http://[::1]:8080/", true},         {"https://api.example.com", true},
      {"wss://10.1.2.3", true},            {"http://api.example.com", false},    {"ws://10.1.2.3:80", false},
      {"http://128.0.0.1", false},         {"http://127.0.0.1.example.com", false}, {"http://user@example.com", false},
      {"http://[::2]", false},             {"http://localhost.example.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api);
    auto client = Client::New(c.api, "tok-secret", nullptr, base::Logger());
    EXPECT_EQ(client.has_value(), c.ok);
    if (!client) {
      EXPECT_EQ(client.error().message(), "api url \"" + std::string(c.api) +
                                              "\" is not encrypted: the device token would travel in the clear; use "
                                              "https (plain http only for a loopback address)");
    }
  }
  auto bad = Client::New("gopher://x", "tok-secret", nullptr, base::Logger());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unsupported api url scheme \"gopher\"");
}

TEST(MsgID, SixteenLowerHexDigitsAndFresh) {
  std::string a = NewMsgID().value(), b = NewMsgID().value();
  for (const std::string& id : {a, b}) {
    ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace quenlor::signal
