// Small text helpers used across packages.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlor::base {

std::string_view TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);
/// s lower-cased rune by rune through the Unicode tables (İ becomes i and a
/// combining dot above); invalid UTF-8 bytes stay as they are.
std::string ToLowerUnicode(std::string_view s);
/// Whether a and b are equal under simple Unicode case folding, as Go's
/// strings.EqualFold ("Go" and "GO", "K" and the Kelvin sign); invalid
/// UTF-8 bytes compare as U+FFFD.
bool EqualFold(std::string_view a, std::string_view b);
std::vector<std::string> Split(std::string_view s, char sep);
/// The items with sep between each two (the inverse of Split).
std::string Join(const std::vector<std::string>& items, char sep);
/// s with every occurrence of from (not empty), left to right and not
/// overlapping, replaced by to.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
/// A whole decimal number of the type's range, nothing else (no sign for unsigned).
std::optional<long long> ParseInt(std::string_view s);
std::optional<unsigned long long> ParseUint(std::string_view s, int base = 10);
/// POSIX shell quoting: 'text' with every ' written as '\''.
std::string ShellQuote(std::string_view s);
/// The words of s, split at ASCII white space (empty words dropped).
std::vector<std::string_view> Fields(std::string_view s);
/// Percent-encodes every byte but the unreserved ones of RFC 3986 (letters,
/// digits, "-", ".", "_", "~") and those in keep, as upper-case hexadecimal.
/// With keep empty the text is safe as one path segment, query value or
/// user name of a URL; keep = "/" leaves a path's separators.
std::string PercentEncode(std::string_view s, std::string_view keep = {});
/// One key or value of a query or form in the standard form: PercentEncode,
/// but a blank as "+".
std::string QueryEscape(std::string_view s);
/// s with its %XX escapes decoded (hex digits of either case); nullopt when
/// a "%" is not followed by two hex digits.
std::optional<std::string> PercentDecode(std::string_view s);
/// A name or value of a URL-encoded form (application/x-www-form-urlencoded):
/// "+" is a blank and %XX escapes are decoded; a "%" without two hex digits
/// after it stands for itself.
std::string FormDecode(std::string_view s);
/// The last element of a slash-separated path ("" -> ".", "/" -> "/"), as Go's path.Base.
std::string PathBase(std::string_view p);
/// A list of texts as log records show one: "[a b c]".
std::string ListText(const std::vector<std::string>& items);
/// The environment variable, or "" when unset.
std::string Getenv(const char* name);

}  // namespace quenlor::base
