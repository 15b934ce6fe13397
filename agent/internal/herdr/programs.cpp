// Program detection: the foreground program of a plain pane as a short label.
#include <algorithm>

#include "agent/internal/herdr/internal.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::herdr {

namespace {

constexpr size_t kMaxLabel = 24;
constexpr Duration kProcessInfoDeadline{1000};

// A program's name from its path: one leading "-" cut (login shells),
// backslashes read as slashes, the last element, then ".exe" and ".EXE" cut.
std::string baseName(std::string_view arg) {
  if (!arg.empty() && arg[0] == '-') arg.remove_prefix(1);
  std::string p(arg);
  std::replace(p.begin(), p.end(), '\\', '/');
  std::string name = base::PathBase(p);
  for (std::string_view ext : {".exe", ".EXE"}) {
    if (name.size() > 3 && base::HasSuffix(name, ext)) name.resize(name.size() - ext.size());
  }
  return name;
}

std::string text(const json& j, const char* key) { return base::GetString(j, key).value_or(""); }

int64_t number(const json& j, const char* key) { return base::GetInt(j, key).value_or(0); }

std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  for (auto w : base::Fields(s)) out.emplace_back(w);
  return out;
}

}  // namespace

const std::set<std::string>& shells() {
  static const std::set<std::string> names = {"sh", "bash",   "zsh",   "fish", "dash",       "ksh", "tcsh", "csh",
                                              "nu", "elvish", "xonsh", "pwsh", "powershell", "cmd", "login"};
  return names;
}

const std::set<std::string>& interpreters() {
  static const std::set<std::string> names = {"node", "python", "python3", "ruby", "perl", "bun", "deno", "php"};
  return names;
}

std::string programName(const json& process_info) {
  if (!process_info.is_object()) return "";
  auto pi = process_info.find("process_info");
  if (pi == process_info.end() || !pi->is_object()) return "";
  auto procs = pi->find("foreground_processes");
  if (procs == pi->end() || !procs->is_array() || procs->empty()) return "";
  const int64_t group = number(*pi, "foreground_process_group_id");
  const int64_t shell = number(*pi, "shell_pid");

  const json* lead = nullptr;
  for (const auto& p : *procs) {
    if (p.is_object() && number(p, "pid") == group) {
      lead = &p;
      break;
    }
  }
  if (lead == nullptr) lead = &(*procs)[0];
  if (!lead->is_object()) return "";
  if (shell != 0 && shell == number(*lead, "pid")) return "";

  std::vector<std::string> args;
  if (auto argv = lead->find("argv"); argv != lead->end() && argv->is_array()) {
    for (const auto& a : *argv) {
      if (a.is_string()) args.push_back(a.get<std::string>());
    }
  }
  if (args.empty()) {
    std::string cmdline = text(*lead, "cmdline");
    args = words(cmdline.empty() ? text(*lead, "argv0") : cmdline);
  }
  if (args.empty()) args.push_back(text(*lead, "name"));

  std::string prog = baseName(args[0]);
  if (prog.empty() || prog == ".") return "";
  if (shells().count(base::ToLower(prog)) > 0) return "";

  std::string label = prog;
  size_t rest = 1;
  if (interpreters().count(prog) > 0 && args.size() > 1 && !base::HasPrefix(args[1], "-")) {
    label = baseName(args[1]);
    rest = 2;
  }
  for (size_t i = rest; i < args.size(); ++i) {
    std::string arg = args[i].find('/') != std::string::npos ? base::PathBase(args[i]) : args[i];
    if (label.size() + 1 + arg.size() > kMaxLabel) break;
    label += " " + arg;
  }
  if (base::RuneCount(label) > kMaxLabel) label = std::string(base::CutRunes(label, kMaxLabel - 1)) + "…";
  return label;
}

void programs(Watcher::State& w, session& s, Table& rows, const base::Stop& stop) {
  {
    std::lock_guard lock(w.mu);
    if (s.noProcInfo) return;
  }
  for (auto& [id, a] : rows) {
    if (!a.Kind.empty()) continue;
    if (stop.Raised()) return;
    auto raw =
        callDeadline(stop, s.socket, "pane.process_info", json{{"pane_id", a.PaneID}}, kProcessInfoDeadline, true);
    base::Result<json> info = raw ? decodeResult(*raw) : base::Result<json>(std::unexpected(raw.error()));
    if (info) {
      a.Program = programName(*info);
      continue;
    }
    if (IsAPIError(info.error()) && info.error().message().find("unknown variant") != std::string::npos) {
      std::lock_guard lock(w.mu);
      s.noProcInfo = true;
      return;
    }
    std::lock_guard lock(w.mu);
    if (auto old = s.agents.find(id); old != s.agents.end()) a.Program = old->second.Program;
  }
}

void updatePrograms(Watcher::State& w, session& s, const base::Stop& stop) {
  Table rows;
  {
    std::lock_guard lock(w.mu);
    bool plain = false;
    for (const auto& [id, a] : s.agents) plain = plain || a.Kind.empty();
    if (!plain) return;
    rows = s.agents;
  }
  programs(w, s, rows, stop);
  bool changed = false;
  {
    std::lock_guard lock(w.mu);
    for (const auto& [id, a] : rows) {
      auto it = s.agents.find(id);
      if (it == s.agents.end() || it->second.Program == a.Program) continue;
      it->second.Program = a.Program;
      changed = true;
    }
  }
  if (changed) w.changed("", "");
}

}  // namespace quenlor::herdr
