// Build options and env files: the project's options file and its checks,
// the environment and shell lines of a build's picked values, the env-file
// settings a cloud build takes along, and the path and content filters of
// the cloud pack.
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "agent/internal/publish/ios.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::publish {

const char* const kReservedOptionNames[22] = {
    "PATH", "HOME",   "USER",        "SHELL",        "TMPDIR",        "LANG",   "LC_ALL", "CI",
    "NODE_ENV", "NODE_OPTIONS", "DEVELOPER_DIR", "EXTRA_PACKAGER_ARGS", "IOSDIR", "BUILD", "REL", "TEAM",
    "OUT",  "ARCHIVE", "SCHEME",     "FLAG",         "NAME",          "NEWV"};
const char* const kServerDirs[9] = {"server", "backend", "functions", "supabase", "convex",
                                    "netlify", "vercel", "worker", "workers"};

namespace {

/// Env files and app source files larger than this are not read.
constexpr size_t kScanMax = 2u << 20;
/// How much of a .key or .pem file is looked at for a private key.
constexpr size_t kKeySniff = 64u << 10;
/// The options file is small; anything past this is not an options file.
constexpr size_t kOptionsMax = 4u << 20;
constexpr size_t kValueMax = 2000;
constexpr std::string_view kMask = "••••";
/// The name search's workers: at most this many, and one per this many files.
constexpr size_t kScanWorkers = 8;
constexpr size_t kFilesPerWorker = 256;

bool contains(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return true;
  return ::memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
}

/// Reads a regular file of at most max bytes into out without following a
/// link at its last part and without blocking on a FIFO; false for anything
/// else (missing, a link, a special file, too large, unreadable). out's
/// buffer is reused between calls.
bool readRegularNoFollow(const std::string& path, size_t max, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
            static_cast<uint64_t>(st.st_size) <= max;
  if (ok) {
    // The bytes the stat counted and no more: a file that grows meanwhile
    // is read as it was, and never past max.
    const size_t size = static_cast<size_t>(st.st_size);
    out.resize(size);
    size_t n = 0;
    while (n < size) {
      ssize_t r = ::read(fd, out.data() + n, size - n);
      if (r < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      if (r == 0) break;
      n += static_cast<size_t>(r);
    }
    out.resize(ok ? n : 0);
  }
  ::close(fd);
  return ok;
}

bool isRegularNoFollow(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

/// The app folder relative to the root, "" for the root itself.
std::string appPrefix(std::string_view subdir) {
  std::string p = safepath::Clean(subdir);
  return p == "." ? std::string() : p;
}

bool reservedName(std::string_view name) {
  if (base::HasPrefix(name, "QUENLOR_")) return true;
  for (const char* r : kReservedOptionNames) {
    if (name == r) return true;
  }
  return false;
}

/// One option object as written in the file, before the checks.
struct RawOption {
  std::string name, label, kind, hint;
  std::vector<std::string> choices;
  nlohmann::ordered_json install, testflight;  // null when absent
};

/// The options of the file's JSON; an error names what does not fit the shape.
base::Result<std::vector<RawOption>> decodeOptions(const nlohmann::ordered_json& doc) {
  std::vector<RawOption> out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) return base::Fail("the file must hold one object");
  const nlohmann::ordered_json* list = nullptr;
  for (const auto& [k, v] : doc.items()) {
    if (base::EqualFold(k, "options")) list = &v;
  }
  if (!list || list->is_null()) return out;
  if (!list->is_array()) return base::Fail("\"options\" must be a list");
  int n = 0;
  for (const auto& item : *list) {
    ++n;
    RawOption o;
    if (!item.is_null() && !item.is_object()) return base::Fail(base::Format("option %d must be an object", n));
    if (item.is_object()) {
      for (const auto& [k, v] : item.items()) {
        std::string* text = nullptr;
        if (base::EqualFold(k, "name")) text = &o.name;
        else if (base::EqualFold(k, "label")) text = &o.label;
        else if (base::EqualFold(k, "kind")) text = &o.kind;
        else if (base::EqualFold(k, "hint")) text = &o.hint;
        if (text) {
          if (v.is_null()) continue;
          if (!v.is_string()) return base::Fail(base::Format("option %d: %q must be text", n, k));
          *text = v.get<std::string>();
        } else if (base::EqualFold(k, "choices")) {
          if (v.is_null()) continue;
          if (!v.is_array()) return base::Fail(base::Format("option %d: \"choices\" must be a list of texts", n));
          o.choices.clear();
          for (const auto& c : v) {
            if (c.is_null()) o.choices.emplace_back();
            else if (c.is_string()) o.choices.push_back(c.get<std::string>());
            else return base::Fail(base::Format("option %d: \"choices\" must be a list of texts", n));
          }
        } else if (base::EqualFold(k, "install")) {
          o.install = v;
        } else if (base::EqualFold(k, "testflight")) {
          o.testflight = v;
        }
      }
    }
    out.push_back(std::move(o));
  }
  return out;
}

/// A number in its shortest plain decimal form: the shortest digits that
/// read back as the same double, padded with zeros, never an exponent (1e21
/// gives 1 and 21 zeros).
std::optional<std::string> plainNumber(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (ec != std::errc()) return std::nullopt;
  // buf holds [-]D[.DDD]e(+|-)XX.
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // The decimal point goes after exp + 1 digits.
  const int point = exp + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

const char* const kBadDefault = "a default must be text, true/false or a number";

base::Result<std::string> valueText(const nlohmann::ordered_json& v) {
  if (v.is_null()) return std::string();
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return std::string(v.get<bool>() ? "true" : "false");
  if (v.is_number()) {
    if (auto s = plainNumber(v.get<double>())) return *s;
  }
  return base::Fail(kBadDefault);
}

/// Whether a quoted value that starts before rest is closed within rest:
/// the same quote again; inside double quotes a backslash makes the next
/// character plain.
bool closesQuote(std::string_view rest, char q) {
  for (size_t i = 0; i < rest.size(); ++i) {
    if (q == '"' && rest[i] == '\\') {
      ++i;
      continue;
    }
    if (rest[i] == q) return true;
  }
  return false;
}

bool holdsAny(std::string_view text, const std::vector<std::string>& values) {
  for (const auto& v : values) {
    if (!v.empty() && contains(text, v)) return true;
  }
  return false;
}

}  // namespace

std::string joinWith(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// ---------------------------------------------------------------------------
// The options file.

std::string findBuildOptions(const std::string& app_dir, const std::string& projects_root) {
  std::string dir = safepath::Clean(app_dir);
  const std::string root = safepath::Clean(projects_root);
  // root with one trailing separator, for the test that a folder lies in it.
  const std::string rootSlash = base::HasSuffix(root, "/") ? root : root + "/";
  for (int i = 0; i < 8; ++i) {
    std::string p = base::JoinPath(dir, kOptionsFile);
    struct stat st;
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return p;
    std::string parent = base::DirName(dir);
    if (parent == dir || dir == root) break;
    if (root != "." && !base::HasPrefix(base::HasSuffix(parent, "/") ? parent : parent + "/", rootSlash)) break;
    dir = std::move(parent);
  }
  return "";
}

base::Result<std::vector<v1::BuildOption>> loadBuildOptions(const std::string& path) {
  std::vector<v1::BuildOption> out;
  if (path.empty()) return out;
  auto text = base::ReadRegularFile(path, kOptionsMax);
  if (!text) return base::Fail(base::Errorf("couldn’t read %s: %v", kOptionsFile, text.error()));
  auto doc = base::ParseOrderedJSON(*text);
  if (!doc) return base::Fail(base::Errorf("%s isn’t valid JSON: %v", kOptionsFile, doc.error()));
  auto raw = decodeOptions(*doc);
  if (!raw) return base::Fail(base::Errorf("%s isn’t valid JSON: %v", kOptionsFile, raw.error()));

  static const RE2 nameRe{std::string(kOptionName)};
  std::set<std::string> seen;
  int n = 0;
  for (auto& r : *raw) {
    ++n;
    const std::string place = base::Format("%s option %d", kOptionsFile, n);
    v1::BuildOption o;
    const std::string name(base::TrimSpace(r.name));
    if (!RE2::FullMatch(name, nameRe))
      return base::Fail(base::Format("%s: name %q must be letters, digits and _ (like EXPO_PUBLIC_DEBUG_MENU)",
                                     place, name));
    if (reservedName(name))
      return base::Fail(base::Format("%s: %s is used by the build itself; pick another name", place, name));
    if (!seen.insert(name).second) return base::Fail(base::Format("%s: %s is there twice", place, name));
    std::string kind = base::ToLower(base::TrimSpace(r.kind));
    if (kind.empty()) kind = "text";
    if (kind != "switch" && kind != "choice" && kind != "text")
      return base::Fail(base::Format("%s: kind must be switch, choice or text", place));
    std::string label(base::TrimSpace(r.label));
    o.set_name(name);
    o.set_label(label.empty() ? name : label);
    o.set_kind(kind);
    o.set_hint(std::string(base::TrimSpace(r.hint)));
    if (kind == "choice") {
      std::set<std::string> have;
      for (const auto& c : r.choices) {
        std::string t(base::TrimSpace(c));
        if (!t.empty() && have.insert(t).second) o.add_choices(t);
      }
      if (o.choices_size() == 0) return base::Fail(base::Format("%s: a choice needs a list of choices", place));
    }
    auto defaultOf = [&](const nlohmann::ordered_json& raw_default) -> base::Result<std::string> {
      auto text = valueText(raw_default);
      if (!text) return base::Fail(base::Errorf("%s: %v", place, text.error()));
      auto value = checkOptionValue(o, *text);
      if (!value) return base::Fail(base::Errorf("%s: %v", place, value.error()));
      return value;
    };
    auto install = defaultOf(r.install);
    if (!install) return base::Fail(install.error());
    o.set_install(*install);
    auto testflight = defaultOf(r.testflight);
    if (!testflight) return base::Fail(testflight.error());
    o.set_testflight(*testflight);
    out.push_back(std::move(o));
  }
  return out;
}

base::Result<std::vector<v1::BuildOption>> buildOptionsFor(const State& s, const std::string& app_dir) {
  std::string root;
  {
    std::shared_lock lk(s.mu);
    root = s.projectsRoot;
  }
  return loadBuildOptions(findBuildOptions(app_dir, root));
}

void projectOptionsInto(const State& s, const std::string& bundle_id, v1::PublishTestFlightResult& r) {
  std::string root;
  {
    std::shared_lock lk(s.mu);
    root = s.projectsRoot;
  }
  if (root.empty() || base::TrimSpace(bundle_id).empty()) return;
  auto app = appdetect::FindIOSApp(root, bundle_id);
  if (!app) return;
  auto opts = loadBuildOptions(findBuildOptions(app->Dir, root));
  if (!opts) {
    r.set_project_options_error(opts.error().message());
    return;
  }
  for (auto& o : *opts) *r.add_project_options() = std::move(o);
}

base::Result<std::string> rawOptionValue(std::string_view raw_json) {
  std::string_view t = base::TrimSpace(raw_json);
  if (t.empty() || t == "null") return std::string();
  auto v = base::ParseOrderedJSON(t);
  if (!v) return base::Fail(kBadDefault);
  return valueText(*v);
}

base::Result<std::string> checkOptionValue(const v1::BuildOption& o, const std::string& v) {
  if (v.find('\0') != std::string::npos || v.size() > kValueMax)
    return base::Fail(base::Format("%s: the value is too long or has odd characters", o.label()));
  if (o.kind() == "choice") {
    if (v.empty()) return v;
    for (const auto& c : o.choices()) {
      if (c == v) return v;
    }
    std::vector<std::string> choices(o.choices().begin(), o.choices().end());
    return base::Fail(base::Format("%s is one of %s, not %q", o.label(), joinWith(choices, ", "), v));
  }
  if (o.kind() == "switch") {
    const std::string t = base::ToLower(base::TrimSpace(v));
    if (t.empty()) return t;
    if (t == "1" || t == "true" || t == "yes" || t == "on") return std::string("true");
    if (t == "0" || t == "false" || t == "no" || t == "off") return std::string("false");
    return base::Fail(base::Format("%s is a switch: on or off, not %q", o.label(), v));
  }
  return v;
}

// ---------------------------------------------------------------------------
// A build's picked values.

bool secretLikeOption(const v1::BuildOption& o) {
  if (!o.kind().empty() && o.kind() != "text") return false;
  std::string up = o.name();
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (std::string_view end : {"KEY", "TOKEN", "SECRET", "PASSWORD"}) {
    if (base::HasSuffix(up, end)) return true;
  }
  return false;
}

base::Result<OptionEnv> buildOptionEnv(const std::vector<v1::BuildOption>& options, bool adhoc,
                                       const std::map<std::string, std::string>& picked) {
  for (const auto& [name, value] : picked) {
    bool known = std::any_of(options.begin(), options.end(), [&](const auto& o) { return o.name() == name; });
    if (!known) return base::Fail(base::Format("this project has no build option %s", name));
  }
  OptionEnv env;
  std::vector<std::string> parts;
  for (const auto& o : options) {
    std::string value;
    if (auto it = picked.find(o.name()); it != picked.end()) {
      auto v = checkOptionValue(o, it->second);
      if (!v) return base::Fail(v.error());
      value = std::move(*v);
    } else {
      value = adhoc ? o.install() : o.testflight();
    }
    if (value.empty()) continue;
    env.pairs.push_back(o.name() + "=" + value);
    std::string shown = value;
    if (o.kind() == "switch") {
      shown = value == "true" ? "on" : value == "false" ? "off" : value;
    } else if (secretLikeOption(o)) {
      shown = kMask;
      env.masked.push_back(value);
    }
    parts.push_back(o.label() + ": " + shown);
  }
  std::sort(env.pairs.begin(), env.pairs.end());
  if (!parts.empty()) env.summary = "> Build options: " + joinWith(parts, ", ");
  return env;
}

std::string optionsScript(const std::vector<std::string>& pairs, const std::string& summary) {
  if (pairs.empty()) return "";
  std::string out = "echo " + shQuote(summary) + "; ";
  for (const auto& p : pairs) {
    const size_t eq = p.find('=');
    const std::string_view name = std::string_view(p).substr(0, eq);
    const std::string_view value = eq == std::string::npos ? std::string_view() : std::string_view(p).substr(eq + 1);
    out += "export ";
    out += name;
    out += "=" + shQuote(value) + "; ";
  }
  out += "export EXTRA_PACKAGER_ARGS=\"${EXTRA_PACKAGER_ARGS:+$EXTRA_PACKAGER_ARGS }--reset-cache\"; ";
  return out;
}

// ---------------------------------------------------------------------------
// Env files.

bool isEnvFile(std::string_view name) {
  if (const size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name != ".env" && !base::HasPrefix(name, ".env.")) return false;
  for (std::string_view end : {".example", ".sample", ".template", ".bak", ".swp", ".orig"}) {
    if (base::HasSuffix(name, end)) return false;
  }
  return true;
}

std::vector<std::string> withEnvFiles(const std::string& root, const std::string& subdir,
                                      std::vector<std::string> files) {
  std::set<std::string> have(files.begin(), files.end());
  auto addFrom = [&](const std::string& prefix) {
    const std::string dir = prefix.empty() ? root : base::JoinPath(root, prefix);
    auto names = base::ListNames(dir);
    if (!names) return;
    for (const auto& name : *names) {
      if (!isEnvFile(name) || !isRegularNoFollow(base::JoinPath(dir, name))) continue;
      std::string rel = prefix.empty() ? name : prefix + "/" + name;
      if (have.insert(rel).second) files.push_back(std::move(rel));
    }
  };
  addFrom("");
  if (const std::string p = appPrefix(subdir); !p.empty()) addFrom(p);
  return files;
}

std::vector<EnvLine> parseEnvFile(std::string_view content) {
  static const RE2 keyRe{std::string(kEnvKey)};
  std::string text;
  text.reserve(content.size());
  for (size_t i = 0; i < content.size(); ++i) {
    if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') continue;
    text += content[i];
  }
  const std::vector<std::string> lines = base::Split(text, '\n');
  std::vector<EnvLine> out;
  for (size_t i = 0; i < lines.size();) {
    const std::string& line = lines[i];
    re2::StringPiece m[2];
    if (!keyRe.Match(line, 0, line.size(), RE2::ANCHOR_START, m, 2)) {
      ++i;
      continue;
    }
    EnvLine e{std::string(m[1].data(), m[1].size()), line};
    std::string_view value = std::string_view(line).substr(static_cast<size_t>(m[0].end() - line.data()));
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    size_t last = i;
    if (!value.empty() && (value[0] == '"' || value[0] == '\'' || value[0] == '`')) {
      const char q = value[0];
      if (!closesQuote(value.substr(1), q)) {
        for (last = i + 1; last < lines.size(); ++last) {
          e.text += "\n" + lines[last];
          if (closesQuote(lines[last], q)) break;
        }
      }
    }
    out.push_back(std::move(e));
    i = last + 1;
  }
  return out;
}

EnvPack envForBuild(const std::string& root, const std::string& subdir, const std::vector<std::string>& files,
                    const std::vector<std::string>& secrets) {
  struct Parsed {
    std::string rel;
    std::vector<EnvLine> lines;
  };
  std::vector<Parsed> parsed;
  std::set<std::string> wanted, looked;
  std::string buf;
  for (const auto& f : files) {
    if (!isEnvFile(f) || excludedPath(f) || !looked.insert(f).second) continue;
    if (!readRegularNoFollow(base::JoinPath(root, f), kScanMax, buf)) continue;
    Parsed p{f, parseEnvFile(buf)};
    for (const auto& l : p.lines) wanted.insert(l.name);
    parsed.push_back(std::move(p));
  }
  EnvPack pack;
  if (wanted.empty()) return pack;
  const std::set<std::string> used = namesInAppCode(root, subdir, files, wanted);
  std::set<std::string> sent;
  for (const auto& p : parsed) {
    std::string out;
    for (const auto& l : p.lines) {
      if (!used.contains(l.name) || holdsAny(l.text, secrets)) continue;
      out += l.text;
      out += '\n';
      sent.insert(l.name);
    }
    if (!out.empty()) pack.files[p.rel] = std::move(out);
  }
  pack.names.assign(sent.begin(), sent.end());
  return pack;
}

std::set<std::string> namesInAppCode(const std::string& root, const std::string& subdir,
                                     const std::vector<std::string>& files, const std::set<std::string>& wanted) {
  std::set<std::string> found;
  std::vector<std::string> names;
  for (const auto& w : wanted) {
    if (!w.empty()) names.push_back(w);
  }
  if (names.empty()) return found;
  std::stable_sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  std::string pattern = "\\b(";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) pattern += '|';
    pattern += RE2::QuoteMeta(names[i]);
  }
  pattern += ")\\b";
  // The names are ASCII words and \b is an ASCII word boundary in either
  // encoding, so Latin-1 matches the same spans over bytes, with a smaller
  // automaton.
  RE2::Options opt;
  opt.set_encoding(RE2::Options::EncodingLatin1);
  opt.set_max_mem(64 << 20);
  opt.set_log_errors(false);
  const RE2 re(pattern, opt);
  if (!re.ok()) return found;

  // The files to search, in the list's order.
  const std::string prefix = appPrefix(subdir);
  std::vector<std::string> paths;
  for (const auto& f : files) {
    std::string_view inner = f;
    if (!prefix.empty()) {
      if (f.size() <= prefix.size() || !base::HasPrefix(f, prefix) || f[prefix.size()] != '/') continue;
      inner.remove_prefix(prefix.size() + 1);
    }
    if (excludedPath(f) || secretKeyFile(f, "") || isEnvFile(inner) ||
        inner.find("+api.") != std::string_view::npos || inServerDir(inner))
      continue;
    paths.push_back(base::JoinPath(root, f));
  }

  // A few workers take the files in turn: reading many small files is
  // mostly waiting on the kernel. Each file is read and searched once; the
  // search ends for all of them when every name has been found.
  std::mutex mu;  // guards found
  std::atomic<bool> all{false};
  std::atomic<size_t> next{0};
  auto work = [&] {
    std::string buf;
    std::vector<std::string> mine;
    while (!all.load(std::memory_order_relaxed)) {
      const size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= paths.size()) break;
      if (!readRegularNoFollow(paths[i], kScanMax, buf)) continue;
      if (std::memchr(buf.data(), '\0', buf.size())) continue;
      // Only the whole match is asked for (the group is the same text, the
      // boundaries being empty), so each search runs on the DFA alone.
      mine.clear();
      re2::StringPiece m;
      size_t pos = 0;
      while (pos < buf.size() && re.Match(buf, pos, buf.size(), RE2::UNANCHORED, &m, 1)) {
        mine.emplace_back(m.data(), m.size());
        pos = static_cast<size_t>(m.end() - buf.data());
        if (m.empty()) ++pos;
      }
      if (mine.empty()) continue;
      std::lock_guard lk(mu);
      found.insert(mine.begin(), mine.end());
      if (found.size() == names.size()) all.store(true, std::memory_order_relaxed);
    }
  };
  const size_t workers = std::min<size_t>({kScanWorkers, std::max(1u, std::thread::hardware_concurrency()),
                                           (paths.size() + kFilesPerWorker - 1) / kFilesPerWorker});
  std::vector<std::thread> threads;
  for (size_t i = 1; i < workers; ++i) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no more threads now: the ones there share the rest
    }
  }
  work();
  for (auto& t : threads) t.join();
  return found;
}

// ---------------------------------------------------------------------------
// Path filters.

bool inServerDir(std::string_view rel) {
  const std::vector<std::string> parts = base::Split(rel, '/');
  if (!parts.empty() && parts.front() == "api") return true;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    for (const char* d : kServerDirs) {
      if (parts[i] == d) return true;
    }
  }
  return false;
}

bool excludedPath(std::string_view rel) {
  if (base::HasPrefix(rel, "ios/build/") || contains(rel, "/ios/build/")) return true;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    const std::string_view part = rel.substr(start, end - start);
    if (part == "node_modules" || part == ".git" || part == "Pods" || part == "DerivedData") return true;
    start = end + 1;
  }
  return false;
}

bool secretKeyFile(std::string_view rel, const std::string& full) {
  const std::string name = base::ToLower(base::PathBase(rel));
  const size_t dot = name.rfind('.');
  const std::string_view ext = dot == std::string::npos ? std::string_view() : std::string_view(name).substr(dot);
  for (std::string_view e : {".p8", ".p12", ".jks", ".pfx", ".ppk", ".keystore"}) {
    if (ext == e) return true;
  }
  if (ext == ".key" || ext == ".pem") {
    if (full.empty()) return true;
    int fd = ::open(full.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return true;
    std::string head(kKeySniff, '\0');
    ssize_t n;
    do {
      n = ::read(fd, head.data(), head.size());
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    return n > 0 && contains(std::string_view(head.data(), static_cast<size_t>(n)), "PRIVATE KEY");
  }
  for (std::string_view k : {"id_rsa", "id_ed25519", "id_ecdsa", "id_dsa"}) {
    if (name == k) return true;
    if (base::HasPrefix(name, k) && name.size() > k.size() && name[k.size()] == '.' && !base::HasSuffix(name, ".pub"))
      return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// The cloud pack's content rule.

PackCheck packCheck(std::string_view rel, std::string_view content, const std::vector<std::string>& secrets) {
  PackCheck pc;
  const std::string name = base::PathBase(rel);
  if (isEnvFile(name)) return pc;
  const std::string lower = base::ToLower(name);
  if (lower == ".netrc" || lower == "_netrc") {
    pc.drop = true;
    pc.why = "a login file for other servers (" + name + ")";
    return pc;
  }
  const bool judged = content.size() <= kPackCheckMax;
  std::string_view sent = content;
  if (lower == ".npmrc") {
    if (!judged) {
      pc.drop = true;
      pc.why = "an npm settings file too large to check for tokens";
      return pc;
    }
    static const RE2 tokenLine(R"((?i)_auth|_password|password\s*=)");
    std::string kept;
    bool cut = false;
    size_t start = 0;
    while (start < content.size()) {
      size_t end = content.find('\n', start);
      end = end == std::string_view::npos ? content.size() : end + 1;
      const std::string_view line = content.substr(start, end - start);
      if (RE2::PartialMatch(line, tokenLine)) cut = true;
      else kept += line;
      start = end;
    }
    if (cut) {
      pc.why = "npm token and password lines left out";
      pc.replacement = std::move(kept);
      sent = *pc.replacement;
    }
  }
  if (!judged) return pc;
  auto drop = [&](std::string why) {
    pc.drop = true;
    pc.replacement.reset();
    pc.why = std::move(why);
    return pc;
  };
  if (contains(sent, "PRIVATE KEY-----")) {
    static const RE2 pem(R"(-----BEGIN (?:[A-Z0-9]+ )*PRIVATE KEY-----)");
    if (RE2::PartialMatch(sent, pem)) return drop("holds a private key");
  }
  if (contains(sent, "service_account") && contains(sent, "\"private_key\"")) {
    static const RE2 sa(R"("type"\s*:\s*"service_account")");
    if (RE2::PartialMatch(sent, sa)) return drop("a service account key");
  }
  if (holdsAny(sent, secrets)) return drop("holds a value kept in the credential vault");
  return pc;
}

}  // namespace quenlor::publish
