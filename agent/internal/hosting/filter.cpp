#include "agent/internal/hosting/filter.h"

#include <limits.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "pkg/base/process.h"
#include "pkg/base/utf8.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::hosting {

const std::vector<std::string> kSkipDirs = {"node_modules", ".git", ".hg", ".svn", ".cache", ".DS_Store"};
const std::vector<std::string> kStaticArtifacts = {"_worker.js", "_routes.json"};
const std::vector<std::string> kRootOnlySkips = {"package.json",   "package-lock.json",   "npm-shrinkwrap.json",
                                                 "pnpm-lock.yaml", "pnpm-workspace.yaml", "yarn.lock",
                                                 "bun.lock",       "bun.lockb",           "tsconfig.json",
                                                 "wrangler.toml",  "wrangler.json",       "wrangler.jsonc",
                                                 "Dockerfile",     "CLAUDE.md",           "AGENTS.md",
                                                 "QUENLOR.md",     "QUENLOR-APP-GUIDE.md"};
const std::vector<std::string> kSensitiveExts = {
    ".pem", ".key",    ".p8",      ".p12", ".pfx",    ".jks",    ".keystore",   ".mobileprovision", ".kdbx",
    ".ppk", ".sqlite", ".sqlite3", ".db",  ".db-wal", ".db-shm", ".sqlite-wal", ".sqlite-shm"};

namespace {

constexpr size_t kMaxIgnoreLine = 64 * 1024;
constexpr auto kGitTimeout = std::chrono::seconds(60);

bool In(const std::vector<std::string>& table, std::string_view s) {
  return std::find(table.begin(), table.end(), s) != table.end();
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view LastElement(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

const RE2& SensitiveNameRe() {
  static const RE2 re(
      "(?i)^(id_(rsa|dsa|ecdsa|ed25519)(_sk)?|credentials\\.json|client_secrets?\\.json|service[-_]?account.*\\.json|"
      ".*-firebase-adminsdk-.*\\.json|htpasswd|secrets?\\.(json|ya?ml|toml))$");
  return re;
}

// RE2 reads text as UTF-8 and matches nothing at an invalid byte, where a
// name of any bytes should still meet "*" and "?"; such a name is matched
// with its invalid bytes read as U+FFFD.
std::string_view MatchableName(std::string_view text, std::string& repaired) {
  if (base::ValidUTF8(text)) return text;
  repaired = base::RepairUTF8(text);
  return repaired;
}

}  // namespace

bool PublishFilter::Skip(std::string_view rel, bool isDir) const {
  if (rel.empty() || rel == ".") return false;
  std::string_view last;
  size_t elements = 0;
  for (size_t start = 0; start <= rel.size();) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view el = rel.substr(start, end - start);
    start = end + 1;
    if (el.empty()) continue;
    if (el.front() == '.' && !(elements == 0 && el == ".well-known")) return true;
    if (In(kSkipDirs, el) || el == "quenlor.json") return true;
    last = el;
    ++elements;
  }
  if (elements == 0) return false;
  if (elements == 1 && In(kStaticArtifacts, last)) return true;
  if (!isDir && (SensitiveFile(last) || SourceMap(last))) return true;
  if (root) {
    if (!isDir && elements == 1 && In(kRootOnlySkips, last)) return true;
    if (!ignore.empty() && Gitignored(ignore, rel, isDir)) return true;
  }
  return false;
}

bool PublishFilter::SkipPath(std::string_view rel) const {
  for (size_t slash = rel.find('/'); slash != std::string_view::npos; slash = rel.find('/', slash + 1)) {
    if (slash > 0 && Skip(rel.substr(0, slash), true)) return true;
  }
  return Skip(rel, false);
}

std::vector<DeployFile> PublishFilter::FilterFiles(std::vector<DeployFile> files) const {
  std::erase_if(files, [this](const DeployFile& f) { return SkipPath(f.name); });
  return files;
}

PublishFilter NewPublishFilter(bool root, std::string_view gitignoreText) {
  PublishFilter f;
  f.root = root;
  if (root) f.ignore = ParseGitignore(gitignoreText);
  return f;
}

bool LinkAllowed(const std::string& folder, const std::string& linkPath, std::string* target) {
  char buf[PATH_MAX];
  if (::realpath(folder.c_str(), buf) == nullptr) return false;
  std::string realFolder = buf;
  if (::realpath(linkPath.c_str(), buf) == nullptr) return false;
  std::string realTarget = buf;
  auto rel = safepath::RelInside(realFolder, realTarget);
  if (!rel || *rel == ".") return false;
  struct stat st;
  if (::stat(realTarget.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (target) *target = std::move(realTarget);
  return true;
}

std::vector<IgnoreRule> ParseGitignore(std::string_view text) {
  std::vector<IgnoreRule> rules;
  RE2::Options opts;
  opts.set_log_errors(false);
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.size() > kMaxIgnoreLine) break;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    IgnoreRule rule;
    if (line.front() == '!') {
      rule.neg = true;
      line.remove_prefix(1);
    }
    if (!line.empty() && line.front() == '\\') line.remove_prefix(1);
    if (!line.empty() && line.back() == '/') {
      rule.dirOnly = true;
      while (!line.empty() && line.back() == '/') line.remove_suffix(1);
    }
    if (line.find('/') != std::string_view::npos) {
      rule.anchored = true;
      if (line.front() == '/') line.remove_prefix(1);
    }
    if (line.empty()) continue;
    auto re = std::make_shared<RE2>("^" + GlobToRegexp(line) + "$", opts);
    if (!re->ok()) continue;
    rule.re = std::move(re);
    rules.push_back(std::move(rule));
  }
  return rules;
}

std::string GlobToRegexp(std::string_view p) {
  std::string out;
  out.reserve(p.size() * 2);
  for (size_t i = 0; i < p.size();) {
    std::string_view rest = p.substr(i);
    if (rest.starts_with("**/")) {
      out += "(?:.*/)?";
      i += 3;
    } else if (rest.starts_with("/**")) {
      out += "(?:/.*)?";
      i += 3;
    } else if (rest.starts_with("**")) {
      out += ".*";
      i += 2;
    } else if (p[i] == '*') {
      out += "[^/]*";
      ++i;
    } else if (p[i] == '?') {
      out += "[^/]";
      ++i;
    } else if (p[i] == '[') {
      // The class ends at the first "]" past its first member (a "]" right
      // after "[" or "[!" is a member), stepping over "[:name:]" classes.
      size_t j = i + 1;
      if (j < p.size() && p[j] == '!') ++j;
      size_t first = j;
      size_t close = std::string_view::npos;
      for (size_t k = first; k < p.size(); ++k) {
        if (p[k] == ']' && k > first) {
          close = k;
          break;
        }
        if (p[k] == '[' && k + 1 < p.size() && p[k + 1] == ':') {
          size_t named = p.find(":]", k + 2);
          if (named != std::string_view::npos) k = named + 1;
        }
      }
      if (close == std::string_view::npos) {
        out += "\\[";
        ++i;
        continue;
      }
      out += '[';
      if (first > i + 1) out += '^';
      for (size_t k = first; k < close; ++k) {
        if (k == first && p[k] == ']') {
          out += "\\]";
        } else {
          out += p[k];
        }
      }
      out += ']';
      i = close + 1;
    } else {
      out += RE2::QuoteMeta(p.substr(i, 1));
      ++i;
    }
  }
  return out;
}

bool Gitignored(const std::vector<IgnoreRule>& rules, std::string_view rel, bool isDir) {
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  std::string repaired;
  rel = MatchableName(rel, repaired);
  std::string_view name = LastElement(rel);
  bool ignored = false;
  for (const auto& r : rules) {
    if (!r.re || (r.dirOnly && !isDir)) continue;
    if (RE2::FullMatch(r.anchored ? rel : name, *r.re)) ignored = !r.neg;
  }
  return ignored;
}

std::optional<std::set<std::string>> GitIgnoredNames(const std::string& projectDir,
                                                     const std::vector<std::string>& names) {
  if (names.empty()) return std::nullopt;
  // git reads a name that begins with ":" as a pathspec with magic and gives
  // up on the whole run at one it does not support; "./" in front keeps it a
  // plain path, and git prints the name back as it was given.
  std::string input;
  for (const auto& n : names) {
    if (n.starts_with(':')) input += "./";
    input += n;
    input.push_back('\0');
  }
  base::Command cmd;
  cmd.program = "git";
  cmd.args = {"-C", projectDir, "check-ignore", "-z", "--stdin"};
  base::CaptureOptions opts;
  opts.timeout = kGitTimeout;
  opts.input = input;
  opts.max_output = input.size() + 1024;
  auto res = base::RunCapture(std::move(cmd), opts);
  if (!res || (!res->status.ok() && res->out.empty())) return std::nullopt;
  std::set<std::string> ignored;
  std::string_view out = res->out;
  for (size_t start = 0; start < out.size();) {
    size_t end = out.find('\0', start);
    if (end == std::string_view::npos) end = out.size();
    std::string_view n = out.substr(start, end - start);
    start = end + 1;
    if (n.starts_with("./:")) n.remove_prefix(2);
    if (!n.empty()) ignored.emplace(n);
  }
  if (ignored.empty()) return std::nullopt;
  return ignored;
}

bool SensitiveFile(std::string_view name) {
  name = LastElement(name);
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && In(kSensitiveExts, Lower(name.substr(dot)))) return true;
  std::string repaired;
  return RE2::FullMatch(MatchableName(name, repaired), SensitiveNameRe());
}

bool SourceMap(std::string_view name) { return Lower(LastElement(name)).ends_with(".map"); }

}  // namespace quenlor::hosting
