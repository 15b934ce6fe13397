// The chat catalogue over the projects' histories, and new chats.
#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <set>

#include "agent/internal/textchat/internal.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/random.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::textchat {

namespace {

// A history file larger than this is taken for broken and skipped.
constexpr size_t kMaxHistoryBytes = 64u << 20;

// The root without trailing slashes ("/" stays).
std::string cleanRoot(const std::string& root) {
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r;
}

// The sub-folders of a root whose names don't start with ".", in name order.
std::vector<std::string> subProjects(const std::string& root) {
  std::vector<std::string> out;
  const auto names = base::ListNames(root);
  if (!names) return out;
  for (const std::string& name : *names) {
    if (name.empty() || name.front() == '.') continue;
    const std::string folder = base::JoinPath(root, name);
    if (base::IsDir(folder)) out.push_back(folder);
  }
  return out;
}

// One history file, read in one pass: the members the catalogue uses are
// decoded, everything else is only checked, so that a file that is not one
// valid JSON text contributes nothing (as a full parse would decide) without
// building the values nobody reads. Strings decode as base::ParseJSON
// decodes them (escapes, surrogate pairs, invalid UTF-8 as U+FFFD); nesting
// deeper than base::kMaxJSONDepth is refused; of repeated keys the last wins.
class historyReader {
 public:
  explicit historyReader(std::string_view text) : t_(text) {
    if (t_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;
  }

  /// The chats of the file in the file's order; false when the text is not valid JSON.
  bool read(const std::string& project, std::vector<Chat>* out) {
    std::map<std::string, size_t> at;  // chat id -> place in slots
    std::vector<std::optional<Chat>> slots;
    ws();
    bool ok;
    if (peek() == '{') {
      ok = object([&](const std::string& key) {
        if (key != "chats") return value();
        at.clear();
        slots.clear();
        if (peek() != '{') return value();
        return object([&](const std::string& id) {
          std::optional<Chat> c;
          if (peek() == '{') {
            if (!entry(project, id, &c)) return false;
          } else if (!value()) {
            return false;
          }
          if (auto it = at.find(id); it != at.end()) {
            slots[it->second] = std::move(c);
          } else {
            at.emplace(id, slots.size());
            slots.push_back(std::move(c));
          }
          return true;
        });
      });
    } else {
      ok = value();
    }
    ws();
    if (!ok || i_ != t_.size()) return false;
    for (auto& c : slots) {
      if (c) out->push_back(std::move(*c));
    }
    return true;
  }

 private:
  char peek() const { return i_ < t_.size() ? t_[i_] : '\0'; }

  void ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }

  bool literal(std::string_view word) {
    if (t_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool hex4(char32_t* v) {
    if (i_ + 4 > t_.size()) return false;
    *v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = t_[i_++];
      *v <<= 4;
      if (c >= '0' && c <= '9') *v |= static_cast<char32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') *v |= static_cast<char32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') *v |= static_cast<char32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }

  static constexpr uint64_t kOnes = 0x0101010101010101ULL;
  static constexpr uint64_t kHigh = 0x8080808080808080ULL;
  // Whether one of the eight bytes is a quote, a backslash or a control character.
  static bool endsRun(uint64_t w) {
    auto zeroByte = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    const uint64_t below20 = (w - kOnes * 0x20) & ~w & kHigh;
    return (zeroByte(w ^ (kOnes * '"')) | zeroByte(w ^ (kOnes * '\\')) | below20) != 0;
  }

  // A string at the reader's place; decoded into out when given, else only checked.
  bool str(std::string* out) {
    if (peek() != '"') return false;
    ++i_;
    if (out) out->clear();
    bool raw8 = false;  // bytes above 0x7F were copied: check them at the end
    for (;;) {
      const size_t run = i_;
      // Eight bytes at a time while none of them ends the run.
      while (i_ + 8 <= t_.size()) {
        uint64_t w;
        std::memcpy(&w, t_.data() + i_, 8);
        if (endsRun(w)) break;
        raw8 |= (w & kHigh) != 0;
        i_ += 8;
      }
      while (i_ < t_.size()) {
        const auto c = static_cast<unsigned char>(t_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        raw8 |= c >= 0x80;
        ++i_;
      }
      if (out) out->append(t_.substr(run, i_ - run));
      if (i_ >= t_.size() || static_cast<unsigned char>(t_[i_]) < 0x20) return false;
      if (t_[i_++] == '"') break;
      if (i_ >= t_.size()) return false;
      const char e = t_[i_++];
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          char32_t r;
          if (!hex4(&r)) return false;
          if (r >= 0xDC00 && r <= 0xDFFF) return false;
          if (r >= 0xD800 && r <= 0xDBFF) {
            char32_t lo;
            if (!literal("\\u") || !hex4(&lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
          }
          if (out) base::AppendRune(*out, r);
          continue;
        }
        default: return false;
      }
      if (out) out->push_back(plain);
    }
    if (out && raw8 && !base::ValidUTF8(*out)) *out = base::RepairUTF8(*out);
    return true;
  }

  // A number at the reader's place, as JSON writes one.
  bool number(std::string_view* raw) {
    const size_t from = i_;
    auto digits = [&] {
      const size_t d = i_;
      while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
      return i_ > d;
    };
    if (peek() == '-') ++i_;
    if (peek() == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (peek() == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (!digits()) return false;
    }
    if (raw) *raw = t_.substr(from, i_ - from);
    return true;
  }

  // A whole number from a number member: as base::GetInt reads it, else the
  // number's value cut to a whole one; 0 out of range.
  static int64_t whole(std::string_view raw) {
    const std::string s(raw);
    if (raw.find_first_of(".eE") == std::string_view::npos) {
      errno = 0;
      const long long v = std::strtoll(s.c_str(), nullptr, 10);
      if (errno == 0) return v;
    }
    const double d = std::strtod(s.c_str(), nullptr);
    return d >= -9.2e18 && d <= 9.2e18 ? static_cast<int64_t>(d) : 0;
  }

  // Any value at the reader's place, checked and passed over.
  bool value() {
    ws();
    switch (peek()) {
      case '"': return str(nullptr);
      case '{': return object([this](const std::string&) { return value(); });
      case '[': return array([this] { return value(); });
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number(nullptr);
    }
  }

  // An object at the reader's place; member reads each value (the reader at it).
  bool object(const std::function<bool(const std::string& key)>& member) {
    if (peek() != '{' || ++depth_ > base::kMaxJSONDepth) return false;
    ++i_;
    ws();
    if (peek() == '}') {
      ++i_;
      --depth_;
      return true;
    }
    std::string key;
    for (;;) {
      ws();
      if (!str(&key)) return false;
      ws();
      if (peek() != ':') return false;
      ++i_;
      ws();
      if (!member(key)) return false;
      ws();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() != '}') return false;
      ++i_;
      --depth_;
      return true;
    }
  }

  bool array(const std::function<bool()>& element) {
    if (peek() != '[' || ++depth_ > base::kMaxJSONDepth) return false;
    ++i_;
    ws();
    if (peek() == ']') {
      ++i_;
      --depth_;
      return true;
    }
    for (;;) {
      ws();
      if (!element()) return false;
      ws();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() != ']') return false;
      ++i_;
      --depth_;
      return true;
    }
  }

  // A string member's value; a value of another type reads as absent.
  bool text(std::string* out) {
    if (peek() == '"') return str(out);
    out->clear();
    return value();
  }

  bool integer(int64_t* out) {
    *out = 0;
    if (peek() != '-' && (peek() < '0' || peek() > '9')) return value();
    std::string_view raw;
    if (!number(&raw)) return false;
    *out = whole(raw);
    return true;
  }

  // One chat's entry; *c is set when the chat is listed.
  bool entry(const std::string& project, const std::string& id, std::optional<Chat>* c) {
    std::string title, provider, cwd, resume, relaunch;
    int64_t updated = 0, deleted = 0;
    const bool ok = object([&](const std::string& key) {
      if (key == "title") return text(&title);
      if (key == "provider") return text(&provider);
      if (key == "cwd") return text(&cwd);
      if (key == "updatedAt") return integer(&updated);
      if (key == "deletedAt") return integer(&deleted);
      if (key == "relaunch") {
        const size_t from = i_;
        if (!value()) return false;
        relaunch = t_.substr(from, i_ - from);
        if (relaunch == "null") relaunch.clear();
        return true;
      }
      if (key == "sessions") {
        resume.clear();
        if (peek() != '[') return value();
        std::string s;
        return array([&] {
          if (peek() != '"') return value();
          if (!str(&s)) return false;
          if (!s.empty()) resume = s;
          return true;
        });
      }
      return value();
    });
    if (!ok) return false;
    if (deleted > 0 || resume.empty()) return true;
    Chat chat;
    chat.ID = id;
    chat.Title = title.empty() ? "Chat" : std::move(title);
    chat.Provider = std::move(provider);
    chat.Project = project;
    chat.Cwd = std::move(cwd);
    chat.Resume = std::move(resume);
    chat.Relaunch = std::move(relaunch);
    chat.UpdatedAt = updated;
    *c = std::move(chat);
    return true;
  }

  std::string_view t_;
  size_t i_ = 0;
  int depth_ = 0;
};

// The chats of one project's history file, in the file's order.
void readHistory(const std::string& project, std::vector<Chat>* out) {
  auto bytes = base::ReadRegularFile(project + "/.quenlor/chats/history.json", kMaxHistoryBytes);
  if (!bytes) return;
  historyReader(*bytes).read(project, out);
}

}  // namespace

std::vector<Chat> listChats(const std::vector<std::string>& roots) {
  std::vector<Chat> out;
  std::set<std::string> seen;
  auto read = [&](const std::string& project) {
    if (seen.insert(project).second) readHistory(project, &out);
  };
  for (const std::string& r : roots) {
    if (r.empty()) continue;
    const std::string root = cleanRoot(r);
    read(root);
    for (const std::string& folder : subProjects(root)) read(folder);
  }
  std::stable_sort(out.begin(), out.end(), [](const Chat& a, const Chat& b) { return a.UpdatedAt > b.UpdatedAt; });
  return out;
}

std::vector<std::string> engine::projects(const std::vector<Chat>& catalogue) {
  std::vector<std::string> out;
  std::set<std::string> listed;
  for (const Chat& c : catalogue) {
    if (!c.Project.empty() && listed.insert(c.Project).second) out.push_back(c.Project);
  }
  const std::vector<std::string> roots = d.Roots ? d.Roots() : std::vector<std::string>{};
  for (const std::string& r : roots) {
    if (r.empty()) continue;
    // subProjects lists in name order, which is full-path order under one root.
    for (const std::string& folder : subProjects(cleanRoot(r))) {
      if (listed.insert(folder).second) out.push_back(folder);
    }
  }
  return out;
}

bool findProject(const std::vector<std::string>& projects, const std::string& name, std::string* folder) {
  const std::string want = base::ToLower(base::TrimSpace(name));
  if (want.empty()) return false;
  std::vector<std::string> last;
  last.reserve(projects.size());
  for (const std::string& p : projects) last.push_back(base::ToLower(folderName(p)));
  const std::function<bool(const std::string&)> passes[] = {
      [&](const std::string& n) { return n == want; },
      [&](const std::string& n) { return base::HasPrefix(n, want); },
      [&](const std::string& n) { return n.find(want) != std::string::npos; },
  };
  for (const auto& hit : passes) {
    for (size_t i = 0; i < last.size(); ++i) {
      if (hit(last[i])) {
        if (folder) *folder = projects[i];
        return true;
      }
    }
  }
  return false;
}

std::string projectNames(const std::vector<std::string>& projects) {
  if (projects.empty()) return "You don't have any projects on this computer yet.";
  constexpr size_t kShown = 12;
  std::string out = "Your projects: ";
  for (size_t i = 0; i < projects.size() && i < kShown; ++i) {
    if (i > 0) out += ", ";
    out += folderName(projects[i]);
  }
  if (projects.size() > kShown) out += ", …";
  return out + ".";
}

namespace {

const RE2& reNewChat() {
  static const RE2 re(R"((?is)^\s*(?:start\s+(?:a\s+)?)?new\s+chat(?:\s+in\s+([^:\n]+?))?\s*(?:[:\n]\s*(.*))?$)");
  return re;
}

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string base36(uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[v % 36]);
    v /= 36;
  } while (v > 0);
  return out;
}

// The template's folder is a chat worktree ("<project>/.quenlor/worktrees/<id>").
bool inChatWorktree(const std::string& cwd) {
  std::string slashed = cwd;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  return slashed.find("/.quenlor/worktrees/") != std::string::npos;
}

}  // namespace

bool newChatArg(const std::string& text, std::string* project, std::string* message) {
  std::string_view t = base::TrimSpace(text);
  while (!t.empty() && (t.back() == '.' || t.back() == '!' || t.back() == '?')) t.remove_suffix(1);
  std::string name, first;
  if (!RE2::FullMatch(t, reNewChat(), &name, &first)) return false;
  if (project) *project = std::string(base::TrimSpace(name));
  if (message) *message = std::string(base::TrimSpace(first));
  return true;
}

std::string newChatID() {
  std::string hex;
  if (auto r = base::RandomHex(8)) {
    hex = *r;
  } else {
    // getrandom failing is next to impossible; the id must still be unique.
    std::random_device rd;
    char buf[17];
    std::snprintf(buf, sizeof buf, "%08x%08x", rd(), rd());
    hex = buf;
  }
  return "chat-" + base36(static_cast<uint64_t>(nowMillis())) + "-" + hex;
}

std::string titleFrom(const std::string& message) {
  std::string_view m = base::TrimSpace(message);
  std::string_view line = base::TrimSpace(m.substr(0, m.find('\n')));
  if (line.empty()) return "New chat";
  constexpr size_t kMax = 40;
  if (base::RuneCount(line) <= kMax) return std::string(line);
  std::string_view cut = base::CutRunes(line, kMax);
  if (const size_t space = cut.rfind(' '); space != std::string_view::npos && space > 20) cut = cut.substr(0, space);
  return std::string(base::TrimSpace(cut)) + "…";
}

std::string freshRelaunch(const std::string& relaunch) {
  if (base::TrimSpace(relaunch).empty()) return "";
  auto doc = base::ParseOrderedJSON(relaunch);
  if (!doc || !doc->is_object()) return "";
  for (const char* key : {"chatTitle", "cwd", "resume", "sessionId", "directory", "worktree"}) doc->erase(key);
  if (auto it = doc->find("memory"); it != doc->end() && it->is_object()) it->erase("chatId");
  return base::EncodeJSON(*doc, {.escape_html = false});
}

std::string exampleProject(const std::vector<std::string>& projects) {
  return projects.empty() ? "MyApp" : folderName(projects.front());
}

std::string folderName(const std::string& project) {
  const size_t slash = project.find_last_of('/');
  return slash == std::string::npos ? project : project.substr(slash + 1);
}

void engine::newChat(const std::shared_ptr<peerState>& p, const std::string& projectName, const std::string& message) {
  if (!p) return;
  Chat tmpl;
  bool haveTmpl = false;
  std::string project;
  if (!base::TrimSpace(projectName).empty()) {
    const std::vector<Chat> catalogue = listChats(d.Roots ? d.Roots() : std::vector<std::string>{});
    const std::vector<std::string> list = projects(catalogue);
    if (!findProject(list, projectName, &project)) {
      reply(p, "I couldn't find a project called “" + projectName + "”. " + projectNames(list));
      return;
    }
    for (const Chat& c : catalogue) {
      if (c.Project == project) {
        tmpl = c;
        haveTmpl = true;
        break;
      }
    }
  } else {
    // The current chat reads the catalogue itself; read it here only when it gives none.
    if (!currentChat(p, &tmpl)) {
      reply(p, "Which project? Text \"new chat in\" and its name, like \"new chat in " + exampleProject(projects({})) +
                   "\".");
      return;
    }
    haveTmpl = true;
    project = tmpl.Project;
  }

  Chat c;
  c.ID = newChatID();
  c.Title = message.empty() ? "New chat" : titleFrom(message);
  c.Provider = haveTmpl && !tmpl.Provider.empty() ? tmpl.Provider : "claude";
  c.Project = project;
  c.Cwd = project;
  if (haveTmpl && inChatWorktree(tmpl.Cwd)) {
    std::string slashed = tmpl.Cwd;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    c.Cwd = base::JoinPath(base::DirName(safepath::Clean(slashed)), c.ID);
  }
  c.Relaunch = haveTmpl ? freshRelaunch(tmpl.Relaunch) : "";
  c.UpdatedAt = nowMillis();

  const std::string where = folderName(project);
  std::shared_ptr<peerState> target = p;
  std::shared_ptr<peerState> topic;
  bool made = false;
  if (openTopic(p, c, &topic, &made) && topic) {
    reply(p, "Started a new chat in " + where + ", in its own topic.");
    target = topic;
  } else {
    hold(p, c);
  }
  {
    std::lock_guard lock(mu);
    target->fresh = std::make_shared<Chat>(c);
    target->lastChat = c.ID;
    target->listed.clear();
  }
  if (!message.empty()) {
    reply(target, "Started a new chat in " + where + ".");
    // The chat is the target's current one (held or bound above, and its
    // fresh chat), already announced and titled: no need to read the
    // catalogue again to find it.
    sendTo(target, message, c);
  } else {
    reply(target, "New chat in " + where + ". Text your first message.");
  }
}

}  // namespace quenlor::textchat
