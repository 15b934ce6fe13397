#include "agent/internal/framework/framework.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "agent/internal/framework/guide_texts.h"
#include "pkg/base/fd.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::framework {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPlatformName = "QUENLOR.md";
constexpr std::string_view kAppName = "QUENLOR-APP-GUIDE.md";

// A first line with either text marks a guide file that this system wrote.
constexpr std::array<std::string_view, 2> kManagedMarkers = {"managed by Quenlor", "quenlor-framework"};

// The block that older versions kept in AGENTS.md and CLAUDE.md.
constexpr std::string_view kBlockBegin = "<!-- quenlor:begin (managed by Quenlor \u2014 do not edit) -->";
constexpr std::string_view kBlockEnd = "<!-- quenlor:end -->";

constexpr std::string_view kAgentBlockBegin = "<!-- quenlor-agents:begin";
constexpr std::string_view kAgentBlockImport = "@.quenlor/agents/QUENLOR.md";

struct GitignoreBlock {
  std::string_view header;
  std::vector<std::string_view> entries;
};

const GitignoreBlock& docsBlock() {
  static const GitignoreBlock b{"# Quenlor-managed docs (auto-generated; safe to ignore)",
                                {"QUENLOR.md", "QUENLOR-APP-GUIDE.md", "AGENTS.md", "CLAUDE.md"}};
  return b;
}
const GitignoreBlock& storeBlock() {
  static const GitignoreBlock b{
      "# Quenlor project store: ignore transient state, keep the shared files tracked",
      {".quenlor/*", "!.quenlor/docs/", "!.quenlor/tasks.json", "!.quenlor/mcp.json", "!.quenlor/memory/",
       "!.quenlor/skills/"}};
  return b;
}
const GitignoreBlock& outputBlock() {
  static const GitignoreBlock b{"# Quenlor tool output (sim recordings, screenshots)", {"/recordings/"}};
  return b;
}
const GitignoreBlock& buildBlock() {
  static const GitignoreBlock b{"# Quenlor build output and markers (auto-generated)", {"/.quenlor-*"}};
  return b;
}
constexpr std::string_view kOpenCodeHeader = "# Quenlor OpenCode adapter (auto-generated per session; not your work)";
constexpr std::string_view kOpenCodeEntry = "opencode.json";

// Folders the clean-up walk never enters, and the only hidden ones it does.
constexpr std::array<std::string_view, 12> kSkipDirs = {
    "node_modules", "Pods", "vendor", "build", "dist", "DerivedData", ".expo", ".next", "target", ".gradle",
    ".venv", "__pycache__"};
constexpr std::array<std::string_view, 2> kCleanDotDirs = {".quenlor", ".claude"};
constexpr std::array<std::string_view, 5> kCleanNames = {"AGENTS.md", "CLAUDE.md", ".gitignore", "QUENLOR.md",
                                                         "QUENLOR-APP-GUIDE.md"};
constexpr int kMaxDepth = 8;

template <size_t N>
bool oneOf(const std::array<std::string_view, N>& set, std::string_view name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string_view dropSlash(std::string_view s) {
  if (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return s;
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// Whether the file exists as far as a status query can tell: only a plain
// "no such file" counts as absent.
enum class Exists { yes, no, unknown };
Exists statExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return Exists::yes;
  return errno == ENOENT ? Exists::no : Exists::unknown;
}

// The files this package reads are small text files in projects. Anything
// but a regular file (a FIFO would block the reader forever) or a file over
// the limit counts as unreadable.
constexpr size_t kMaxTextBytes = 8u << 20;

struct Text {
  enum State { ok, absent, unreadable } state = absent;
  std::string bytes;
  explicit operator bool() const { return state == ok; }
  const std::string& operator*() const { return bytes; }
  const std::string* operator->() const { return &bytes; }
};

Text readText(const std::string& path) {
  Text t;
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    t.state = errno == ENOENT ? Text::absent : Text::unreadable;
    return t;
  }
  t.state = Text::unreadable;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxTextBytes)
    return t;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return t;
    if (n == 0) break;
    t.bytes.append(buf, static_cast<size_t>(n));
    if (t.bytes.size() > kMaxTextBytes) return t;
  }
  t.state = Text::ok;
  return t;
}

bool removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

// Writes a guide document when the file's bytes differ from the text; the
// path on success, empty when the file could not be written.
std::string writeGuide(const std::string& dir, std::string_view name, std::string_view text) {
  std::string path = base::JoinPath(dir, name);
  if (auto cur = readText(path); cur && *cur == text) return path;
  if (!base::WriteFileAtomic(path, text, 0644)) return {};
  return path;
}

// managedFile: the first line (or the whole text without a line feed)
// carries one of the markers.
bool managedFile(std::string_view text) {
  std::string_view first = text.substr(0, text.find('\n'));
  for (auto m : kManagedMarkers)
    if (first.find(m) != std::string_view::npos) return true;
  return false;
}

// removeManagedBlock: the text without the first legacy block.
std::string removeManagedBlock(std::string_view text) {
  size_t b = text.find(kBlockBegin);
  size_t e = text.find(kBlockEnd);
  if (b == std::string_view::npos || e == std::string_view::npos || e < b) return std::string(text);
  size_t end = e + kBlockEnd.size();
  if (end < text.size() && text[end] == '\n') ++end;
  size_t start = b;
  if (b >= 2 && text[b - 1] == '\n' && text[b - 2] == '\n') --start;
  std::string out(text.substr(0, start));
  out += text.substr(end);
  return out;
}

// removeGitignoreBlocks: drops each counted block's header with the entry
// lines that directly follow it, and one blank line before the header.
std::string removeGitignoreBlocks(std::string_view text, const std::vector<const GitignoreBlock*>& blocks) {
  std::vector<std::string> lines = splitLines(text), out;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view t = trim(lines[i]);
    const GitignoreBlock* hit = nullptr;
    for (auto* b : blocks)
      if (t == b->header) hit = b;
    if (!hit) {
      out.push_back(std::move(lines[i]));
      continue;
    }
    while (i + 1 < lines.size()) {
      std::string_view next = trim(lines[i + 1]);
      if (std::find(hit->entries.begin(), hit->entries.end(), next) == hit->entries.end()) break;
      ++i;
    }
    if (!out.empty() && trim(out.back()).empty()) out.pop_back();
  }
  return base::Join(out, '\n');
}

std::vector<const GitignoreBlock*> allBlocks() { return {&docsBlock(), &storeBlock(), &outputBlock(), &buildBlock()}; }

// stripLegacyBlock: removes the first header line directly followed by the
// entry line, with one blank line before them.
bool stripLegacyBlock(std::string& text, std::string_view header, std::string_view entry) {
  std::vector<std::string> lines = splitLines(text);
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (trim(lines[i]) != header || trim(lines[i + 1]) != entry) continue;
    size_t from = i;
    if (i > 0 && trim(lines[i - 1]).empty()) from = i - 1;
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.begin() + static_cast<std::ptrdiff_t>(i + 2));
    text = base::Join(lines, '\n');
    return true;
  }
  return false;
}

// A line counts for an entry when both, trimmed and without one leading
// "/", are equal.
bool present(const std::vector<std::string>& lines, std::string_view entry) {
  std::string_view want = dropSlash(trim(entry));
  for (const auto& l : lines)
    if (dropSlash(trim(l)) == want) return true;
  return false;
}

// Adds a block's missing entries to the result, under its header unless
// the header is already there (then at the end).
void addBlock(std::string& result, const std::vector<std::string>& baseLines, std::string_view header,
              const std::vector<std::string_view>& entries, bool& changed) {
  std::vector<std::string_view> missing;
  for (auto e : entries)
    if (!present(baseLines, e)) missing.push_back(e);
  if (missing.empty()) return;
  changed = true;
  bool hasHeader = result.find(header) != std::string::npos;
  if (!result.empty() && result.back() != '\n') result += '\n';
  if (!hasHeader) {
    if (!result.empty()) result += '\n';
    result += header;
    result += '\n';
  }
  for (auto e : missing) {
    result += e;
    result += '\n';
  }
}

// Whether one of the project's own lines (comments, negations and the
// store block's ".quenlor/*" aside) ignores the path, as git would read the
// line: a pattern with a "/" before its end is matched against the whole
// path, one without against the last part; a trailing "/" matches folders
// only.
bool projectIgnores(const std::vector<std::string>& lines, std::string_view path, bool folder) {
  const std::string name(base::PathBase(path));
  for (const auto& l : lines) {
    std::string_view t = trim(l);
    if (t.empty() || t.front() == '#' || t.front() == '!' || dropSlash(t) == storeBlock().entries.front()) continue;
    bool folderOnly = t.back() == '/';
    if (folderOnly) t.remove_suffix(1);
    if (t.empty() || (folderOnly && !folder)) continue;
    bool anchored = t.find('/') != std::string_view::npos;
    std::string pattern(dropSlash(t));
    if (anchored ? ::fnmatch(pattern.c_str(), std::string(path).c_str(), FNM_PATHNAME) == 0
                 : ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0)
      return true;
  }
  return false;
}

// A value of a server's "env" or "headers" that is more than references
// (${secret:NAME}, ${NAME}) is a literal: a token written into the file.
bool literalValue(const nlohmann::json& v) {
  if (!v.is_string()) return !v.is_null();
  std::string_view s = v.get_ref<const std::string&>();
  while (!s.empty()) {
    if (!s.starts_with("${")) return true;
    size_t end = s.find('}');
    if (end == std::string_view::npos) return true;
    s.remove_prefix(end + 1);
  }
  return false;
}

// Whether the project's MCP server list holds a token: a literal value in a
// server's environment or headers, or content that cannot be read as the
// list (nobody can tell what it holds). A missing file holds none.
bool mcpListHoldsTokens(const std::string& dir) {
  Text text = readText(base::JoinPath(dir, ".quenlor/mcp.json"));
  if (text.state == Text::absent) return false;
  if (!text) return true;
  auto j = base::ParseJSON(*text);
  if (!j || !j->is_object()) return true;
  auto servers = j->find("servers");
  if (servers == j->end() || servers->is_null()) return false;
  if (!servers->is_object()) return true;
  for (const auto& [name, def] : servers->items()) {
    if (!def.is_object()) continue;
    for (const char* key : {"env", "headers"}) {
      auto m = def.find(key);
      if (m == def.end() || m->is_null()) continue;
      if (!m->is_object()) return true;
      for (const auto& [k, v] : m->items())
        if (literalValue(v)) return true;
    }
  }
  return false;
}

// The store block's "!" entries that must not stand in this project: those
// the project's own lines ignore (a later "!" line would override the
// project's choice), and the MCP server list while it holds a token.
std::vector<std::string_view> blockedNegations(const std::string& dir, const std::vector<std::string>& lines) {
  std::vector<std::string_view> out;
  for (auto e : storeBlock().entries) {
    if (!e.starts_with('!')) continue;
    std::string_view path = e.substr(1);
    bool folder = path.ends_with('/');
    if (folder) path.remove_suffix(1);
    if (projectIgnores(lines, path, folder) || (path == ".quenlor/mcp.json" && mcpListHoldsTokens(dir)))
      out.push_back(e);
  }
  return out;
}

// Drops every line that is one of the entries (trimmed, one leading "/"
// after the "!" not counted).
bool dropNegations(std::string& text, const std::vector<std::string_view>& entries) {
  std::vector<std::string> lines = splitLines(text), out;
  bool dropped = false;
  for (auto& l : lines) {
    std::string_view t = trim(l);
    bool hit = false;
    if (t.starts_with('!'))
      for (auto e : entries)
        if (dropSlash(t.substr(1)) == e.substr(1)) hit = true;
    if (hit) {
      dropped = true;
    } else {
      out.push_back(std::move(l));
    }
  }
  if (dropped) text = base::Join(out, '\n');
  return dropped;
}

base::Result<bool> ensureGitignore(const std::string& dir, const base::Logger* log) {
  const std::string path = base::JoinPath(dir, ".gitignore");
  Text current = readText(path);
  // A file that is there but cannot be read is left alone: replacing it
  // would lose the project's own lines.
  if (current.state == Text::unreadable) return false;
  std::string text = current.bytes;
  bool changed = false;

  if (text.find(".quenlor/") != std::string::npos) {
    std::vector<std::string> lines = splitLines(text);
    for (auto& l : lines) {
      std::string_view t = trim(l);
      if (dropSlash(t) != ".quenlor/") continue;
      l = t.front() == '/' ? "/.quenlor/*" : ".quenlor/*";
      changed = true;
    }
    text = base::Join(lines, '\n');
  }

  std::string base = removeGitignoreBlocks(text, {&docsBlock()});
  if (base != text) changed = true;
  // The store block never un-ignores what must stay out of the repository.
  const std::vector<std::string_view> blocked = blockedNegations(dir, splitLines(base));
  if (dropNegations(base, blocked)) changed = true;
  const std::vector<std::string> baseLines = splitLines(base);

  std::string result = base;
  std::vector<std::string_view> store;
  for (auto e : storeBlock().entries)
    if (std::find(blocked.begin(), blocked.end(), e) == blocked.end()) store.push_back(e);
  addBlock(result, baseLines, storeBlock().header, store, changed);

  std::vector<std::string_view> outputs;
  for (auto entry : outputBlock().entries) {
    std::string_view name = entry;
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    std::string slashed = std::string(name) + "/";
    if (present(baseLines, slashed) || present(baseLines, name)) continue;
    if (statExists(base::JoinPath(dir, name)) != Exists::no) continue;
    outputs.push_back(entry);
  }
  addBlock(result, baseLines, outputBlock().header, outputs, changed);

  if (!present(baseLines, ".quenlor-*"))
    addBlock(result, baseLines, buildBlock().header, buildBlock().entries, changed);

  if (statExists(base::JoinPath(dir, "opencode.json")) == Exists::no &&
      stripLegacyBlock(result, kOpenCodeHeader, kOpenCodeEntry))
    changed = true;

  if (!changed) return false;
  if (auto st = base::WriteFileAtomic(path, result, 0644); !st) {
    if (log) log->Warn("framework: update .gitignore", {{"dir", dir}, {"err", st.error().message()}});
    return base::Fail(st.error());
  }
  return true;
}

// removeDocs: takes out what older versions wrote into the folder; with
// all set, every managed .gitignore block goes, else only the docs block.
bool removeDocs(const std::string& dir, bool all, const base::Logger* log) {
  bool changed = false;
  for (auto name : {kPlatformName, kAppName}) {
    std::string path = base::JoinPath(dir, name);
    auto text = readText(path);
    if (text && managedFile(*text) && removeFile(path)) changed = true;
  }

  struct Doc {
    std::string_view name, heading;
  };
  for (Doc d : {Doc{"AGENTS.md", "# AGENTS"}, Doc{"CLAUDE.md", ""}}) {
    std::string path = base::JoinPath(dir, d.name);
    auto text = readText(path);
    if (!text || text->find(kBlockBegin) == std::string::npos) continue;
    std::string rest = removeManagedBlock(*text);
    // A begin marker without its end leaves the text as it is: nothing to write.
    if (rest == *text) continue;
    std::string_view t = trim(rest);
    if (t.empty() || t == trim(d.heading)) {
      if (removeFile(path)) changed = true;
    } else if (base::WriteFileAtomic(path, rest, 0644)) {
      changed = true;
    }
  }

  const std::string gi = base::JoinPath(dir, ".gitignore");
  if (auto text = readText(gi)) {
    std::string rest = all ? removeGitignoreBlocks(*text, allBlocks()) : removeGitignoreBlocks(*text, {&docsBlock()});
    if (rest != *text) {
      if (trim(rest).empty()) {
        removeFile(gi);
      } else {
        (void)base::WriteFileAtomic(gi, rest, 0644);
      }
      changed = true;
    }
  }

  if (changed && log) log->Info("framework: removed Quenlor's docs from a project", {{"dir", dir}});
  return changed;
}

// sameDir: the cleaned paths are equal, or both name the same folder.
bool sameDir(const std::string& a, const std::string& b) {
  if (safepath::Clean(a) == safepath::Clean(b)) return true;
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

struct Entry {
  std::string name;
  bool dir = false;
};

std::optional<std::vector<Entry>> listDir(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return std::nullopt;
  std::vector<Entry> out;
  for (; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    std::error_code sec;
    auto st = it->symlink_status(sec);
    out.push_back({it->path().filename().string(), !sec && fs::is_directory(st)});
  }
  if (ec) return std::nullopt;
  std::sort(out.begin(), out.end(), [](const Entry& x, const Entry& y) { return x.name < y.name; });
  return out;
}

struct Walk {
  std::string guides;
  const base::Logger* log = nullptr;
  const base::Stop* stop = nullptr;
  int count = 0;
};

void visit(const std::string& dir, int depth, bool inherited, Walk& w) {
  if (w.stop && w.stop->Raised()) return;
  if (!w.guides.empty() && sameDir(dir, w.guides)) return;
  auto entries = listDir(dir);
  if (!entries) return;
  bool used = inherited;
  bool candidate = false;
  for (const auto& e : *entries) {
    if (e.name == ".quenlor" || e.name == "quenlor.json") used = true;
    if (oneOf(kCleanNames, e.name)) candidate = true;
  }
  if (candidate && removeDocs(dir, !used, w.log)) ++w.count;
  if (depth >= kMaxDepth) return;
  for (const auto& e : *entries) {
    if (!e.dir || oneOf(kSkipDirs, e.name)) continue;
    if (e.name.starts_with('.') && !oneOf(kCleanDotDirs, e.name)) continue;
    // The project set-up keeps its own copy of the platform guide in
    // ".quenlor/agents"; it is current, not a leftover.
    if (e.name == "agents" && base::PathBase(dir) == ".quenlor") continue;
    visit(base::JoinPath(dir, e.name), depth + 1, depth == 0 ? false : used, w);
  }
}

}  // namespace

Guides::Guides(Options options) : options_(std::move(options)) {}

std::pair<std::string, std::string> Guides::Write() const {
  const std::string& dir = options_.Dir;
  if (dir.empty()) return {};
  std::lock_guard l(mu_);
  if (!base::MkdirAll(dir, 0755)) return {};
  // Other processes of the agent may write the same folder: they share the
  // temporary file's name, so the writes take turns on the folder's lock.
  // Without the lock (a folder that cannot be opened) the writes go ahead.
  base::Fd dirLock(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirLock.valid()) {
    while (::flock(dirLock.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  const std::string_view appText = options_.AppGuide.empty() ? EmbeddedAppGuide() : options_.AppGuide;
  std::string platform = writeGuide(dir, kPlatformName, EmbeddedPlatformGuide());
  std::string app = writeGuide(dir, kAppName, appText);
  return {std::move(platform), std::move(app)};
}

std::vector<std::string> Guides::Env() const {
  auto [platform, app] = Write();
  std::vector<std::string> env;
  if (!platform.empty()) env.push_back("QUENLOR_GUIDE=" + platform);
  if (!app.empty()) env.push_back("QUENLOR_APP_GUIDE=" + app);
  return env;
}

base::Result<bool> PrepareProject(const std::string& dir, const base::Logger* log) {
  if (dir.empty()) return false;
  bool removed = removeDocs(dir, false, log);
  auto kept = ensureGitignore(dir, log);
  if (!kept) return base::Fail(kept.error());
  return removed || *kept;
}

namespace {

int cleanup(const std::string& root, const std::string& guides, const base::Logger* log, const base::Stop* stop) {
  if (root.empty()) return 0;
  Walk w;
  w.guides = guides;
  w.log = log;
  w.stop = stop;
  visit(root, 0, false, w);
  return w.count;
}

}  // namespace

int Cleanup(const std::string& root, const base::Logger* log) { return cleanup(root, "", log, nullptr); }

int Guides::Cleanup(const std::string& root, const base::Logger* log, const base::Stop& stop) const {
  return cleanup(root, options_.Dir, log, &stop);
}

bool ProjectHasAgentGuide(const std::string& dir) {
  if (dir.empty()) return false;
  auto text = readText(base::JoinPath(dir, "CLAUDE.local.md"));
  if (!text) return false;
  if (text->find(kAgentBlockBegin) == std::string::npos || text->find(kAgentBlockImport) == std::string::npos)
    return false;
  return base::FileExists(base::JoinPath(dir, ".quenlor/agents/QUENLOR.md"));
}

}  // namespace quenlor::framework
