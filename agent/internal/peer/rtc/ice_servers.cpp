#include "agent/internal/peer/rtc/ice_servers.h"

#include <cctype>
#include <string_view>

#include "pkg/base/strings.h"

namespace quenlor::rtc {

namespace {

constexpr std::string_view kStunPort = "3478";
constexpr std::string_view kTurnsPort = "5349";

struct Parsed {
  std::string scheme;  // "stun", "stuns", "turn", "turns"
  std::string host;    // as written, IPv6 literals in brackets
  std::string port;
  std::string query;  // without '?'
};

// "scheme:host[:port][?query]"; a "//" after the scheme is tolerated.
bool Parse(std::string_view url, Parsed& p, std::string& why) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) {
    why = "no scheme";
    return false;
  }
  for (char c : url.substr(0, colon)) p.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = url.substr(colon + 1);
  if (rest.starts_with("//")) rest.remove_prefix(2);
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    p.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.find('@') != std::string_view::npos) {
    why = "credentials belong in username and credential, not in the URL";
    return false;
  }
  std::string_view host = rest, port;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) {
      why = "unclosed IPv6 address";
      return false;
    }
    host = rest.substr(0, close + 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') {
        why = "bad address";
        return false;
      }
      port = after.substr(1);
    }
  } else if (auto c = rest.rfind(':'); c != std::string_view::npos) {
    host = rest.substr(0, c);
    port = rest.substr(c + 1);
  }
  if (host.empty() || host == "[]") {
    why = "no host";
    return false;
  }
  if (port.empty() && rest.ends_with(':')) {
    why = "empty port";
    return false;
  }
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      why = "bad port";
      return false;
    }
  }
  p.host = std::string(host);
  p.port = std::string(port);
  return true;
}

}  // namespace

IceServerUrls WebrtcbinIceUrls(const std::vector<IceServer>& servers) {
  IceServerUrls out;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      Parsed p;
      std::string why;
      if (!Parse(url, p, why)) {
        out.skipped.push_back(url + ": " + why);
        continue;
      }
      if (p.scheme == "stun") {
        if (!out.stun.empty()) {
          out.skipped.push_back(url + ": only one STUN server is used");
          continue;
        }
        out.stun = "stun://" + p.host + ":" + (p.port.empty() ? std::string(kStunPort) : p.port);
      } else if (p.scheme == "turn" || p.scheme == "turns") {
        if (server.username.empty() || server.credential.empty()) {
          out.skipped.push_back(url + ": a TURN server needs a username and a credential");
          continue;
        }
        std::string port = p.port.empty() ? std::string(p.scheme == "turns" ? kTurnsPort : kStunPort) : p.port;
        // webrtcbin splits the user information at its first ':' and takes
        // the parts percent-decoded, so everything but the unreserved
        // characters is escaped (time-limited TURN user names hold a ':').
        std::string u = p.scheme + "://" + base::PercentEncode(server.username) + ":" + base::PercentEncode(server.credential) + "@" + p.host +
                        ":" + port;
        if (!p.query.empty()) u += "?" + p.query;
        out.turn.push_back(std::move(u));
      } else {
        out.skipped.push_back(url + ": unsupported scheme \"" + p.scheme + "\"");
      }
    }
  }
  return out;
}

}  // namespace quenlor::rtc
