// The computer's global MCP server list, the trust records of project
// servers, and the canonical form and fingerprint of a server definition.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <unistd.h>

#include "agent/internal/integrations/manager.h"
#include "agent/internal/integrations/servers.h"
#include "agent/internal/integrations/vault.h"
#include "pkg/base/digest.h"
#include "pkg/base/file.h"
#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::integrations {
namespace {

void writeString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    auto [r, n] = base::DecodeRune(s.substr(i));
    if (r == base::kRuneError && n == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028) {
      out += "\\u2028";
    } else if (r == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

/// The shortest text that reads back as v: plain notation from 1e-6 up to
/// (not including) 1e21 and for zero, exponent notation otherwise.
void writeNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {  // JSON has no such numbers; nothing decoded gives one
    out += "null";
    return;
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  // The shortest round-trip digits come from the exponent form ("1.2345e+19",
  // "1e-07"); fixed notation would spell out a large number's exact binary
  // value instead.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  size_t e = text.find('e');
  std::string digits(text.substr(0, e));
  if (digits.size() > 1) digits.erase(1, 1);  // the point after the first digit
  int exp = 0;
  std::string_view exptext = text.substr(e + 1);
  std::from_chars(exptext.data() + (exptext.front() == '+' ? 1 : 0), exptext.data() + exptext.size(), exp);
  double a = std::fabs(v);
  if (a < 1e-6 || a >= 1e21) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(exp < 0 ? -exp : exp);
    return;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (digits.size() <= static_cast<size_t>(exp) + 1) {
    out += digits;
    out.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(exp) + 1);
    out += '.';
    out += digits.substr(static_cast<size_t>(exp) + 1);
  }
}

void writeScalar(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: writeString(out, v.get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    // Decoded JSON numbers are double-precision values, whatever the text.
    case nlohmann::json::value_t::number_integer: writeNumber(out, static_cast<double>(v.get<int64_t>())); break;
    case nlohmann::json::value_t::number_unsigned: writeNumber(out, static_cast<double>(v.get<uint64_t>())); break;
    case nlohmann::json::value_t::number_float: writeNumber(out, v.get<double>()); break;
    default: out += "null"; break;
  }
}

void writeStable(std::string& out, const nlohmann::json& v) {
  if (v.is_object()) {
    // nlohmann::json keeps members in a std::map, whose keys compare as
    // unsigned bytes: ascending byte order.
    out += '{';
    bool first = true;
    for (const auto& [k, m] : v.items()) {
      if (!first) out += ',';
      first = false;
      writeString(out, k);
      out += ':';
      writeStable(out, m);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& m : v) {
      if (!first) out += ',';
      first = false;
      writeStable(out, m);
    }
    out += ']';
  } else {
    writeScalar(out, v);
  }
}

base::Status saveTrust(const std::string& path, const TrustStore& store) {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [project, names] : store) {
    nlohmann::json p = nlohmann::json::object();
    for (const auto& [name, fp] : names) p[name] = fp;
    doc[project] = std::move(p);
  }
  return base::WriteFileAtomic(path, base::EncodeJSON(doc, {.indent = 2}), 0600);
}

}  // namespace

std::string StableJSON(const nlohmann::json& v) {
  std::string out;
  writeStable(out, v);
  return out;
}

std::string SpecFingerprint(const nlohmann::json& definition) {
  return base::HexEncode(base::Sha256(StableJSON(definition)));
}

TrustStore LoadTrust(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return {};
  auto doc = base::ParseJSON(*text);
  if (!doc || !doc->is_object()) return {};
  TrustStore store;
  for (const auto& [project, names] : doc->items()) {
    if (names.is_null()) {
      store[project];
      continue;
    }
    if (!names.is_object()) return {};
    auto& approvals = store[project];
    for (const auto& [name, fp] : names.items()) {
      if (!fp.is_string()) return {};
      approvals[name] = fp.get<std::string>();
    }
  }
  return store;
}

std::string Manager::GlobalMcpPath() const { return base::JoinPath(base::DirName(path_), kGlobalMcpFile); }
std::string Manager::TrustPath() const { return base::JoinPath(base::DirName(path_), kTrustFile); }

base::Result<std::string> Manager::GetGlobalMcp() {
  std::unique_lock lk(mu_);
  auto text = base::ReadFile(GlobalMcpPath());
  if (!text) {
    if (text.error().Is(base::kNotFound)) return std::string();
    return base::Fail(text.error());
  }
  return text;
}

base::Status Manager::SetGlobalMcp(std::string_view text) {
  std::unique_lock lk(mu_);
  const std::string path = GlobalMcpPath();
  std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(base::PathError("remove", path, errno));
    return base::Ok();
  }
  auto doc = base::ParseJSON(trimmed);
  const nlohmann::json* servers = doc ? base::GetMember(*doc, "servers") : nullptr;
  if (!doc || !doc->is_object() || (servers && !servers->is_null() && !servers->is_object())) {
    return base::Fail(InvalidArg("mcp.json must be valid JSON with a servers object"));
  }
  return base::WriteFileAtomic(path, trimmed, 0600);
}

base::Status Manager::SetMcpTrust(const std::string& project, const std::string& name,
                                  const std::string& fingerprint) {
  if (project.empty() || name.empty() || fingerprint.empty()) {
    return base::Fail(InvalidArg("project, name, and fingerprint are required"));
  }
  std::unique_lock lk(mu_);
  const std::string path = TrustPath();
  TrustStore store = LoadTrust(path);
  store[project][name] = fingerprint;
  return saveTrust(path, store);
}

base::Status Manager::RemoveMcpTrust(const std::string& project, const std::string& name) {
  if (project.empty()) return base::Fail(InvalidArg("project is required"));
  std::unique_lock lk(mu_);
  const std::string path = TrustPath();
  TrustStore store = LoadTrust(path);
  if (name.empty()) {
    store.erase(project);
  } else if (auto it = store.find(project); it != store.end()) {
    it->second.erase(name);
    if (it->second.empty()) store.erase(it);
  }
  return saveTrust(path, store);
}

std::map<std::string, std::string> Manager::GetMcpTrust(const std::string& project) {
  std::unique_lock lk(mu_);
  TrustStore store = LoadTrust(TrustPath());
  auto it = store.find(project);
  if (it == store.end()) return {};
  return it->second;
}

}  // namespace quenlor::integrations
