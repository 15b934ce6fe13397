// Writing a flow spec's flows as Maestro files: the reverse of the import
// wherever Maestro has a counterpart. Labels become ".*"-wrapped patterns,
// fractions percentages, macros are expanded in place; what Maestro cannot
// express is approximated with a note or refused with an error.
#include <yaml-cpp/yaml.h>

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "tools/brindlecast/maestro.h"
#include "tools/brindlecast/runner.h"

namespace quenlor::brindlecast {

namespace {

// A value to write: text, a whole number, a bool or a mapping.
struct Out {
  enum Kind { kText, kInt, kBool, kMap };
  Kind kind = kText;
  std::string text;
  int64_t i = 0;
  bool b = false;
  std::map<std::string, Out> map;
};

Out Text(std::string s) {
  Out o;
  o.text = std::move(s);
  return o;
}
Out Int(int64_t i) {
  Out o;
  o.kind = Out::kInt;
  o.i = i;
  return o;
}
Out Bool(bool b) {
  Out o;
  o.kind = Out::kBool;
  o.b = b;
  return o;
}
Out Map(std::initializer_list<std::pair<const std::string, Out>> entries) {
  Out o;
  o.kind = Out::kMap;
  o.map = entries;
  return o;
}
// A command with its argument.
Out Command(const std::string& name, Out arg) { return Map({{name, std::move(arg)}}); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether the text, written plain, is one that a YAML 1.1 reader takes for
// something else than text: a bool (y, n, yes, no, on, off, true, false in
// any case), a number (with "_" between digits, in base 2, 8 or 16, or in
// base 60 as "12:30"), a date ("2001-12-14", maybe with a time after it),
// the merge key "<<" or the value key "=". It errs on the side of quoting:
// a few texts that only look like such forms are quoted too.
bool OtherInYaml11(std::string_view s) {
  static constexpr std::string_view kWords[] = {"y", "n", "yes", "no", "on", "off", "true", "false"};
  for (std::string_view w : kWords) {
    if (base::EqualFold(s, w)) return true;
  }
  if (s == "<<" || s == "=") return true;
  // A date: four digits, "-", one or two digits, "-", one or two digits.
  auto digits = [&](size_t at, size_t min, size_t max) {
    size_t n = 0;
    while (at + n < s.size() && n < max && IsDigit(s[at + n])) ++n;
    return n >= min ? n : 0;
  };
  if (digits(0, 4, 4) && s.size() > 4 && s[4] == '-') {
    if (size_t month = digits(5, 1, 2); month && 5 + month < s.size() && s[5 + month] == '-') {
      if (digits(6 + month, 1, 2)) return true;
    }
  }
  std::string_view n = s;
  if (!n.empty() && (n[0] == '+' || n[0] == '-')) n.remove_prefix(1);
  auto all_in = [](std::string_view t, std::string_view set) {
    return !t.empty() && t.find_first_not_of(set) == std::string_view::npos;
  };
  if (n.starts_with("0b")) return all_in(n.substr(2), "01_");
  if (n.starts_with("0x")) return all_in(n.substr(2), "0123456789abcdefABCDEF_");
  // Decimal, octal, base 60 and fractions: digits, "_", ":" and "." with
  // at least one digit, then maybe an exponent.
  if (const size_t e = n.find_first_of("eE"); e != std::string_view::npos) {
    std::string_view exp = n.substr(e + 1);
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.remove_prefix(1);
    if (!all_in(exp, "0123456789")) return false;
    n = n.substr(0, e);
  }
  return all_in(n, "0123456789_:.") && n.find_first_of("0123456789") != std::string_view::npos && n[0] != '_' &&
         n[0] != ':';
}

void Emit(YAML::Emitter& e, const Out& o) {
  switch (o.kind) {
    case Out::kText:
      // Text that a YAML 1.2 or 1.1 reader would take for a number, a bool
      // or nothing is quoted.
      if (maestro::PlainScalarKind(o.text) != maestro::Scalar::kText || OtherInYaml11(o.text)) {
        e << YAML::DoubleQuoted;
      }
      e << o.text;
      return;
    case Out::kInt:
      e << static_cast<long long>(o.i);
      return;
    case Out::kBool:
      e << o.b;
      return;
    case Out::kMap:
      e << YAML::BeginMap;
      for (const auto& [k, v] : o.map) {
        e << YAML::Key;
        Emit(e, Text(k));
        e << YAML::Value;
        Emit(e, v);
      }
      e << YAML::EndMap;
      return;
  }
}

base::Result<std::string> Document(const std::vector<Out>& items, const Out* mapping) {
  YAML::Emitter e;
  e.SetIndent(2);
  if (mapping) {
    Emit(e, *mapping);
  } else {
    e << YAML::BeginSeq;
    for (const Out& item : items) Emit(e, item);
    e << YAML::EndSeq;
  }
  if (!e.good()) return base::Fail(base::Format("encode yaml: %s", e.GetLastError()));
  return std::string(e.c_str()) + "\n";
}

std::string PointText(int64_t x, int64_t y) { return base::Format("%d,%d", x, y); }
std::string PctPoint(double x, double y) { return Pct(x) + "," + Pct(y); }

class Exporter {
 public:
  Exporter(const Spec& spec, std::string flow) : spec_(spec), flow_(std::move(flow)) {}

  std::vector<Out> cmds;
  std::vector<std::string> notes;

  base::Status Add(int depth, const Step& s) {
    using maestro::LabelPattern;
    // Macros calling macros many times over can stand for more commands
    // than memory holds: the expansion stops at a bound no real flow nears.
    // Steps are counted as well as commands, so that macros expanding to
    // nothing end as soon.
    ++expanded_;
    if (auto st = WithinBounds(); !st) return st;
    if (!s.do_.empty()) {
      if (depth > 8) return base::Fail(base::Format("macro recursion too deep at %q", s.do_));
      auto it = spec_.actions.find(s.do_);
      if (it == spec_.actions.end()) return base::Fail(base::Format("unknown action %q", s.do_));
      for (const Step& inner : it->second) {
        if (auto st = Add(depth + 1, inner); !st) return st;
      }
      return base::Ok();
    }
    if (s.wait > 0) {
      cmds.push_back(Command("waitForAnimationToEnd", Map({{"timeout", Int(s.wait)}})));
      notes.push_back(base::Format("wait %dms → waitForAnimationToEnd (Maestro has no fixed sleep)", s.wait));
      return base::Ok();
    }
    if (s.tap.size() == 2) return Push(Command("tapOn", Map({{"point", Text(PointText(s.tap[0], s.tap[1]))}})));
    if (s.tapFrac.size() == 2) {
      return Push(Command("tapOn", Map({{"point", Text(PctPoint(s.tapFrac[0], s.tapFrac[1]))}})));
    }
    if (!s.tapText.empty()) return Push(Command("tapOn", Text(LabelPattern(s.tapText))));
    if (!s.tapTextOpt.empty()) {
      return Push(Command("tapOn", Map({{"text", Text(LabelPattern(s.tapTextOpt))}, {"optional", Bool(true)}})));
    }
    if (!s.scrollTo.empty()) {
      return Push(Command("scrollUntilVisible", Map({{"element", Map({{"text", Text(LabelPattern(s.scrollTo))}})}})));
    }
    const int64_t wait_timeout = s.timeout >= 1 ? s.timeout : 8000;
    if (!s.waitFor.empty()) {
      return Push(Command("extendedWaitUntil",
                          Map({{"visible", Text(LabelPattern(s.waitFor))}, {"timeout", Int(wait_timeout)}})));
    }
    if (!s.waitForGone.empty()) {
      return Push(Command("extendedWaitUntil",
                          Map({{"notVisible", Text(LabelPattern(s.waitForGone))}, {"timeout", Int(wait_timeout)}})));
    }
    if (s.waitStable > 0) {
      cmds.push_back(Command("waitForAnimationToEnd", Map({{"timeout", Int(s.timeout >= 1 ? s.timeout : 20000)}})));
      if (s.stableThreshold > 0 || s.stableRegion.size() == 4) {
        notes.push_back("waitStable stableThreshold/stableRegion have no Maestro equivalent — dropped");
      }
      return base::Ok();
    }
    if (!s.text.empty()) return Push(Command("inputText", Text(s.text)));
    if (s.swipe.size() == 4) {
      return Push(Command("swipe", Map({{"start", Text(PointText(s.swipe[0], s.swipe[1]))},
                                        {"end", Text(PointText(s.swipe[2], s.swipe[3]))}})));
    }
    if (s.swipeFrac.size() == 4) {
      return Push(Command("swipe", Map({{"start", Text(PctPoint(s.swipeFrac[0], s.swipeFrac[1]))},
                                        {"end", Text(PctPoint(s.swipeFrac[2], s.swipeFrac[3]))}})));
    }
    if (!s.button.empty()) {
      if (base::EqualFold(s.button, "back")) return Push(Text("back"));
      std::string key = base::ToLower(s.button);
      for (char& c : key) {
        if (c == '_') c = ' ';
      }
      key[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(key[0])));
      return Push(Command("pressKey", Text(key)));
    }
    if (!s.openurl.empty()) return Push(Command("openLink", Text(s.openurl)));
    if (!s.action.empty()) {
      const std::string a = base::ToLower(s.action);
      if (a == "cold" || a == "reset" || a == "coldlaunch") return Push(Text("launchApp"));
      if (a == "stop" || a == "terminate") return Push(Text("stopApp"));
      if (a == "launch" || a == "relaunch" || a == "foreground") {
        return Push(Command("launchApp", Map({{"stopApp", Bool(false)}})));
      }
      if (a == "background") return Push(Command("pressKey", Text("Home")));
      return base::Fail(base::Format("unknown action %q", s.action));
    }
    if (!s.shot.empty()) {
      cmds.push_back(Command("takeScreenshot", Text(flow_ + "-" + s.shot)));
      if (!s.expect.empty()) cmds.push_back(Command("assertVisible", Text(LabelPattern(s.expect))));
      if (!s.expectGone.empty()) cmds.push_back(Command("assertNotVisible", Text(LabelPattern(s.expectGone))));
      return base::Ok();
    }
    return base::Fail(base::Format("empty or ambiguous step: %s", StepText(s)));
  }

  base::Status WithinBounds() const {
    if (cmds.size() > kMaxCommands || expanded_ > kMaxExpandedSteps) {
      return base::Fail("too many commands after macro expansion");
    }
    return base::Ok();
  }

 private:
  base::Status Push(Out cmd) {
    cmds.push_back(std::move(cmd));
    return base::Ok();
  }

  static constexpr size_t kMaxCommands = 100'000;
  static constexpr size_t kMaxExpandedSteps = 10 * kMaxCommands;

  const Spec& spec_;
  std::string flow_;
  size_t expanded_ = 0;
};

std::string AppFor(const Spec& spec, const std::string& platform) {
  for (const std::string& key : {base::ToLowerUnicode(platform), std::string("android"), std::string("ios")}) {
    auto it = spec.app.find(key);
    if (it != spec.app.end() && !it->second.empty()) return it->second;
  }
  return "";
}

}  // namespace

base::Result<MaestroExport> ExportMaestro(const Spec& spec, const std::string& platform, const std::string& only,
                                          const std::string& folder) {
  const std::string app = AppFor(spec, platform);
  if (auto st = base::MkdirAll(folder, 0755); !st) return base::Fail(st.error());
  MaestroExport result;
  for (const Flow& flow : spec.flows) {
    if (!only.empty() && only != flow.name) continue;
    Exporter ex(spec, flow.name);
    std::vector<Out> cmds;
    cmds.push_back(flow.reset ? Text("launchApp") : Command("launchApp", Map({{"stopApp", Bool(false)}})));
    const bool recording = flow.record == "gif" || flow.record == "mp4" || flow.record == "both";
    if (recording) cmds.push_back(Command("startRecording", Text(flow.name)));
    for (const Step& s : flow.steps) {
      if (auto st = ex.Add(0, s); !st) return base::Fail(base::Errorf("flow %q: %w", flow.name, st.error()));
    }
    if (auto st = ex.WithinBounds(); !st) return base::Fail(base::Errorf("flow %q: %w", flow.name, st.error()));
    for (Out& c : ex.cmds) cmds.push_back(std::move(c));
    if (recording) cmds.push_back(Text("stopRecording"));

    const Out header = Map({{"appId", Text(app)}, {"name", Text(flow.name)}});
    auto head = Document({}, &header);
    if (!head) return base::Fail(head.error());
    auto list = Document(cmds, nullptr);
    if (!list) return base::Fail(list.error());
    const std::string path = base::JoinPath(folder, SafeFileName(flow.name) + ".yaml");
    if (auto st = base::WriteFileAtomic(path, *head + "---\n" + *list, 0644); !st) return base::Fail(st.error());
    result.files.push_back(path);
    for (const std::string& note : ex.notes) result.notes.push_back(flow.name + ": " + note);
  }
  if (!only.empty() && result.files.empty()) return base::Fail(base::Format("no flow named %q", only));
  return result;
}

}  // namespace quenlor::brindlecast
