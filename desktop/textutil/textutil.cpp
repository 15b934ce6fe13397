#include "desktop/textutil/textutil.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cstdint>

#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::desktop::textutil {
namespace {

/// The lines of text by the line rule, as views into it.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf == std::string_view::npos) {
      text = {};
    } else {
      text.remove_prefix(lf + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    lines.push_back(line);
  }
  return lines;
}

void AppendUnit(std::string& out, uint16_t unit) {
  out.push_back(static_cast<char>(unit & 0xFF));
  out.push_back(static_cast<char>(unit >> 8));
}

}  // namespace

std::vector<std::string> CollectOutputLines(std::string_view text, size_t n) {
  const auto lines = Lines(text);
  std::vector<std::string> out;
  for (auto it = lines.rbegin(); it != lines.rend() && out.size() < n; ++it) out.emplace_back(*it);
  return out;
}

std::vector<std::string> CollectSdkmanagerLines(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : Lines(text)) {
    line = base::TrimSpaceRunes(line);
    if (line.empty() || line.front() == '[' || line.find("Accept? (y/N)") != std::string_view::npos) continue;
    out.emplace_back(line);
  }
  return out;
}

std::vector<std::string> CollectNonblankLines(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : Lines(text)) {
    if (!base::TrimSpaceRunes(line).empty()) out.emplace_back(line);
  }
  return out;
}

std::vector<std::string> CollectReversed(const std::vector<std::string>& texts) {
  return std::vector<std::string>(texts.rbegin(), texts.rend());
}

void CopyNamesExceptTerminalPeer(const std::vector<std::string>& texts, std::vector<std::string>& target) {
  for (const auto& t : texts) {
    if (t != "terminal" && t != "peer") target.push_back(t);
  }
}

std::vector<std::string> CollectSplitPieces(std::string_view text) {
  std::vector<std::string> out;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = base::DecodeRune(text.substr(i));
    if (base::IsSpaceRune(r)) {
      if (start != std::string_view::npos) out.emplace_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) out.emplace_back(text.substr(start));
  return out;
}

std::string ZeroDigits(std::string_view text, size_t n) {
  std::string out(base::CutRunes(text, n));
  std::replace_if(out.begin(), out.end(), [](char c) { return c >= '0' && c <= '9'; }, '0');
  return out;
}

std::vector<nlohmann::json> BreadcrumbValues(const std::vector<std::string>& texts, int64_t ts, const Scrub& scrub) {
  std::vector<nlohmann::json> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back({{"msg", scrub(t, 300)}, {"ts", ts}});
  return out;
}

std::vector<std::filesystem::path> SplitToPaths(std::string_view text) {
  std::vector<std::filesystem::path> out;
  for (auto& piece : base::Split(text, ';')) {
    if (!piece.empty()) out.emplace_back(std::move(piece));
  }
  return out;
}

std::vector<std::string> PathsToStrings(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(base::RepairUTF8(p.native()));
  return out;
}

std::string PowershellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  out.push_back('\'');
  return out;
}

std::string Utf16leBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  while (!text.empty()) {
    auto [r, n] = base::DecodeRune(text);
    text.remove_prefix(n);
    if (r > 0xFFFF) {
      const char32_t v = r - 0x10000;
      AppendUnit(out, static_cast<uint16_t>(0xD800 + (v >> 10)));
      AppendUnit(out, static_cast<uint16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      AppendUnit(out, static_cast<uint16_t>(r));
    }
  }
  return out;
}

std::vector<std::string> CollectJsonNames(const nlohmann::json& elements) {
  std::vector<std::string> out;
  if (!elements.is_array()) return out;
  for (const auto& e : elements) {
    if (auto name = base::GetString(e, "name")) out.push_back(std::move(*name));
  }
  return out;
}

std::vector<records::InstalledModel> CollectModelEntries(const nlohmann::json& elements,
                                                         const IsContextVariant& is_context_variant) {
  std::vector<records::InstalledModel> out;
  if (!elements.is_array()) return out;
  for (const auto& e : elements) {
    std::string name = base::GetString(e, "name").value_or("");
    if (is_context_variant(name)) continue;
    uint64_t size = 0;
    if (const auto* s = base::GetMember(e, "size")) {
      if (s->is_number_unsigned()) {
        size = s->get<uint64_t>();
      } else if (s->is_number_integer() && s->get<int64_t>() >= 0) {
        size = static_cast<uint64_t>(s->get<int64_t>());
      }
    }
    out.push_back({std::move(name), size});
  }
  return out;
}

void RemoveEntriesNamed(toml::array& entries, std::string_view name) {
  for (size_t i = 0; i < entries.size();) {
    const toml::table* t = entries.get(i)->as_table();
    const auto* n = t ? t->get_as<std::string>("name") : nullptr;
    if (n && n->get() == name) {
      entries.erase(entries.cbegin() + static_cast<ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
}

records::LibraryModel NewLibraryModel(std::string name, std::string description, std::vector<std::string> capabilities,
                                      std::vector<std::string> sizes) {
  return {std::move(name), std::move(description), std::move(capabilities), std::move(sizes), std::nullopt};
}

}  // namespace quenlor::desktop::textutil
