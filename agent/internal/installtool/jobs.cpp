// Install jobs: the tool's record of each build it started in a terminal.
// A watcher per job reads the terminal's output until the build has ended
// (or, onto an emulator, until the app was launched), decides the outcome
// from the task's done marker and a few output patterns, and the views word
// the verdict for the assistant.
#include "agent/internal/installtool/jobs.h"

#include <re2/re2.h>

#include <algorithm>

#include "agent/internal/tasks/tasks.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::installtool {

namespace {

constexpr size_t kMaxJobs = 20;
constexpr size_t kMaxLine = 300;

struct Patterns {
  RE2 done{R"(__QUENLOR_DONE_(\d+)__)"};
  RE2 locked{R"((?i)because the device is locked|device is locked|Locked \(code)"};
  // One alternation of the launch lines: a single pass over the output.
  RE2 launched{
      "Logs for your project will appear below|› Opening .+ on |Successfully launched the app|"
      "Starting: Intent"};
  struct Trouble {
    std::unique_ptr<RE2> re;
    std::string text;   // the explanation; for a row with a group, the part before it
    std::string after;  // the part after the group
  };
  std::vector<Trouble> troubles;

  Patterns() {
    auto add = [this](std::string_view re, std::string text, std::string after = {}) {
      troubles.push_back({std::make_unique<RE2>(re), std::move(text), std::move(after)});
    };
    add("(?i)not been explicitly trusted by the user|invalid code signature, inadequate entitlements",
        "Installed, but the iPhone must trust it once: Settings → General → VPN & Device Management → their Apple "
        "ID → Trust. Then they open the app. Not a code problem.");
    add("(?is)Personal development teams.{0,120}?do(?:es)? not support the (.+?) capabilit",
        "A free Apple ID can't use ",
        ". Ask the user before changing code: either turn it off while they try the app (and say what stops "
        "working), or they join the Apple Developer Program.");
    add("(?i)maximum number of apps for free development profiles",
        "A free Apple ID allows only a few (2–3) of the user's apps on a phone at once, offloaded ones included: "
        "they delete one from the iPhone, then install again.");
    add("(?i)maximum App ID limit|up to 10 App IDs",
        "A free Apple ID can register 10 new app IDs a week: try again in a few days, or the user joins the Apple "
        "Developer Program.");
    add("(?i)cannot be registered to your development team|Failed Registering Bundle Identifier",
        "Someone else already uses this app's bundle ID. Ask the user, then give the app its own "
        "(ios.bundleIdentifier) and install again.");
    add("(?i)No code signing certificates are available|No Accounts:|requires a development team",
        "No Apple ID is signed in to Xcode on this Mac. The user signs in once: Xcode → Settings → Accounts → + (a "
        "free Apple ID works), then install again.");
  }
};

// Compiled once, on first use.
const Patterns& P() {
  static const Patterns* p = new Patterns();
  return *p;
}

// The length of the terminal escape sequence at the start of s (which
// begins with ESC), or 0 when none starts there: a control sequence (ESC [,
// parameters, intermediates, a final byte), an operating-system command
// ended by BEL or ESC \, a character-set selection (ESC ( or ESC ) and a
// letter or digit), or one of ESC =, ESC >, ESC c, ESC 7 and ESC 8. A build
// log is megabytes of text with an escape every few bytes; a plain scan
// keeps a watcher's poll at the cost of reading the text once.
size_t escapeLength(std::string_view s) {
  if (s.size() < 2) return 0;
  const unsigned char kind = s[1];
  size_t i = 2;
  auto in = [](unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; };
  switch (kind) {
    case '[': {
      while (i < s.size() && (in(s[i], '0', '9') || s[i] == ';' || s[i] == '?')) ++i;
      while (i < s.size() && in(s[i], ' ', '/')) ++i;
      return i < s.size() && in(s[i], '@', '~') ? i + 1 : 0;
    }
    case ']': {
      size_t end = s.find_first_of("\x07\x1b", i);
      if (end == std::string_view::npos) return 0;
      if (s[end] == '\x07') return end + 1;
      return end + 1 < s.size() && s[end + 1] == '\\' ? end + 2 : 0;
    }
    case '(':
    case ')':
      return s.size() > 2 && (in(s[2], 'a', 'z') || in(s[2], 'A', 'Z') || in(s[2], '0', '9')) ? 3 : 0;
    case '=':
    case '>':
    case 'c':
    case '7':
    case '8':
      return 2;
    default:
      return 0;
  }
}

}  // namespace

std::string StripEscapes(std::string_view out) {
  std::string s;
  s.reserve(out.size());
  size_t from = 0;
  for (;;) {
    size_t esc = out.find('\x1b', from);
    if (esc == std::string_view::npos) break;
    size_t n = escapeLength(out.substr(esc));
    s.append(out.substr(from, esc - from));
    if (n == 0) {
      s.push_back('\x1b');
      n = 1;
    }
    from = esc + n;
  }
  s.append(out.substr(from));
  return s;
}

namespace {

std::string stripAnsi(std::string_view out) { return StripEscapes(out); }

// The exit status of the last done marker, or -1 when there is none.
int lastDone(std::string_view out) {
  re2::StringPiece in(out.data(), out.size());
  re2::StringPiece num;
  int code = -1;
  while (RE2::FindAndConsume(&in, P().done, &num)) {
    auto n = base::ParseInt(std::string_view(num.data(), num.size()));
    code = n && *n <= 0x7fffffff ? static_cast<int>(*n) : 255;
  }
  return code;
}

std::string_view trimRight(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string Tail(std::string_view out, int lines) {
  std::string text = stripAnsi(out);
  RE2::GlobalReplace(&text, P().done, "");
  std::vector<std::string> kept;
  size_t end = text.size();
  while (static_cast<int>(kept.size()) < lines) {
    size_t nl = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
    size_t start = nl == std::string::npos ? 0 : nl + 1;
    std::string_view line(text.data() + start, end - start);
    line = trimRight(line, "\r");
    if (auto cr = line.rfind('\r'); cr != std::string_view::npos) line.remove_prefix(cr + 1);
    line = trimRight(line, " \t\r");
    if (!base::TrimSpace(line).empty()) {
      if (line.size() > kMaxLine) {
        kept.push_back(std::string(base::TruncateUTF8(line, kMaxLine)) + "…");
      } else {
        kept.emplace_back(line);
      }
    }
    if (nl == std::string::npos) break;
    end = nl;
  }
  std::reverse(kept.begin(), kept.end());
  return base::Join(kept, '\n');
}

bool Launched(std::string_view out) {
  std::string text = stripAnsi(out);
  return RE2::PartialMatch(text, P().launched);
}

std::optional<std::string> TroubleFor(std::string_view out) {
  re2::StringPiece in(out.data(), out.size());
  for (const auto& t : P().troubles) {
    if (t.re->NumberOfCapturingGroups() > 0) {
      std::string group;
      if (RE2::PartialMatch(in, *t.re, &group)) return t.text + group + t.after;
    } else if (RE2::PartialMatch(in, *t.re)) {
      return t.text;
    }
  }
  return std::nullopt;
}

bool Job::running() {
  std::lock_guard<std::mutex> lock(mu);
  return state == "running";
}

nlohmann::json Job::brief() {
  std::lock_guard<std::mutex> lock(mu);
  return {{"id", ID}, {"kind", Kind}, {"target", Target}, {"state", state}};
}

nlohmann::json Job::view(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu);
  nlohmann::json v = {{"id", ID}, {"kind", Kind}, {"platform", Platform}, {"target", Target}, {"state", state}};
  const Clock::time_point until = state == "running" ? now : ended;
  v["minutes"] = std::chrono::duration_cast<std::chrono::minutes>(until - Started).count();
  v["log_tail"] = Tail(out, 30);
  if (!emuErr.empty()) v["emulator_error"] = "The emulator didn't start: " + emuErr;
  if (state == "failed") {
    v["exit"] = exit;
    auto why = TroubleFor(stripAnsi(out));
    v["result"] = why ? *why : "The build failed: read log_tail, fix the cause in the project, then start it again.";
  } else if (state == "done" && Kind == "phone") {
    v["result"] = locked ? "Installed on " + Target +
                               ", but it couldn't open because the phone was locked: the user unlocks it and taps "
                               "the app."
                         : "Installed and opened on " + Target + ".";
  } else if (state == "done") {
    v["result"] =
        "The app is running on the emulator. Give the user the link to watch it on their phone; it keeps reloading "
        "as you change the code.";
  } else if (state == "lost") {
    v["result"] = "Quenlor lost track of this build (it may have restarted). Start it again.";
  }
  return v;
}

bool Job::poll(const base::Result<TermOutput>& r) {
  std::lock_guard<std::mutex> lock(mu);
  if (state != "running") return true;
  if (r) out = r->bytes;
  if (r && r->running && Kind == "emulator" && Launched(out)) {
    state = "done";
    exit = 0;
  } else if (!r) {
    state = "lost";
  } else if (!r->running) {
    exit = lastDone(out);
    if (exit < 0) {
      state = "failed";
    } else if (exit == 0) {
      state = "done";
    } else if (Kind == "phone" && RE2::PartialMatch(out, P().locked)) {
      state = "done";
      locked = true;
    } else {
      state = "failed";
    }
  } else {
    return false;
  }
  ended = Clock::now();
  return true;
}

std::chrono::milliseconds Tool::jobPoll() const {
  return d_.Poll > std::chrono::milliseconds::zero() ? d_.Poll : std::chrono::milliseconds(2000);
}

base::Result<std::string> Tool::startTask(const std::string& dir, const std::string& task, const Object& opts) {
  if (!d_.Term) return base::Fail("terminals are off on this computer");
  if (!d_.Tasks) return base::Fail("task scripts aren't set up on this agent");
  auto cmd = d_.Tasks->Command({std::string(tasks::kSentinel), task, base::EncodeJSON(opts)}, dir, true);
  if (!cmd) return base::Fail(cmd.error());
  v1::TerminalCreate req;
  req.set_cols(120);
  req.set_rows(40);
  req.set_command(cmd->Program);
  for (const auto& a : cmd->Args) req.add_args(a);
  req.set_cwd(dir);
  return d_.Term->CreateTask(req);
}

std::shared_ptr<Job> Tool::addJob(std::shared_ptr<Job> j) {
  j->Started = Job::Clock::now();
  {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(j);
    if (jobs_.size() > kMaxJobs) jobs_.erase(jobs_.begin(), jobs_.end() - kMaxJobs);
  }
  tasks_.Go([this, j] { watch(j); });
  return j;
}

void Tool::watch(std::shared_ptr<Job> j) {
  for (;;) {
    base::Result<TermOutput> r = d_.Term ? d_.Term->Output(j->ID) : base::Fail("terminals are off");
    if (j->poll(r)) {
      j->done.Raise();
      return;
    }
    if (stop_.WaitFor(jobPoll())) return;
  }
}

std::shared_ptr<Job> Tool::runningFor(std::string_view kind, std::string_view key) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& j : jobs_) {
    if (j->Kind == kind && (j->Device == key || j->Target == key) && j->running()) return j;
  }
  return nullptr;
}

void Tool::stopOpenApps() {
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& j : jobs_) {
      if (j->Kind == "emulator" && !j->running()) ids.push_back(j->ID);
    }
  }
  if (!d_.Term) return;
  for (const auto& id : ids) {
    auto r = d_.Term->Output(id);
    if (r && r->running) (void)d_.Term->Kill(id);
  }
}

nlohmann::json Tool::jobsOut() {
  std::vector<std::shared_ptr<Job>> newest;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = jobs_.rbegin(); it != jobs_.rend() && newest.size() < 5; ++it) newest.push_back(*it);
  }
  nlohmann::json out = nlohmann::json::array();
  for (const auto& j : newest) out.push_back(j->brief());
  return out;
}

}  // namespace quenlor::installtool
