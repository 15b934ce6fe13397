#include "agent/internal/automations/validate.h"

#include <re2/re2.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "agent/internal/automations/cron.h"
#include "pkg/base/format.h"
#include "pkg/base/random.h"
#include "pkg/base/strings.h"
#include "pkg/base/url.h"

namespace quenlor::automations {

namespace {

RE2::Options QuietOptions() {
  RE2::Options opt;
  opt.set_log_errors(false);
  return opt;
}

const RE2& tagRe() {
  static const RE2 re("^[a-z0-9-]{1,32}$", QuietOptions());
  return re;
}

const RE2& secretRe() {
  static const RE2 re("^[A-Za-z_][A-Za-z0-9_]{0,127}$", QuietOptions());
  return re;
}

const RE2& envNameRe() { return secretRe(); }

const RE2& quietTimeRe() {
  static const RE2 re(R"(^([01]?\d|2[0-3]):[0-5]\d$)", QuietOptions());
  return re;
}

bool Matches(const RE2& re, std::string_view s) { return RE2::PartialMatch(s, re); }

// Nothing when the pattern compiles, else the compiler's message.
base::Status Compiles(const std::string& pattern) {
  RE2 re(pattern, QuietOptions());
  if (!re.ok()) return base::Fail(re.error());
  return base::Ok();
}

bool OneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed) {
    if (v == a) return true;
  }
  return false;
}

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

base::Status CheckPatterns(const PatternMap& m) {
  for (const auto& [key, patterns] : m) {
    if (key == "from") continue;
    for (const std::string& p : patterns) {
      if (auto st = Compiles(p); !st) return base::Fail(base::Errorf("match %q: %w", key, st.error()));
    }
  }
  return base::Ok();
}

}  // namespace

void normalize(Automation& a) {
  a.Name = std::string(base::TrimSpace(a.Name));
  a.Src.Tag = base::ToLower(a.Src.Tag);
  a.Filt.Match = cleanPatterns(a.Filt.Match);
  a.Filt.StartsWith = cleanPatterns(a.Filt.StartsWith);
  a.Filt.Exclude = cleanPatterns(a.Filt.Exclude);
  for (Action& act : a.Actions) {
    if (act.Type == "notify" && act.Level.empty()) act.Level = "info";
    if (act.Type == "run_llm") {
      if (act.Runtime.empty()) act.Runtime = "claude";
      if (!act.Perms) act.Perms = Permissions{};
      if (act.Perms->Mode.empty()) act.Perms->Mode = "ask";
    }
  }
}

PatternMap cleanPatterns(const PatternMap& m) {
  PatternMap out;
  for (const auto& [key, patterns] : m) {
    Patterns kept;
    for (const std::string& p : patterns) {
      if (Blank(p)) continue;
      bool seen = false;
      for (const std::string& k : kept) seen = seen || k == p;
      if (!seen) kept.push_back(p);
    }
    if (!kept.empty()) out.emplace(key, std::move(kept));
  }
  return out;
}

base::Status minEvery(int64_t sec) {
  if (sec == 0 || sec >= 10) return base::Ok();
  return base::Fail("everySec must be at least 10");
}

base::Status validateSource(const Source& s) {
  const std::string& type = s.Type;
  if (type == "schedule") {
    if (!s.Cron.empty()) {
      if (auto c = ParseCron(s.Cron); !c) return base::Fail(c.error());
    } else if (s.EverySec <= 0) {
      return base::Fail("schedule needs cron or everySec");
    }
    if (s.EverySec >= 1 && s.EverySec <= 9) return base::Fail("everySec must be at least 10");
    return base::Ok();
  }
  if (type == "http") {
    auto u = base::ParseURL(s.URL);
    if (!u || (u->scheme != "http" && u->scheme != "https") || u->HostPort().empty()) {
      return base::Fail("http needs an http(s) url");
    }
    return minEvery(s.EverySec);
  }
  if (type == "tcp") {
    if (s.Host.empty() || s.Port < 1 || s.Port > 65535) return base::Fail("tcp needs host and port");
    return minEvery(s.EverySec);
  }
  if (type == "imap") {
    if (s.Host.empty() || s.User.empty()) return base::Fail("imap needs host and user");
    if (!Matches(secretRe(), s.PasswordSecret)) return base::Fail("imap needs passwordSecret (a vault secret name)");
    return base::Ok();
  }
  if (type == "email" || type == "webhook") {
    if (!s.Tag.empty() && !Matches(tagRe(), s.Tag)) return base::Fail("tag must match [a-z0-9-]{1,32}");
    if (type == "webhook" && s.Sig) {
      const std::string& kind = s.Sig->Kind;
      if (!OneOf(kind, {"", "none", "github", "stripe", "hmac-sha256"})) {
        return base::Fail("signature.kind must be stripe, github, hmac-sha256 or none");
      }
      if (OneOf(kind, {"github", "stripe", "hmac-sha256"}) && !Matches(secretRe(), s.Sig->Secret)) {
        return base::Fail("signature.secret must name a vault secret");
      }
    }
    return base::Ok();
  }
  if (type == "script") {
    if (Blank(s.Command)) return base::Fail("command is required");
    for (const auto& [env, secret] : s.Secrets) {
      if (!Matches(envNameRe(), env) || !Matches(secretRe(), secret)) {
        return base::Fail("secrets must map ENV_NAME to SECRET_NAME");
      }
    }
    for (const auto& [env, value] : s.Env) {
      if (!Matches(envNameRe(), env)) return base::Fail("env names must be identifiers");
    }
    return base::Ok();
  }
  if (type == "command") {
    if (Blank(s.Command)) return base::Fail("command is required");
    if (!OneOf(s.EmitOn, {"", "nonzero", "change", "always"}))
      return base::Fail("emitOn must be nonzero, change or always");
    return minEvery(s.EverySec);
  }
  if (type == "process") {
    const int given = (s.PID > 0) + !s.Name.empty() + !s.Command.empty();
    if (given != 1) return base::Fail("process needs exactly one of pid, name or command");
    return base::Ok();
  }
  if (type == "log") {
    if (s.Path.empty() || s.Regex.empty()) return base::Fail("log needs path and regex");
    if (auto st = Compiles(s.Regex); !st) return base::Fail(base::Errorf("regex: %w", st.error()));
    return base::Ok();
  }
  return base::Fail(base::Format("unknown source type %q", type));
}

base::Status validateFilter(const Filter& f) {
  if (auto st = CheckPatterns(f.Match); !st) return st;
  return CheckPatterns(f.Exclude);
}

base::Status validateAction(const Action& act, const Automation& a) {
  if (act.Type == "notify") {
    if (!OneOf(act.Level, {"", "info", "high", "critical"})) return base::Fail("level must be info, high or critical");
    return base::Ok();
  }
  if (act.Type == "run_llm") {
    if (!OneOf(act.Runtime, {"", "claude", "pi"})) return base::Fail("runtime must be claude or pi");
    if (a.Project.empty()) return base::Fail("run_llm needs the automation's project");
    if (act.Perms && !OneOf(act.Perms->Mode, {"", "ask", "allow-list", "auto-approve"})) {
      return base::Fail("permissions.mode must be ask, allow-list or auto-approve");
    }
    return base::Ok();
  }
  return base::Fail(base::Format("unknown action type %q", act.Type));
}

base::Status Validate(const Automation& a) {
  if (Blank(a.Name)) return base::Fail("name is required");
  if (a.Name.size() > 120) return base::Fail("name is too long");
  if (!a.Project.empty() && !base::HasPrefix(a.Project, "/")) return base::Fail("project must be an absolute path");
  if (auto st = validateSource(a.Src); !st) return base::Fail(base::Errorf("source: %w", st.error()));
  if (auto st = validateFilter(a.Filt); !st) return base::Fail(base::Errorf("filter: %w", st.error()));
  if (a.Actions.empty()) return base::Fail("at least one action is required");
  for (size_t i = 0; i < a.Actions.size(); ++i) {
    if (auto st = validateAction(a.Actions[i], a); !st) {
      return base::Fail(base::Errorf("actions[%d]: %w", i, st.error()));
    }
  }
  // Events of these sources come from outside: an assistant acting on them
  // must not approve its own tool use.
  if (untrustedSource(a.Src.Type)) {
    for (size_t i = 0; i < a.Actions.size(); ++i) {
      const Action& act = a.Actions[i];
      if (act.Type == "run_llm" && act.Perms && act.Perms->Mode == "auto-approve") {
        return base::Fail(
            base::Format("actions[%d]: auto-approve isn't allowed for untrusted sources (mail, webhooks, scripts)", i));
      }
    }
  }
  const Limits& l = a.Lim;
  if (l.MaxRunsPerHour < 0 || l.MaxRunsPerHour > 120) return base::Fail("limits.maxRunsPerHour must be 0..120");
  if (l.CooldownSec < -1 || l.CooldownSec > 604800) return base::Fail("limits.cooldownSec out of range");
  if (l.WakeEveryMin != 0 && (l.WakeEveryMin < MinWakeEveryMin || l.WakeEveryMin > 1440)) {
    return base::Fail(base::Format("limits.wakeEveryMin must be 0 (off) or %d..1440 minutes", MinWakeEveryMin));
  }
  if (l.Helpers < 0 || l.Helpers > MaxHelpers)
    return base::Fail(base::Format("limits.helpers must be 0..%d", MaxHelpers));
  if (l.Quiet && (!Matches(quietTimeRe(), l.Quiet->Start) || !Matches(quietTimeRe(), l.Quiet->End))) {
    return base::Fail("limits.quietHours must be HH:MM");
  }
  return base::Ok();
}

std::string randB32(size_t n) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";
  std::array<unsigned char, 8> raw{};
  if (auto st = base::RandomFill(raw.data(), raw.size()); !st) {
    // Ids must not repeat; with no random source there is no safe way on.
    std::fprintf(stderr, "automations: %s\n", st.error().what());
    std::abort();
  }
  uint64_t bits = 0;
  for (unsigned char b : raw) bits = bits << 8 | b;
  // 64 bits make 13 characters of 5 bits, the last padded with one 0 bit.
  std::string out;
  for (int i = 0; i < 13 && out.size() < n; ++i) {
    const int shift = 64 - 5 * (i + 1);
    const uint64_t v = shift >= 0 ? bits >> shift : bits << -shift;
    out += kAlphabet[v & 31];
  }
  return out;
}

std::string newEventID() { return "e_" + randB32(12); }

std::string newAutomationID() { return "a_" + randB32(8); }

}  // namespace quenlor::automations
