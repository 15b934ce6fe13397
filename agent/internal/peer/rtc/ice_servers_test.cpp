#include "agent/internal/peer/rtc/ice_servers.h"

#include <gtest/gtest.h>

namespace quenlor::rtc {
namespace {

TEST(IceServers, UrlsInTheFormsWebrtcbinTakes) {
  struct Case {
    const char* name;
    std::vector<IceServer> servers;
    std::string stun;
    std::vector<std::string> turn;
    size_t skipped;
  };
  const Case cases[] = {
      {"none", {}, "", {}, 0},
      {"stun with port", {{{"stun:stun.example.org:19302"}, "", ""}}, "stun://stun.example.org:19302", {}, 0},
      {"stun default port", {{{"stun:stun.example.org"}, "", ""}}, "stun://stun.example.org:3478", {}, 0},
      {"stun IPv6", {{{"stun:[2001:db8::1]:3478"}, "", ""}}, "stun://[2001:db8::1]:3478", {}, 0},
      {"one stun only", {{{"stun:a.example:1", "stun:b.example:2"}, "", ""}}, "stun://a.example:1", {}, 1},
      {"turn with transport",
       {{{"turn:turn.example.org:3478?transport=udp"}, "user", "pass"}},
       "",
       {"turn://user:pass@turn.example.org:3478?transport=udp"},
       0},
      {"turns default port", {{{"turns:turn.example.org"}, "u", "p"}}, "", {"turns://u:p@turn.example.org:5349"}, 0},
      {"credentials escaped",
       {{{"turn:10.0.0.1:3478"}, "1700000000:alice", "p@ss/w:rd"}},
       "",
       {"turn://1700000000%3Aalice:p%40ss%2Fw%3Ard@10.0.0.1:3478"},
       0},
      {"turn without credentials", {{{"turn:turn.example.org:3478"}, "", ""}}, "", {}, 1},
      {"stun and turn of several servers",
       {{{"stun:s.example:3478"}, "", ""}, {{"turn:t.example:3478", "turn:t.example:443?transport=tcp"}, "u", "p"}},
       "stun://s.example:3478",
       {"turn://u:p@t.example:3478", "turn://u:p@t.example:443?transport=tcp"},
       0},
      {"unusable URLs",
       {{{"http://x.example", "stun:", "stun:host:port", "stun:[::1", "turn:u:p@h:1"}, "u", "s3cret"}},
       "",
       {},
       5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IceServerUrls got = WebrtcbinIceUrls(c.servers);
    EXPECT_EQ(got.stun, c.stun);
    EXPECT_EQ(got.turn, c.turn);
    EXPECT_EQ(got.skipped.size(), c.skipped);
    // The reasons go into the log: never with a credential.
    for (const auto& s : got.skipped) EXPECT_EQ(s.find("s3cret"), std::string::npos) << s;
  }
}

}  // namespace
}  // namespace quenlor::rtc
