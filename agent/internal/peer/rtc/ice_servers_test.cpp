#include "agent/internal/peer/rtc/ice_servers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/format.h"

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

namespace quenlor::rtc {
namespace {

using namespace std::chrono_literals;

/// A UDP socket on 127.0.0.1 standing in for a STUN or TURN server.
class FakeServer {
 public:
  FakeServer() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
  }
  ~FakeServer() { close(fd_); }
  uint16_t port() const { return port_; }

  /// The next STUN message of the type, or "" when none came in time.
  std::string Receive(uint16_t type, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return "";
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[2048];
      from_len_ = sizeof from_;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from_), &from_len_);
      // libnice asks a STUN server in the older form, without the cookie.
      if (n >= 20 && Get16(buf) == type) return std::string(buf, n);
    }
  }
  /// Answers the last sender.
  void Reply(const std::string& msg) {
    EXPECT_EQ(sendto(fd_, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&from_), from_len_),
              ssize_t(msg.size()));
  }

  static uint16_t Get16(const char* p) { return uint16_t(uint8_t(p[0]) << 8 | uint8_t(p[1])); }

  /// The attributes of a STUN message: type, offset of the value, value.
  struct Attr {
    uint16_t type;
    size_t offset;
    std::string value;
  };
  static std::vector<Attr> Attrs(const std::string& msg) {
    std::vector<Attr> out;
    size_t at = 20;
    while (at + 4 <= msg.size()) {
      uint16_t t = Get16(&msg[at]), len = Get16(&msg[at + 2]);
      if (at + 4 + len > msg.size()) break;
      out.push_back({t, at, msg.substr(at + 4, len)});
      at += 4 + ((len + 3) & ~3u);
    }
    return out;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  sockaddr_in from_{};
  socklen_t from_len_ = 0;
};

void Put16(std::string& s, uint16_t v) {
  s += char(v >> 8);
  s += char(v & 0xff);
}

void PutAttr(std::string& s, uint16_t type, const std::string& value) {
  Put16(s, type);
  Put16(s, uint16_t(value.size()));
  s += value;
  s.append((4 - value.size() % 4) % 4, '\0');
}

/// A 401 answer to an Allocate request, with the realm and nonce.
std::string Unauthorized(const std::string& request, const std::string& realm, const std::string& nonce) {
  std::string m;
  Put16(m, 0x0113);  // Allocate error response
  Put16(m, 0);
  m += request.substr(4, 16);  // cookie and transaction id
  PutAttr(m, 0x0009, std::string("\0\0\x04\x01", 4) + "Unauthorized");
  PutAttr(m, 0x0014, realm);
  PutAttr(m, 0x0015, nonce);
  m[2] = char((m.size() - 20) >> 8);
  m[3] = char((m.size() - 20) & 0xff);
  return m;
}

/// Starts gathering: a channel, an offer, the offer as local description.
std::shared_ptr<PeerConnection> Gathering(const std::vector<IceServer>& servers) {
  Config c;
  c.local_addresses = {"127.0.0.1"};
  c.ice_servers = servers;
  auto pc = NewPeerConnection(c);
  EXPECT_TRUE(pc.has_value());
  if (!pc) return nullptr;
  EXPECT_TRUE((*pc)->CreateDataChannel("x").has_value());
  auto offer = (*pc)->CreateOffer();
  EXPECT_TRUE(offer.has_value());
  if (offer) {
    EXPECT_TRUE((*pc)->SetLocalDescription(SdpType::Offer, *offer));
  }
  return *pc;
}

TEST(IceServers, TheStunServerOfTheConfigIsAsked) {
  FakeServer stun;
  auto pc = Gathering({{{base::Format("stun:127.0.0.1:%d", stun.port())}, "", ""}});
  ASSERT_TRUE(pc);
  EXPECT_NE(stun.Receive(0x0001), "") << "no binding request reached the STUN server";
  pc->Close();
}

TEST(IceServers, TheTurnServerOfTheConfigIsAskedWithItsCredentials) {
  FakeServer turn;
  // A time-limited user name and a password with the characters a URL
  // would take apart.
  const std::string user = "1700000000:alice", password = "p@ss:w/rd%", realm = "quenlor", nonce = "n0nce";
  auto pc = Gathering({{{base::Format("turn:127.0.0.1:%d?transport=udp", turn.port())}, user, password}});
  ASSERT_TRUE(pc);
  std::string first = turn.Receive(0x0003);
  ASSERT_NE(first, "") << "no allocate request reached the TURN server";
  turn.Reply(Unauthorized(first, realm, nonce));
  std::string second = turn.Receive(0x0003);
  ASSERT_NE(second, "") << "no allocate request with credentials";
  std::string username, integrity;
  size_t integrity_at = 0;
  for (const auto& a : FakeServer::Attrs(second)) {
    if (a.type == 0x0006) username = a.value;
    if (a.type == 0x0008) {
      integrity = a.value;
      integrity_at = a.offset;
    }
  }
  EXPECT_EQ(username, user);
  // The integrity is keyed with MD5(user:realm:password): it proves the
  // password arrived as given.
  ASSERT_EQ(integrity.size(), 20u);
  std::string key_text = user + ":" + realm + ":" + password;
  unsigned char key[MD5_DIGEST_LENGTH];
  EVP_Digest(key_text.data(), key_text.size(), key, nullptr, EVP_md5(), nullptr);
  std::string covered = second.substr(0, integrity_at);
  uint16_t len = uint16_t(integrity_at - 20 + 24);
  covered[2] = char(len >> 8);
  covered[3] = char(len & 0xff);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha1(), key, sizeof key, reinterpret_cast<const unsigned char*>(covered.data()), covered.size(), mac,
       &mac_len);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(mac), mac_len), integrity) << "the password was not the one given";
  pc->Close();
}

}  // namespace
}  // namespace quenlor::rtc
