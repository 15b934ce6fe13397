// Module textutil: small shared operations of the desktop application that
// turn texts, lists, paths and parsed JSON into other texts and lists. They
// hold no state, take no locks and run on any thread; the few that need an
// operation of a later module (a model-name test, a scrubber, a device
// reader) take it as an argument. Tools are in tools.h, the two that read
// folders in folders.h. Depends on base and the page records only.
//
// Hexadecimal text: pkg/base/hex.h is the operation (HexEncode writes two
// lower-case digits a byte, HexDecode reads either case and gives nullopt
// for an odd length or any non-digit); only the prefix form is added here.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "desktop/records/records.h"
#include "pkg/base/hex.h"

namespace toml {
inline namespace v3 {
class array;
}
}  // namespace toml

namespace quenlor::desktop::textutil {

// Lines: a text is cut after every line feed; a carriage return right before
// that line feed goes with it (one anywhere else stays); a final line feed
// leaves no empty line after it, and the empty text has no lines.

/// The last n lines of text, the last line first.
std::vector<std::string> CollectOutputLines(std::string_view text, size_t n);
/// The lines trimmed (Unicode white space), without blank ones, those that
/// begin with "[" (progress bars) and those holding "Accept? (y/N)".
std::vector<std::string> CollectSdkmanagerLines(std::string_view text);
/// The lines that are not blank once trimmed, each kept untrimmed.
std::vector<std::string> CollectNonblankLines(std::string_view text);

/// The texts, last first.
std::vector<std::string> CollectReversed(const std::vector<std::string>& texts);
/// Appends each text to target except the exact texts "terminal" and "peer".
void CopyNamesExceptTerminalPeer(const std::vector<std::string>& texts, std::vector<std::string>& target);
/// The pieces between runs of Unicode white space (no empty pieces).
std::vector<std::string> CollectSplitPieces(std::string_view text);

/// HexEncode of the first n bytes (all of them when there are fewer).
inline std::string HexLowerPrefix(std::string_view bytes, size_t n) { return base::HexEncode(bytes.substr(0, n)); }
/// The first n characters of text (an invalid byte counts as one), each
/// ASCII digit replaced by "0".
std::string ZeroDigits(std::string_view text, size_t n);

/// The telemetry scrubber: the text cleaned and cut to at most limit bytes.
using Scrub = std::function<std::string(std::string_view text, size_t limit)>;
/// One {"msg": text scrubbed to 300 bytes, "ts": ts} object per text, in
/// order, every one with the same ts.
std::vector<nlohmann::json> BreadcrumbValues(const std::vector<std::string>& texts, int64_t ts, const Scrub& scrub);

// Windows forms, which the results carry to programs of that system.

/// The non-empty pieces of a Windows PATH value (split at ";"), unchanged.
std::vector<std::filesystem::path> SplitToPaths(std::string_view text);
/// The text of each path, invalid UTF-8 as U+FFFD.
std::vector<std::string> PathsToStrings(const std::vector<std::filesystem::path>& paths);
/// PowerShell's single-quoted literal: ' + text with each ' doubled + '.
std::string PowershellQuote(std::string_view text);
/// The text as UTF-16LE code units without a byte-order mark, characters
/// above U+FFFF as surrogate pairs, an invalid UTF-8 byte as U+FFFD.
std::string Utf16leBytes(std::string_view text);

// Parsed JSON.

/// The string member "name" of each element; other elements are skipped.
std::vector<std::string> CollectJsonNames(const nlohmann::json& elements);
/// Whether a model name is one of the context-size variants.
using IsContextVariant = std::function<bool(std::string_view name)>;
/// One model per element of the model server's list whose name (its string
/// "name", else "") is no context variant; size is "size" when that is a
/// non-negative integer, else 0.
std::vector<records::InstalledModel> CollectModelEntries(const nlohmann::json& elements,
                                                         const IsContextVariant& is_context_variant);
/// The entries that read gives for the elements of the device list, in
/// order; read gives nullopt for an element that is no entry.
template <typename Read>
auto CollectIosDevices(const nlohmann::json& elements, Read&& read) {
  using Entry = typename std::invoke_result_t<Read&, const nlohmann::json&>::value_type;
  std::vector<Entry> out;
  if (!elements.is_array()) return out;
  for (const auto& e : elements) {
    if (auto entry = read(e)) out.push_back(std::move(*entry));
  }
  return out;
}

/// Removes from the array every table whose "name" is a string equal to
/// name (byte for byte); everything else keeps its order.
void RemoveEntriesNamed(toml::array& entries, std::string_view name);

/// The id, slug and chat of each pending hosting request, in order.
template <typename Request>
std::vector<records::PendingChange> CollectPendingViews(const std::vector<Request>& requests) {
  std::vector<records::PendingChange> out;
  out.reserve(requests.size());
  for (const auto& r : requests) out.push_back({r.id, r.slug, r.chat});
  return out;
}
/// A library model of the built-in list: pulls absent.
records::LibraryModel NewLibraryModel(std::string name, std::string description, std::vector<std::string> capabilities,
                                      std::vector<std::string> sizes);

}  // namespace quenlor::desktop::textutil
