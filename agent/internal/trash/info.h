// The .trashinfo file: its text, the percent-encoding of its Path= value and
// the local-time form of its DeletionDate= value.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quenlor::trash {

/// What an info file says; Orig is empty when it names no usable former path.
struct Info {
  std::string Orig;
  std::chrono::system_clock::time_point Deleted{};
};

/// The path with every byte but letters, digits, "-", ".", "_", "~" and "/"
/// written as %XX.
std::string EncodePath(std::string_view path);
/// Undoes EncodePath for any %XX (either case); nothing for a broken escape
/// or an encoded NUL.
std::optional<std::string> DecodePath(std::string_view value);
/// True when a slash-separated element of path is "..".
bool HasDotDot(std::string_view path);

/// The local time t as YYYY-MM-DDThh:mm:ss.
std::string FormatDate(std::chrono::system_clock::time_point t);
/// Reads FormatDate's form as a local time; nothing for anything else.
std::optional<std::chrono::system_clock::time_point> ParseDate(std::string_view s);

/// The whole info file for an item deleted from orig at t.
std::string FormatInfo(std::string_view orig, std::chrono::system_clock::time_point t);
/// Reads an info file's text. Lines "Path=" and "DeletionDate=" count, the
/// later one winning; values that do not decode or parse are ignored, lines
/// over 64 KiB are skipped, and a former path that is not absolute is dropped.
Info ParseInfo(std::string_view text);

}  // namespace quenlor::trash
