#include "pkg/base/url.h"

#include <arpa/inet.h>

#include <cctype>

#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace quenlor::base {

namespace {

bool SchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  if (first) return false;
  return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// The host and port part of an authority, without userinfo.
std::string_view WithoutUserinfo(std::string_view authority) {
  size_t at = authority.rfind('@');
  return at == std::string_view::npos ? authority : authority.substr(at + 1);
}

// Splits "host:port", "[v6]:port", "host" into host and port ("" when none).
void SplitHostPort(std::string_view hp, std::string_view* host, std::string_view* port) {
  *port = {};
  if (!hp.empty() && hp.front() == '[') {
    size_t close = hp.find(']');
    *host = hp.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    if (close != std::string_view::npos && close + 1 < hp.size() && hp[close + 1] == ':') *port = hp.substr(close + 2);
    return;
  }
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) {
    *host = hp;
    return;
  }
  *host = hp.substr(0, colon);
  *port = hp.substr(colon + 1);
}

Status CheckHostPort(std::string_view hp) {
  std::string_view rest = hp;
  if (!hp.empty() && hp.front() == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    rest = hp.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return Fail(Format("invalid port %q after host", rest));
  } else {
    size_t colon = hp.rfind(':');
    rest = colon == std::string_view::npos ? std::string_view() : hp.substr(colon);
  }
  if (rest.empty()) return Ok();
  for (char c : rest.substr(1))
    if (!std::isdigit(static_cast<unsigned char>(c))) return Fail(Format("invalid port %q after host", rest));
  return Ok();
}

}  // namespace

std::string URLParts::Host() const {
  std::string_view host, port;
  SplitHostPort(WithoutUserinfo(authority), &host, &port);
  return std::string(host);
}

std::string URLParts::Port() const {
  std::string_view host, port;
  SplitHostPort(WithoutUserinfo(authority), &host, &port);
  return std::string(port);
}

std::string URLParts::HostPort() const { return std::string(WithoutUserinfo(authority)); }

bool URLParts::HasUserinfo() const { return authority.find('@') != std::string::npos; }

std::string URLParts::String() const {
  std::string out = scheme + ":";
  if (has_authority) out += "//" + authority;
  out += path;
  if (has_query && !query.empty()) out += "?" + query;
  if (has_fragment && !fragment.empty()) out += "#" + fragment;
  return out;
}

Result<URLParts> ParseURL(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Fail("invalid control character in URL");
  URLParts u;
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.has_fragment = true;
    u.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  // A scheme is letters first, then letters, digits, "+", "-" or "."; the
  // first other character means there is none.
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      u.scheme = ToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
      break;
    }
    if (!SchemeChar(rest[i], i == 0)) break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    u.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (u.scheme.empty()) {
    size_t slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos)
      return Fail("first path segment in URL cannot contain colon");
  }
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    size_t end = rest.find('/');
    u.has_authority = true;
    u.authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (auto st = CheckHostPort(WithoutUserinfo(u.authority)); !st) return Fail(st.error());
  }
  u.path = rest;
  return u;
}

bool LoopbackHost(std::string_view host) {
  if (ToLower(host) == "localhost") return true;
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace quenlor::base
