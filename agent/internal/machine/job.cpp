// Reading a step script's output: terminal escapes dropped, the xcodes
// stage and percentage lines turned into the step's message, and sudo's or
// xcodes' questions turned into a Prompt.
#include "agent/internal/machine/job.h"

#include <re2/re2.h>
#include <unistd.h>

#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::machine {
namespace {

// Patterns for the output of a running step, compiled once.
const RE2& AnsiRe() {
  static const RE2 re("\x1b(\\[[0-9;?]*[ -/]*[@-~]|\\][^\x07\x1b]*(\x07|\x1b\\\\)|[@-Z\\\\-_])");
  return re;
}
const RE2& XcodesStepRe() {
  static const RE2 re("^\\((\\d+)/(\\d+)\\)\\s+(.*)$");
  return re;
}
const RE2& XcodeVerRe() {
  static const RE2 re("Xcode (\\d+(?:\\.\\d+)?)(?:\\.0)?(?:\\.\\d+)?(?:\\+\\w+)?");
  return re;
}
const RE2& PctRe() {
  static const RE2 re("(\\d+)%");
  return re;
}
const RE2& SmsToRe() {
  static const RE2 re("(?i)digit code sent to (.+?):?\\s*$");
  return re;
}
// Questions of xcodes on an unfinished line.
const RE2& AppleIDAskRe() {
  static const RE2 re("(?i)apple id:\\s*$");
  return re;
}
const RE2& PasswordAskRe() {
  static const RE2 re("(?i)password:\\s*$");
  return re;
}
const RE2& CodeAskRe() {
  static const RE2 re("(?i)code[^:]*:\\s*$");
  return re;
}

constexpr size_t kTailLines = 20;
constexpr size_t kMaxPartial = 4096;
constexpr size_t kMaxErrorLine = 600;

std::string Clean(std::string s) {
  RE2::GlobalReplace(&s, AnsiRe(), "");
  return std::string(base::TrimSpace(s));
}

}  // namespace

void Job::Line(std::string raw) {
  std::string line = Clean(std::move(raw));
  if (line.empty()) return;
  tail.push_back(line);
  if (tail.size() > kTailLines) tail.pop_front();
  last_line = line;
  std::string v;
  if (RE2::PartialMatch(line, XcodeVerRe(), &v)) version = v;
  std::string to;
  if (RE2::PartialMatch(line, SmsToRe(), &to)) code_to = to;
  std::string n, m, text, pct;
  if (RE2::FullMatch(line, XcodesStepRe(), &n, &m, &text)) {
    stage = text + " (" + n + "/" + m + ")";
    if (!version.empty() && text.find("Xcode") == std::string::npos) stage = "Xcode " + version + ": " + stage;
    message = stage;
  } else if (!stage.empty() && RE2::PartialMatch(line, PctRe(), &pct)) {
    message = stage + " " + pct + "%";
  } else {
    message = line;
  }
}

void Job::Feed(std::string_view data) {
  last_output = std::chrono::steady_clock::now();
  partial.append(data);
  bool asked_sudo = false;
  for (size_t at; (at = partial.find(marker)) != std::string::npos;) {
    partial.erase(at, marker.size());
    asked_sudo = true;
  }
  size_t start = 0;
  for (size_t i = 0; i < partial.size(); i++) {
    if (partial[i] == '\n' || partial[i] == '\r') {
      Line(partial.substr(start, i - start));
      start = i + 1;
    }
  }
  partial.erase(0, start);
  if (partial.size() > kMaxPartial) {
    Line(partial);
    partial.clear();
  }
  if (asked_sudo) {
    prompt = Prompt{"Password for sudo", "The password you sign in to this computer with, for: " + title, true};
    return;
  }
  std::string ask = Clean(partial);
  if (ask.empty()) return;
  if (RE2::PartialMatch(ask, PasswordAskRe())) {
    prompt = Prompt{ask, "", true};
  } else if (RE2::PartialMatch(ask, AppleIDAskRe())) {
    prompt = Prompt{ask, "", false};
  } else if (RE2::PartialMatch(ask, CodeAskRe())) {
    prompt = Prompt{ask, code_to.empty() ? "" : "Sent to " + code_to, false};
  }
}


void Job::End(const base::ExitStatus& status, bool was_canceled) {
  if (!partial.empty()) Line(partial);
  partial.clear();
  running = false;
  prompt.reset();
  ok = status.ok() && !was_canceled;
  if (was_canceled) {
    error = "Canceled.";
  } else if (!status.ok()) {
    error = last_line.empty() ? "The step failed (" + status.ToString() + ")."
                              : std::string(base::TruncateUTF8(last_line, kMaxErrorLine)) + " (" +
                                    status.ToString() + ")";
  }
  if (in_fd >= 0) {
    ::close(in_fd);
    in_fd = -1;
  }
}

Job::~Job() {
  if (in_fd >= 0) ::close(in_fd);
}

}  // namespace quenlor::machine
