#include "agent/internal/term/status.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <span>

#include "agent/internal/term/screen.h"
#include "agent/internal/term/screen_text.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::term {
namespace {

using namespace std::chrono_literals;

// How many screen lines the line heuristics look at, and how long a last
// line may be.
constexpr size_t kScreenLines = 6;
constexpr size_t kMaxLastLine = 120;
// Output within this long of input is taken for its echo.
constexpr auto kEchoWindow = 400ms;
// Output this recent means the program is active...
constexpr auto kActiveWindow = 3s;
// ...and none for this long means it has gone quiet.
constexpr auto kQuietAfter = 1500ms;

// Compared after lower-casing.
constexpr std::array<std::string_view, 47> kInteractive = {
    "aider", "amp",   "bash",       "btop",   "claude",  "cmd",    "codex",  "copilot", "cursor-agent", "dash",
    "droid", "emacs", "fish",       "gemini", "grok",    "herdr",  "htop",   "hx",      "irb",          "kimi",
    "less",  "man",   "micro",      "more",   "mosh",    "mysql",  "nano",   "node",    "nvim",         "opencode",
    "pi",    "psql",  "pwsh",       "python", "python3", "qwen",   "screen", "sh",      "sqlite3",      "ssh",
    "tmux",  "top",   "powershell", "vi",     "vim",     "zellij", "zsh",
};

const RE2& QuestionRE() {
  static const RE2 re(
      "(?i)(\\(y/n\\)|\\[y/n\\]|\\(yes/no\\)|\\[yes/no\\]|do you want to|would you like to|press enter to|"
      "allow (this|once|always)|approve\\b|\\? \\(y\\)|\xE2\x9D\xAF ?1\\. yes)");
  return re;
}

const RE2& PromptRE() {
  static const RE2 re("^[^\\s$%#>\xE2\x9D\xAF]{0,60}( [^$%#>\xE2\x9D\xAF]{0,40})?([$#>\xE2\x9D\xAF]| %)( .*)?$");
  return re;
}

// The last kScreenLines lines.
std::span<const std::string> Bottom(const std::vector<std::string>& lines) {
  const size_t n = std::min(lines.size(), kScreenLines);
  return std::span<const std::string>(lines).subspan(lines.size() - n);
}

}  // namespace

std::string ParseStatusReport(std::string_view report) {
  std::string state;
  for (const std::string& raw : base::Split(report, ';')) {
    std::string_view field = base::TrimSpace(raw);
    if (size_t eq = field.find('='); eq != std::string_view::npos) {
      std::string_view key = field.substr(0, eq);
      if (key == "state" || key == "s") state = std::string(field.substr(eq + 1));
    } else if (state.empty()) {
      state = std::string(field);
    }
  }
  state = base::ToLower(state);
  if (state == "busy" || state == "working") return std::string(kStatusWorking);
  if (state == "done" || state == "finished") return std::string(kStatusDone);
  if (state == "idle") return std::string(kStatusIdle);
  if (state == "error" || state == "failed") return std::string(kStatusError);
  if (state == "blocked" || state == "waiting" || state == "needs_input") return std::string(kStatusNeedsYou);
  return {};
}

bool IsInteractiveProgram(std::string_view name) {
  if (name.empty() || name.size() > 16) return false;
  const std::string lower = base::ToLower(name);
  return std::find(kInteractive.begin(), kInteractive.end(), lower) != kInteractive.end();
}

bool ScreenAsksQuestion(const std::vector<std::string>& lines) {
  for (const std::string& line : Bottom(lines)) {
    if (RE2::PartialMatch(line, QuestionRE())) return true;
  }
  return false;
}

std::string LastLineOf(const std::vector<std::string>& lines) {
  std::string_view fallback;
  std::string_view result;
  bool found = false;
  const auto bottom = Bottom(lines);
  for (auto it = bottom.rbegin(); it != bottom.rend(); ++it) {
    std::string_view line = TrimSpaceText(*it);
    if (line.empty()) continue;
    if (fallback.empty()) fallback = line;
    if (!RE2::PartialMatch(line, PromptRE())) {
      result = line;
      found = true;
      break;
    }
  }
  return std::string(base::CutRunes(found ? result : fallback, kMaxLastLine));
}

void SessionStatus::HandleOSC(std::string_view payload) {
  if (payload.starts_with("7501;")) {
    reported = ParseStatusReport(payload.substr(5));
  } else if (payload.starts_with("133;")) {
    shell_marks = true;
    if (payload.size() > 4) {
      const char mark = payload[4];
      if (mark == 'C') {
        cmd_running = true;
      } else if (mark == 'D' || mark == 'A') {
        cmd_running = false;
      }
    }
  }
}

std::string SessionStatus::Evaluate(Time now, bool viewed, std::string_view fg_name, bool fg_busy, bool fg_known,
                                    const std::function<std::string(size_t)>& tail) {
  if (!read_at || last_output != read_at) {
    const std::vector<std::string> lines = PlainLines(tail ? tail(kStatusTailBytes) : std::string());
    last_line = LastLineOf(lines);
    asks = ScreenAsksQuestion(lines);
    read_at = last_output;
  }
  const bool busy = shell_marks ? cmd_running : (fg_known ? fg_busy : true);
  const bool active =
      last_output && now - *last_output < kActiveWindow && (!last_input || *last_output - *last_input > kEchoWindow);
  const bool quiet = !last_output || now - *last_output >= kQuietAfter;

  std::string_view next;
  if (!reported.empty() && reported != kStatusDone && reported != kStatusIdle) {
    next = reported;
  } else if (bell_unseen && !viewed) {
    next = kStatusNeedsYou;
  } else if (busy && quiet && asks) {
    next = kStatusNeedsYou;
  } else if (busy && (active || (fg_known && !IsInteractiveProgram(fg_name)))) {
    next = kStatusWorking;
  } else {
    next = kStatusIdle;
  }

  if (!viewed && current == kStatusWorking && (next == kStatusIdle || reported == kStatusDone)) done_unseen = true;
  if (viewed) {
    bell_unseen = false;
    done_unseen = false;
  }
  if (next == kStatusIdle && done_unseen) return std::string(kStatusDone);
  return std::string(next);
}

}  // namespace quenlor::term
