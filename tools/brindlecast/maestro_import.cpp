// Reading Maestro flows into the flow spec.
//
// A Maestro file is a stream of YAML documents: a header mapping (appId,
// name) and a list of commands, each a bare name or a mapping of one name to
// its argument. The YAML is first turned into plain values (text, whole
// number, fraction, bool, list, mapping), read the way YAML's core schema
// reads them, so that `timeout: 15000` is a number, `optional: true` a bool
// and `"15000"` text. Selectors match visible text only.
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/safepath/safepath.h"
#include "tools/brindlecast/maestro.h"
#include "tools/brindlecast/runner.h"

namespace quenlor::brindlecast {

namespace {

using maestro::Scalar;

// A decoded YAML value.
struct Value {
  enum Kind { kNull, kText, kInt, kFloat, kBool, kList, kMap, kOtherMap };
  Kind kind = kNull;
  std::string text;
  int64_t i = 0;
  double f = 0;
  bool b = false;
  std::vector<Value> list;           // kList; kOtherMap: each key followed by its value
  std::map<std::string, Value> map;  // kMap: a mapping whose keys are all text
};

const Value kNone;

// How many values one file may decode to: aliases can make a small file
// stand for a huge tree, and no real flow comes near this.
constexpr size_t kMaxValues = 1u << 16;
constexpr int kMaxDepth = 200;
constexpr size_t kMaxFileBytes = 16u << 20;

// The value in the default form of the messages: lists as [a b], mappings
// as map[k:v] with the keys in order, nothing as <nil>.
std::string ValueText(const Value& v) {
  switch (v.kind) {
    case Value::kNull:
      return "<nil>";
    case Value::kText:
      return v.text;
    case Value::kInt:
      return std::to_string(v.i);
    case Value::kFloat:
      return NumberText(v.f);
    case Value::kBool:
      return v.b ? "true" : "false";
    case Value::kList: {
      std::vector<std::string> items;
      for (const Value& e : v.list) items.push_back(ValueText(e));
      return base::ListText(items);
    }
    case Value::kMap: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : v.map) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + ValueText(e);
      }
      return out + "]";
    }
    case Value::kOtherMap: {
      std::vector<std::pair<std::string, std::string>> pairs;
      for (size_t j = 0; j + 1 < v.list.size(); j += 2) {
        pairs.emplace_back(ValueText(v.list[j]), ValueText(v.list[j + 1]));
      }
      std::sort(pairs.begin(), pairs.end());
      std::string out = "map[";
      for (size_t j = 0; j < pairs.size(); ++j) out += (j ? " " : "") + pairs[j].first + ":" + pairs[j].second;
      return out + "]";
    }
  }
  return "";
}

Value ScalarValue(const std::string& s, Scalar kind) {
  Value v;
  v.text = s;
  switch (kind) {
    case Scalar::kNull:
      v.kind = Value::kNull;
      return v;
    case Scalar::kBool:
      v.kind = Value::kBool;
      v.b = s[0] == 't' || s[0] == 'T';
      return v;
    case Scalar::kInt: {
      std::string_view digits = s;
      int base = 10;
      if (digits.starts_with("0x")) {
        digits.remove_prefix(2);
        base = 16;
      } else if (digits.starts_with("0o")) {
        digits.remove_prefix(2);
        base = 8;
      } else if (digits.starts_with("+")) {
        digits.remove_prefix(1);
      }
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v.i, base);
      if (ec == std::errc() && end == digits.data() + digits.size()) {
        v.kind = Value::kInt;
        return v;
      }
      if (base != 10) {  // too large for a number: it stays text
        v.kind = Value::kText;
        return v;
      }
      v.kind = Value::kFloat;
      v.f = std::strtod(s.c_str(), nullptr);
      return v;
    }
    case Scalar::kFloat: {
      v.kind = Value::kFloat;
      std::string_view t = s;
      const bool negative = t.starts_with("-");
      if (t.starts_with("+") || t.starts_with("-")) t.remove_prefix(1);
      if (t.starts_with(".") && (t[1] == 'i' || t[1] == 'I')) {
        v.f = std::numeric_limits<double>::infinity();
      } else if (t.starts_with(".") && (t[1] == 'n' || t[1] == 'N')) {
        v.f = std::numeric_limits<double>::quiet_NaN();
      } else {
        v.f = std::strtod(std::string(t).c_str(), nullptr);
      }
      if (negative) v.f = -v.f;
      return v;
    }
    case Scalar::kText:
      v.kind = Value::kText;
      return v;
  }
  return v;
}

base::Result<Value> Decode(const YAML::Node& n, int depth, size_t& budget) {
  if (depth > kMaxDepth) return base::Fail("values nested too deeply");
  if (budget == 0) return base::Fail("too many values (are aliases expanding?)");
  --budget;
  Value v;
  switch (n.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return v;
    case YAML::NodeType::Scalar: {
      const std::string& tag = n.Tag();
      // "!" marks a quoted scalar; an explicit string tag is text too.
      if (tag == "!" || tag == "tag:yaml.org,2002:str") return ScalarValue(n.Scalar(), Scalar::kText);
      return ScalarValue(n.Scalar(), maestro::PlainScalarKind(n.Scalar()));
    }
    case YAML::NodeType::Sequence:
      v.kind = Value::kList;
      for (const YAML::Node& item : n) {
        auto e = Decode(item, depth + 1, budget);
        if (!e) return e;
        v.list.push_back(std::move(*e));
      }
      return v;
    case YAML::NodeType::Map: {
      std::vector<Value> pairs;
      bool text_keys = true;
      for (const auto& kv : n) {
        auto k = Decode(kv.first, depth + 1, budget);
        if (!k) return k;
        auto e = Decode(kv.second, depth + 1, budget);
        if (!e) return e;
        if (k->kind != Value::kText) text_keys = false;
        pairs.push_back(std::move(*k));
        pairs.push_back(std::move(*e));
      }
      if (!text_keys) {
        v.kind = Value::kOtherMap;
        v.list = std::move(pairs);
        return v;
      }
      v.kind = Value::kMap;
      for (size_t j = 0; j < pairs.size(); j += 2) {
        // A key given twice would silently lose one of its values.
        if (!v.map.emplace(pairs[j].text, std::move(pairs[j + 1])).second) {
          return base::Fail(base::Format("line %d: mapping key %q already defined", n.Mark().line + 1, pairs[j].text));
        }
      }
      return v;
    }
  }
  return v;
}

const Value& Key(const Value& m, const std::string& key) {
  if (m.kind != Value::kMap) return kNone;
  auto it = m.map.find(key);
  return it == m.map.end() ? kNone : it->second;
}
bool Has(const Value& m, const std::string& key) { return m.kind == Value::kMap && m.map.contains(key); }
std::optional<std::string> TextOf(const Value& v) {
  if (v.kind != Value::kText) return std::nullopt;
  return v.text;
}
// Text that is there and not empty.
std::optional<std::string> NonEmptyText(const Value& v) {
  if (v.kind != Value::kText || v.text.empty()) return std::nullopt;
  return v.text;
}
std::optional<bool> BoolOf(const Value& v) {
  if (v.kind != Value::kBool) return std::nullopt;
  return v.b;
}

// A number truncated toward zero, kept within the range of the result.
int64_t Truncate(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// The mapping's timeout: a whole number, a fraction truncated, else 0.
int64_t TimeoutOf(const Value& m) {
  const Value& t = Key(m, "timeout");
  if (t.kind == Value::kInt) return t.i;
  if (t.kind == Value::kFloat) return Truncate(t.f);
  return 0;
}

// The last element of a path written with "/" or "\\"; "" when it has none.
std::string BaseNameOf(std::string_view p) {
  std::string slashed(p);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  std::string base = base::PathBase(slashed);
  return base == "/" || base == "." ? "" : base;
}

// The identity of a file on the stack of conversions under way: its real
// path, so that links and ".." do not hide a cycle.
std::string StackKey(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return safepath::Clean(path);
  std::string out(real);
  std::free(real);
  return out;
}

struct File {
  Value header;  // a mapping, or nothing
  std::vector<Value> commands;
};

base::Result<File> ReadMaestroFile(const std::string& path) {
  auto text = base::ReadRegularFile(path, kMaxFileBytes);
  if (!text) return base::Fail(text.error());
  File file;
  bool have_list = false;
  try {
    size_t budget = kMaxValues;
    for (const YAML::Node& doc : YAML::LoadAll(*text)) {
      auto v = Decode(doc, 0, budget);
      if (!v) return base::Fail(base::Errorf("parse yaml %s: %w", path, v.error()));
      if (v->kind == Value::kMap) file.header = std::move(*v);
      if (v->kind == Value::kList) {
        file.commands = std::move(v->list);
        have_list = true;
      }
    }
  } catch (const YAML::Exception& e) {
    base::Error cause(base::Format("line %d, column %d: %s", e.mark.line + 1, e.mark.column + 1, e.msg));
    return base::Fail(base::Errorf("parse yaml %s: %w", path, cause));
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("parse yaml %s: %w", path, base::Error(e.what())));
  }
  if (!have_list) return base::Fail(base::Format("%s: no command list (expected `- launchApp` …)", path));
  return file;
}

struct Point {
  double x = 0, y = 0;
  bool frac = false;
};

// A number as written in a point: decimal, with an optional sign; finite.
std::optional<double> PointNumber(std::string_view s) {
  if (s.starts_with("+")) {
    s.remove_prefix(1);
    if (s.starts_with("-")) return std::nullopt;
  }
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

base::Result<Point> ParsePoint(const std::string& text) {
  const std::vector<std::string> parts = base::Split(text, ',');
  if (parts.size() != 2) return base::Fail(base::Format("bad point %q", text));
  double values[2];
  int percents = 0;
  for (int j = 0; j < 2; ++j) {
    std::string_view part = base::TrimSpace(parts[j]);
    if (part.ends_with("%")) {
      part.remove_suffix(1);
      ++percents;
    }
    auto d = PointNumber(part);
    if (!d) return base::Fail(base::Format("bad point %q", text));
    values[j] = *d;
  }
  if (percents == 1) return base::Fail(base::Format("point %q mixes %% and absolute", text));
  Point p;
  p.frac = percents == 2;
  p.x = p.frac ? values[0] / 100 : values[0];
  p.y = p.frac ? values[1] / 100 : values[1];
  return p;
}

base::Result<Step> PointStep(const std::string& text) {
  auto p = ParsePoint(text);
  if (!p) return base::Fail(p.error());
  Step s;
  if (p->frac) {
    s.tapFrac = {p->x, p->y};
  } else {
    s.tap = {Truncate(p->x), Truncate(p->y)};
  }
  return s;
}

base::Result<std::string> SelectorText(const Value& sel) {
  if (sel.kind == Value::kMap) {
    if (auto t = TextOf(Key(sel, "text"))) return Unregex(*t);
    if (Has(sel, "id")) return base::Fail("id selectors are not supported — select by visible text instead");
  }
  if (sel.kind == Value::kText) return Unregex(sel.text);
  return base::Fail(base::Format("unsupported selector %s (want text)", ValueText(sel)));
}

base::Result<Step> SelectorTap(const Value& arg) {
  Step s;
  if (arg.kind == Value::kMap) {
    if (auto point = TextOf(Key(arg, "point"))) return PointStep(*point);
    auto label = SelectorText(arg);
    if (!label) return base::Fail(label.error());
    (BoolOf(Key(arg, "optional")).value_or(false) ? s.tapTextOpt : s.tapText) = *label;
    return s;
  }
  auto label = SelectorText(arg);
  if (!label) return base::Fail(label.error());
  s.tapText = *label;
  return s;
}

base::Result<Step> SwipeStep(const Value& arg) {
  Step s;
  if (auto direction = TextOf(Key(arg, "direction"))) {
    std::string upper = *direction;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static const std::map<std::string, std::vector<double>> kFractions = {
        {"UP", {0.5, 0.7, 0.5, 0.3}},
        {"DOWN", {0.5, 0.3, 0.5, 0.7}},
        {"LEFT", {0.8, 0.5, 0.2, 0.5}},
        {"RIGHT", {0.2, 0.5, 0.8, 0.5}},
    };
    auto it = kFractions.find(upper);
    if (it == kFractions.end()) return base::Fail(base::Format("unknown swipe direction %q", *direction));
    s.swipeFrac = it->second;
    return s;
  }
  auto start = NonEmptyText(Key(arg, "start"));
  auto end = NonEmptyText(Key(arg, "end"));
  if (!start || !end) return base::Fail("swipe needs direction or start+end");
  auto a = ParsePoint(*start);
  if (!a) return base::Fail(a.error());
  auto b = ParsePoint(*end);
  if (!b) return base::Fail(b.error());
  if (a->frac != b->frac) return base::Fail(base::Format("swipe start/end must both be %% or both absolute"));
  if (a->frac) {
    s.swipeFrac = {a->x, a->y, b->x, b->y};
  } else {
    s.swipe = {Truncate(a->x), Truncate(a->y), Truncate(b->x), Truncate(b->y)};
  }
  return s;
}

class Loader {
 public:
  MaestroImport result;

  base::Status LoadFile(const std::string& path) {
    auto file = ReadMaestroFile(path);
    if (!file) return base::Fail(file.error());
    if (auto app = NonEmptyText(Key(file->header, "appId"))) {
      result.spec.app["ios"] = *app;
      result.spec.app["android"] = *app;
    }
    Flow flow;
    if (auto name = NonEmptyText(Key(file->header, "name"))) {
      flow.name = *name;
    } else {
      flow.name = BaseNameOf(path);
      const size_t dot = flow.name.rfind('.');
      if (dot != std::string::npos) flow.name.resize(dot);
    }
    const std::string key = StackKey(path);
    stack_.insert(key);
    auto steps = ConvertList(file->commands, base::DirName(path), &flow, true);
    stack_.erase(key);
    if (!steps) return base::Fail(base::Errorf("%s: %w", path, steps.error()));
    flow.steps = std::move(*steps);
    result.spec.flows.push_back(std::move(flow));
    return base::Ok();
  }

 private:
  base::Result<std::vector<Step>> ConvertList(const std::vector<Value>& commands, const std::string& folder, Flow* flow,
                                              bool top) {
    std::vector<Step> steps;
    for (size_t j = 0; j < commands.size(); ++j) {
      const size_t n = j + 1;
      const Value& item = commands[j];
      std::string name;
      const Value* arg = &kNone;
      if (item.kind == Value::kMap) {
        if (item.map.size() != 1) {
          base::Error cause(base::Format("expected one command per list item, got %d keys", item.map.size()));
          return base::Fail(base::Errorf("command %d: %w", n, cause));
        }
        name = item.map.begin()->first;
        arg = &item.map.begin()->second;
      } else if (item.kind == Value::kText) {
        name = item.text;
      } else {
        base::Error cause(base::Format("unrecognized command %s", ValueText(item)));
        return base::Fail(base::Errorf("command %d: %w", n, cause));
      }
      if (top && flow && j == 0 && name == "launchApp") {
        flow->reset = BoolOf(Key(*arg, "stopApp")).value_or(true);
        NoteLaunchExtras(*arg);
        continue;
      }
      auto made = ConvertCommand(name, *arg, folder, flow);
      if (!made) return base::Fail(base::Errorf("command %d (%s): %w", n, name, made.error()));
      for (Step& s : *made) steps.push_back(std::move(s));
    }
    return steps;
  }

  void NoteLaunchExtras(const Value& arg) {
    if (arg.kind != Value::kMap) return;
    if (BoolOf(Key(arg, "clearState")).value_or(false)) {
      result.notes.push_back("launchApp clearState is not supported — app data is NOT cleared");
    }
    if (Has(arg, "arguments"))
      result.notes.push_back("launchApp arguments are ignored — use launchArgs in a JSON spec");
  }

  static std::vector<Step> One(Step s) { return {std::move(s)}; }
  static base::Result<std::vector<Step>> One(base::Result<Step> s) {
    if (!s) return base::Fail(s.error());
    return std::vector<Step>{std::move(*s)};
  }

  base::Result<std::vector<Step>> ConvertCommand(const std::string& name, const Value& arg, const std::string& folder,
                                                 Flow* flow) {
    const Value& m = arg.kind == Value::kMap ? arg : kNone;
    Step s;
    if (name == "back") {
      s.button = "back";
      return One(s);
    }
    if (name == "tapOn") return One(SelectorTap(arg));
    if (name == "swipe") return One(SwipeStep(m));
    if (name == "scroll") {
      s.swipeFrac = {0.5, 0.7, 0.5, 0.3};
      return One(s);
    }
    if (name == "killApp" || name == "stopApp") {
      s.action = "stop";
      return One(s);
    }
    if (name == "runFlow") return One(RunFlow(arg, folder));
    if (name == "openLink") {
      auto url = NonEmptyText(arg);
      if (!url) url = NonEmptyText(Key(m, "link"));
      if (!url) return base::Fail("openLink needs a URL");
      s.openurl = *url;
      return One(s);
    }
    if (name == "pressKey") {
      if (auto key = TextOf(arg)) {
        s.button = base::ToLower(base::TrimSpace(*key));
        std::replace(s.button.begin(), s.button.end(), ' ', '_');
      }
      return One(s);
    }
    if (name == "inputText") {
      auto text = TextOf(arg);
      if (!text) return base::Fail("inputText wants a string");
      s.text = *text;
      return One(s);
    }
    if (name == "launchApp") {
      NoteLaunchExtras(arg);
      s.action = BoolOf(Key(m, "stopApp")) == std::optional<bool>(false) ? "launch" : "cold";
      return One(s);
    }
    if (name == "hideKeyboard") {
      result.notes.push_back("hideKeyboard is a no-op here");
      return std::vector<Step>{};
    }
    if (name == "assertVisible" || name == "assertNotVisible") {
      auto label = SelectorText(arg);
      if (!label) return base::Fail(label.error());
      (name == "assertVisible" ? s.waitFor : s.waitForGone) = *label;
      return One(s);
    }
    if (name == "stopRecording") return std::vector<Step>{};
    if (name == "startRecording") {
      if (!flow) return base::Fail("startRecording inside runFlow is not supported");
      flow->record = "mp4";
      return std::vector<Step>{};
    }
    if (name == "takeScreenshot") {
      auto path = NonEmptyText(arg);
      if (!path) path = NonEmptyText(Key(m, "path"));
      std::string shot = path ? BaseNameOf(*path) : "";
      if (shot.ends_with(".png")) shot.resize(shot.size() - 4);
      if (shot.empty()) return base::Fail("takeScreenshot needs a name");
      s.shot = shot;
      return One(s);
    }
    if (name == "extendedWaitUntil") {
      const bool visible = Has(m, "visible");
      if (!visible && !Has(m, "notVisible")) return base::Fail("extendedWaitUntil needs visible or notVisible");
      auto label = SelectorText(Key(m, visible ? "visible" : "notVisible"));
      if (!label) return base::Fail(label.error());
      (visible ? s.waitFor : s.waitForGone) = *label;
      s.timeout = TimeoutOf(m);
      return One(s);
    }
    if (name == "scrollUntilVisible") {
      auto label = SelectorText(arg.kind == Value::kMap ? Key(m, "element") : arg);
      if (!label) return base::Fail(label.error());
      if (auto direction = TextOf(Key(m, "direction")); direction && !base::EqualFold(*direction, "down")) {
        result.notes.push_back(base::Format("scrollUntilVisible direction %s ignored — we scroll down", *direction));
      }
      s.scrollTo = *label;
      return One(s);
    }
    if (name == "waitForAnimationToEnd") {
      s.waitStable = 800;
      s.timeout = TimeoutOf(m);
      return One(s);
    }
    return base::Fail(base::Format("unsupported Maestro command %q", name));
  }

  base::Result<Step> RunFlow(const Value& arg, const std::string& folder) {
    Step s;
    auto& actions = result.spec.actions;
    if (Has(arg, "when")) return base::Fail("conditional runFlow (when:) is not supported");
    if (const Value& commands = Key(arg, "commands"); commands.kind == Value::kList) {
      auto steps = ConvertList(commands.list, folder, nullptr, false);
      if (!steps) return base::Fail(steps.error());
      // A file macro may already hold the usual name; never replace it.
      size_t number = actions.size() + 1;
      while (actions.contains(base::Format("inline-%d", number))) ++number;
      s.do_ = base::Format("inline-%d", number);
      actions[s.do_] = std::move(*steps);
      return s;
    }
    auto file = NonEmptyText(arg);
    if (!file) file = NonEmptyText(Key(arg, "file"));
    if (!file) return base::Fail("runFlow needs a file or commands");
    std::string name = *file;
    std::replace(name.begin(), name.end(), '\\', '/');
    s.do_ = name;
    if (actions.contains(name)) return s;
    const std::string path = safepath::Clean(base::JoinPath(folder, name));
    const std::string key = StackKey(path);
    if (stack_.contains(key)) return base::Fail(base::Format("runFlow cycle through %s", *file));
    auto sub = ReadMaestroFile(path);
    if (!sub) return base::Fail(sub.error());
    stack_.insert(key);
    auto steps = ConvertList(sub->commands, base::DirName(path), nullptr, false);
    stack_.erase(key);
    if (!steps) return base::Fail(base::Errorf("runFlow %s: %w", *file, steps.error()));
    actions[name] = std::move(*steps);
    return s;
  }

  std::set<std::string> stack_;
};

}  // namespace

base::Result<MaestroImport> LoadMaestro(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    base::Error e = base::PathError("stat", path, err);
    if (err == ENOENT) e.WithKind(std::string(base::kNotFound));
    return base::Fail(std::move(e));
  }
  std::vector<std::string> files;
  if (S_ISDIR(st.st_mode)) {
    auto names = base::ReadNames(path);
    if (!names) return base::Fail(names.error());
    for (const std::string& name : *names) {
      const std::string full = base::JoinPath(path, name);
      if (base::IsDir(full) || name == "config.yaml") continue;
      if (HasYamlExtension(name)) files.push_back(full);
    }
    std::sort(files.begin(), files.end());
    if (files.empty()) return base::Fail(base::Format("no .yaml flows in %s", path));
  } else {
    files.push_back(path);
  }
  Loader loader;
  for (const std::string& file : files) {
    if (auto loaded = loader.LoadFile(file); !loaded) return base::Fail(loaded.error());
  }
  return std::move(loader.result);
}

}  // namespace quenlor::brindlecast
