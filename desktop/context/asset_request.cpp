#include "desktop/context/asset_request.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <vector>

#include "pkg/base/mediatype.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::desktop::context {

namespace {

// Percent-decoding that keeps a "%" not followed by two hex digits as it is
// and leaves "+" alone (FormDecode turns "+" into a blank, so "+" goes in escaped).
std::string PercentDecodeLenient(std::string_view s) {
  std::string escaped;
  escaped.reserve(s.size());
  for (char c : s) {
    if (c == '+')
      escaped += "%2B";
    else
      escaped += c;
  }
  return base::FormDecode(escaped);
}

// "/" followed by the parts of path split at "/" and "\", without empty and "." parts.
std::string TableKey(std::string_view path) {
  std::string key;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/' && path[i] != '\\') continue;
    std::string_view part = path.substr(start, i - start);
    start = i + 1;
    if (part.empty() || part == ".") continue;
    key += '/';
    key += part;
  }
  return key.empty() ? "/" : key;
}

bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// The HTML signatures of content sniffing: after leading white space, one of
// these tags (any case) followed by a blank or ">".
bool LooksLikeHtml(std::string_view b) {
  size_t i = 0;
  while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\n' || b[i] == '\r' || b[i] == '\f')) ++i;
  b.remove_prefix(i);
  static constexpr std::array<std::string_view, 17> kTags = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  for (std::string_view tag : kTags) {
    if (!StartsWithIgnoreCase(b, tag) || b.size() == tag.size()) continue;
    char next = b[tag.size()];
    if (next == ' ' || next == '>') return true;
  }
  return false;
}

std::optional<std::string> MediaTypeFromBytes(std::string_view b) {
  if (b.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (b.starts_with("wOFF") || b.starts_with("wOF2")) return "application/font-woff";
  if (LooksLikeHtml(b)) return "text/html";
  return std::nullopt;
}

std::string MediaTypeFromExtension(std::string_view path) {
  size_t dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  // The extensions the page's assets are answered for (as written), their
  // types from the shared table without parameters; the style languages
  // count as CSS.
  static constexpr std::string_view kAnswered[] = {"css", "csv",   "html", "ico", "js",  "mjs", "json",
                                                   "jsonld", "mp4", "rtf", "svg", "txt", "bin"};
  if (ext == "less" || ext == "sass" || ext == "styl") ext = "css";
  if (std::find(std::begin(kAnswered), std::end(kAnswered), ext) == std::end(kAnswered)) return "text/html";
  std::string type = base::MediaTypeByExtension(ext).value_or("text/html");
  return type.substr(0, type.find(';'));
}

}  // namespace

std::string MediaType(std::string_view bytes, std::string_view path) {
  if (!path.ends_with(".svg")) {
    if (auto sniffed = MediaTypeFromBytes(bytes)) return *sniffed;
  }
  return MediaTypeFromExtension(path);
}

base::Result<AssetResponse> AnswerAssetRequest(const AssetTable& table, std::string_view uri_path,
                                               const base::Logger& log) {
  if (size_t end = uri_path.find_first_of("?#"); end != std::string_view::npos) uri_path = uri_path.substr(0, end);
  if (uri_path.ends_with('/')) uri_path.remove_suffix(1);
  std::string path = base::RepairUTF8(PercentDecodeLenient(uri_path));
  if (path.empty())
    path = "index.html";
  else if (path.front() == '/')
    path.erase(0, 1);
  std::string key = TableKey(path);

  const std::array<std::string, 4> tries = {key, key + ".html", key + "/index.html", "/index.html"};
  for (size_t i = 0; i < tries.size(); ++i) {
    if (i > 0) log.Debug("Asset `" + key + "` not found; fallback to " + tries[i]);
    std::optional<std::string> bytes = table.Get(tries[i]);
    if (!bytes) continue;
    AssetResponse r;
    r.key = tries[i];
    r.mime = MediaType(*bytes, r.key);
    r.bytes = r.key.ends_with(".html") ? base::RepairUTF8(*bytes) : std::move(*bytes);
    return r;
  }
  return base::Fail(base::Error("asset not found: " + key).WithKind(kAssetNotFound));
}

}  // namespace quenlor::desktop::context
