// What the files of the package share beyond git.h: the readers of git's
// output. Declared here so that each can be tested on its own.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quenlor/v1/git.pb.h"

namespace quenlor::git {

/// The separator that starts every commit of the history format.
inline constexpr std::string_view kCommitSep = "---QUENLOR_COMMIT_SEP---";
/// The history format after "--format=".
inline constexpr std::string_view kLogFormat = "---QUENLOR_COMMIT_SEP---%n%H%n%h%n%an%n%ae%n%at%n%s";

/// s split at sep into at most n fields, the last one holding the rest.
std::vector<std::string_view> SplitN(std::string_view s, char sep, size_t n);
/// The decimal digits at the start of s; 0 when there are none.
int64_t parseLeadingInt(std::string_view s);
/// A numstat count: "-" (a binary file) and anything not a number count 0.
int32_t CountOf(std::string_view s);
/// Text for a protocol string field: invalid UTF-8 replaced by U+FFFD.
std::string Utf8(std::string_view s);

/// One line of `git diff --numstat -z`.
struct NumstatEntry {
  std::string path;  ///< the new path of a rename
  int32_t additions = 0, deletions = 0;
};
/// Reads the records of a numstat run with -z: "add\tdel\tpath\0", or for a
/// rename "add\tdel\t\0old\0new\0". Records that do not fit are skipped.
std::vector<NumstatEntry> parseNumstatZ(std::string_view out);

/// Reads the history format (kLogFormat) followed by numstat -z records.
std::vector<v1::GitCommit> parseCommitLog(std::string_view text);

/// "[ahead 2, behind 1]" -> (2, 1).
std::pair<int32_t, int32_t> parseTrack(std::string_view s);

/// Newline bytes of a text file, read in 32 KiB chunks up to about 2 MiB;
/// 0 for a file that cannot be opened or holds a zero byte.
int64_t countFileLines(const std::string& path);

/// `git grep -c -z` output as path -> line count ("HEAD:" cut from names).
std::map<std::string, int64_t> parseGrepCounts(std::string_view out);

/// The file type of a path: its extension lower-cased (".tsx"), or the
/// name itself (Makefile, .gitignore).
std::string fileType(std::string_view path);

/// Reads `git status --porcelain=v2 --branch -uall -z` into the result
/// (files without line counts; their paths as git wrote them, which may not
/// be UTF-8).
void parseStatusZ(std::string_view out, v1::GitStatusResult& result);

/// The diff cut: at most 524,288 bytes (never inside a character), marked.
inline constexpr size_t kDiffCut = 524288;
inline constexpr std::string_view kDiffCutMark = "\n... (truncated)";
std::string CutDiff(std::string_view diff);

}  // namespace quenlor::git
