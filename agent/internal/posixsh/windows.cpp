#include "agent/internal/posixsh/windows.h"

#include <algorithm>

#include "agent/internal/posixsh/internal.h"

namespace quenlor::posixsh::windows {
namespace {

bool IsSep(char c) { return c == '\\' || c == '/'; }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return Lower(x) == Lower(y);
         });
}

/// The length of a drive prefix such as "C:".
size_t VolumeLen(std::string_view p) {
  return p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) ? 2 : 0;
}

/// The folder that holds p: "C:\a\b" -> "C:\a", "C:\a" -> "C:\", "a" -> "".
std::string Parent(std::string_view p) {
  while (p.size() > VolumeLen(p) + 1 && IsSep(p.back())) p.remove_suffix(1);
  size_t pos = p.find_last_of("\\/");
  if (pos == std::string_view::npos) return "";
  if (pos <= VolumeLen(p)) return std::string(p.substr(0, pos + 1));
  return std::string(p.substr(0, pos));
}

/// The last element of p.
std::string_view Base(std::string_view p) {
  while (!p.empty() && IsSep(p.back())) p.remove_suffix(1);
  size_t pos = p.find_last_of("\\/");
  return pos == std::string_view::npos ? p.substr(VolumeLen(p)) : p.substr(pos + 1);
}

std::vector<std::string> SplitList(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(';', start);
    out.emplace_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

std::string JoinList(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ';';
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (!IsSep(out.back())) out += '\\';
  while (!b.empty() && IsSep(b.front())) b.remove_prefix(1);
  out += b;
  return out;
}

std::string CleanPath(std::string_view p) {
  const size_t vol = VolumeLen(p);
  std::string out(p.substr(0, vol));
  std::string_view rest = p.substr(vol);
  const bool rooted = !rest.empty() && IsSep(rest.front());
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t pos = rest.find_first_of("\\/", start);
    std::string_view el = rest.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
    } else if (!el.empty() && el != ".") {
      parts.push_back(el);
    }
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  if (rooted) out += '\\';
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '\\';
    out += parts[i];
  }
  if (out.empty()) return ".";
  return out;
}

std::vector<std::string> CandidateRoots(const Host& host) {
  std::vector<std::string> roots;
  for (const char* var : {"ProgramW6432", "ProgramFiles", "ProgramFiles(x86)"}) {
    if (auto v = host.getenv(var); !v.empty()) roots.push_back(Join(v, "Git"));
  }
  if (auto v = host.getenv("LocalAppData"); !v.empty()) roots.push_back(Join(Join(v, "Programs"), "Git"));
  if (!host.git_on_path.empty()) {
    if (auto root = RootOfGit(host.git_on_path)) roots.push_back(*root);
  }
  if (!host.config_dir.empty()) roots.push_back(Join(host.config_dir, "quenlor\\toolchain\\git"));
  return roots;
}

std::optional<std::string> RootOfGit(std::string_view git_exe) {
  std::string dir = Parent(git_exe);
  if (dir.empty()) return std::nullopt;
  std::string_view name = Base(dir);
  if (EqualFold(name, "bin")) {
    std::string parent = Parent(dir);
    if (parent.empty()) return std::nullopt;
    std::string_view pname = Base(parent);
    if (EqualFold(pname, "mingw64") || EqualFold(pname, "usr")) {
      std::string root = Parent(parent);
      if (root.empty()) return std::nullopt;
      return root;
    }
    return parent;
  }
  if (EqualFold(name, "cmd")) {
    std::string parent = Parent(dir);
    if (parent.empty()) return std::nullopt;
    return parent;
  }
  return std::nullopt;
}

std::optional<Install> FromRoot(const std::string& root, const std::function<bool(const std::string&)>& is_file) {
  if (root.empty()) return std::nullopt;
  Install inst;
  inst.Root = root;
  for (const char* rel : {"usr\\bin\\sh.exe", "bin\\sh.exe"}) {
    if (std::string p = Join(root, rel); is_file(p)) {
      inst.Sh = p;
      break;
    }
  }
  if (inst.Sh.empty()) return std::nullopt;
  for (const char* rel : {"usr\\bin\\bash.exe", "bin\\bash.exe"}) {
    if (std::string p = Join(root, rel); is_file(p)) {
      inst.Bash = p;
      inst.Full = true;
      break;
    }
  }
  if (!inst.Full) inst.Bash = inst.Sh;
  const std::string mingw = Join(root, "mingw64\\bin");
  if (is_file(Join(mingw, "git.exe"))) inst.BinDirs.push_back(mingw);
  const std::string usr = Join(root, "usr\\bin");
  if (is_file(Join(usr, "sh.exe")) || is_file(Join(usr, "env.exe"))) inst.BinDirs.push_back(usr);
  return inst;
}

std::optional<Install> Find(const Host& host) {
  std::optional<Install> first;
  for (const auto& root : CandidateRoots(host)) {
    auto inst = FromRoot(root, host.is_file);
    if (!inst) continue;
    if (inst->Full) return inst;
    if (!first) first = std::move(inst);
  }
  return first;
}

std::optional<std::string> Tool(const Install& inst, std::string_view name,
                                const std::function<bool(const std::string&)>& is_file) {
  if (name == "sh") return inst.Sh;
  if (name == "bash") return inst.Bash;
  for (const auto& dir : inst.BinDirs) {
    if (std::string p = Join(dir, std::string(name) + ".exe"); is_file(p)) return p;
  }
  return std::nullopt;
}

std::vector<std::string> PrependPath(std::vector<std::string> env, const std::vector<std::string>& folders) {
  if (folders.empty()) return env;
  for (auto& kv : env) {
    if (kv.size() < 5 || !EqualFold(std::string_view(kv).substr(0, 5), "PATH=")) continue;
    std::vector<std::string> cleaned;
    for (const auto& f : folders) cleaned.push_back(CleanPath(f));
    std::vector<std::string> parts = folders;
    for (auto& old : SplitList(std::string_view(kv).substr(5))) {
      if (old.empty()) continue;
      std::string c = CleanPath(old);
      if (std::any_of(cleaned.begin(), cleaned.end(), [&](const std::string& f) { return EqualFold(f, c); })) {
        continue;
      }
      parts.push_back(std::move(old));
    }
    kv = kv.substr(0, 5) + JoinList(parts);
    return env;
  }
  env.push_back("PATH=" + JoinList(folders));
  return env;
}

std::optional<Mapped> Command(const Host& host, std::string_view program, const std::vector<std::string>& args,
                              const std::vector<std::string>& env) {
  auto tool = ToolName(program);
  if (!tool) return std::nullopt;
  auto inst = Find(host);
  if (!inst) return std::nullopt;
  auto path = Tool(*inst, *tool, host.is_file);
  if (!path) return std::nullopt;
  return internal::Finish(*tool, std::move(*path), args, PrependPath(env, inst->BinDirs));
}

}  // namespace quenlor::posixsh::windows
