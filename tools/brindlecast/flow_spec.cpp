// Loading the flow spec.
//
// The flow spec is decoded strictly: every key of the file must be a key of the
// record it sits in (exactly, or else without regard to letter case), every
// value must have the key's type, and a whole-number key takes no fraction.
// Only the file's first JSON value is read; what follows it is ignored.
#include "tools/brindlecast/flow_spec.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string_view>
#include <utility>

#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "tools/brindlecast/maestro.h"
#include "tools/brindlecast/run_context.h"

namespace quenlor::brindlecast {

namespace {

using J = nlohmann::ordered_json;

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The most a spec may be: a hand-written spec is a few kilobytes, and each
// step, however small its text, becomes a record of about a kilobyte, so
// both the file and its objects (steps, flows, maps) are capped.
constexpr size_t kMaxSpecBytes = 4u << 20;
constexpr size_t kMaxSpecObjects = 50000;

// The text up to the end of its first JSON value. A container or string
// that never closes gives the whole text, so that the parser reports where
// it ended; a bare word or number ends at the first blank or delimiter.
// objects counts the objects that the value opens.
std::string_view FirstValue(std::string_view text, size_t& objects) {
  objects = 0;
  size_t i = 0;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") i = 3;  // a byte-order mark, which the parser skips
  while (i < text.size() && IsJSONSpace(text[i])) ++i;
  if (i == text.size()) return text;
  const char first = text[i];
  if (first != '{' && first != '[' && first != '"') {
    while (i < text.size() && !IsJSONSpace(text[i]) &&
           std::string_view("{}[],:\"").find(text[i]) == std::string_view::npos) {
      ++i;
    }
    return text.substr(0, i);
  }
  int depth = 0;
  bool in_string = false, escaped = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return text.substr(0, i + 1);
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '{':
        ++objects;
        ++depth;
        break;
      case '[':
        ++depth;
        break;
      case '}':
      case ']':
        if (--depth <= 0) return text.substr(0, i + 1);
        break;
      default:
        break;
    }
  }
  return text;
}

// Where a value sits, for the messages: "flows[0].steps[2].wait", or "the
// spec" for the whole file.
std::string Where(const std::string& path) { return path.empty() ? "the spec" : base::Quote(path); }

std::string Member(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

std::string Element(const std::string& path, size_t i) { return base::Format("%s[%d]", path, i); }

// The JSON type of a value in the words of the messages.
std::string KindOf(const J& j) {
  switch (j.type()) {
    case J::value_t::object:
      return "an object";
    case J::value_t::array:
      return "a list";
    case J::value_t::string:
      return "a text";
    case J::value_t::boolean:
      return "true or false";
    case J::value_t::number_integer:
    case J::value_t::number_unsigned:
    case J::value_t::number_float:
      return "a number";
    default:
      return "null";
  }
}

base::Error WrongType(const std::string& path, std::string_view want, const J& j) {
  return base::Error(base::Format("json: %s must be %s, not %s", Where(path), want, KindOf(j)));
}

// A null leaves a reader's target as it is, the zero value; a null list or
// map empties it.

base::Status ReadInt(const J& j, const std::string& path, int64_t& out) {
  if (j.is_null()) return base::Ok();
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    out = j.get<int64_t>();
    return base::Ok();
  }
  if (j.is_number_unsigned()) {
    const uint64_t u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return base::Fail(base::Format("json: %s is out of range for a whole number: %d", Where(path), u));
    }
    out = static_cast<int64_t>(u);
    return base::Ok();
  }
  if (j.is_number_float()) {
    const double d = j.get<double>();
    if (!std::isfinite(d)) return base::Fail(base::Format("json: %s is out of range for a whole number", Where(path)));
    return base::Fail(base::Format("json: %s must be a whole number, not %s", Where(path), j.dump()));
  }
  return base::Fail(WrongType(path, "a whole number", j));
}

base::Status ReadDouble(const J& j, const std::string& path, double& out) {
  if (j.is_null()) return base::Ok();
  if (!j.is_number()) return base::Fail(WrongType(path, "a number", j));
  const double d = j.get<double>();
  if (!std::isfinite(d)) return base::Fail(base::Format("json: %s is out of range for a number", Where(path)));
  out = d;
  return base::Ok();
}

base::Status ReadString(const J& j, const std::string& path, std::string& out) {
  if (j.is_null()) return base::Ok();
  if (!j.is_string()) return base::Fail(WrongType(path, "a text", j));
  out = j.get<std::string>();
  return base::Ok();
}

base::Status ReadBool(const J& j, const std::string& path, bool& out) {
  if (j.is_null()) return base::Ok();
  if (!j.is_boolean()) return base::Fail(WrongType(path, "true or false", j));
  out = j.get<bool>();
  return base::Ok();
}

template <typename T, typename F>
base::Status ReadList(const J& j, const std::string& path, std::vector<T>& out, F read_one) {
  if (j.is_null()) {
    out.clear();
    return base::Ok();
  }
  if (!j.is_array()) return base::Fail(WrongType(path, "a list", j));
  std::vector<T> items(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    if (auto s = read_one(j[i], Element(path, i), items[i]); !s) return s;
  }
  out = std::move(items);
  return base::Ok();
}

template <typename T, typename F>
base::Status ReadMap(const J& j, const std::string& path, std::map<std::string, T>& out, F read_one) {
  if (j.is_null()) {
    out.clear();
    return base::Ok();
  }
  if (!j.is_object()) return base::Fail(WrongType(path, "an object", j));
  for (const auto& [key, value] : j.items()) {
    T item{};
    if (auto s = read_one(value, Member(path, key), item); !s) return s;
    out[key] = std::move(item);
  }
  return base::Ok();
}

// A screen coordinate: a whole number within the range the drivers take.
base::Status ReadCoord(const J& j, const std::string& path, int64_t& out) {
  int64_t v = 0;
  if (auto s = ReadInt(j, path, v); !s) return s;
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    return base::Fail(base::Format("json: %s is out of range for a screen coordinate: %d", Where(path), v));
  }
  out = v;
  return base::Ok();
}
base::Status ReadCoords(const J& j, const std::string& path, std::vector<int64_t>& out) {
  return ReadList(j, path, out, ReadCoord);
}
base::Status ReadDoubles(const J& j, const std::string& path, std::vector<double>& out) {
  return ReadList(j, path, out, ReadDouble);
}
base::Status ReadStrings(const J& j, const std::string& path, std::vector<std::string>& out) {
  return ReadList(j, path, out, ReadString);
}

// One key of a record and how its value is read into the record.
template <typename R>
struct Field {
  std::string_view key;
  std::function<base::Status(const J&, const std::string&, R&)> read;
};

// Reads an object into a record: each key (in the order of the text) goes
// to the field of the same name, or else to the first whose name is the
// same without regard to case; any other key is refused.
template <typename R>
base::Status ReadRecord(const J& j, const std::string& path, R& out, const std::vector<Field<R>>& fields) {
  if (j.is_null()) return base::Ok();
  if (!j.is_object()) return base::Fail(WrongType(path, "an object", j));
  for (const auto& [key, value] : j.items()) {
    const Field<R>* field = nullptr;
    for (const auto& f : fields) {
      if (f.key == key) {
        field = &f;
        break;
      }
    }
    if (!field) {
      for (const auto& f : fields) {
        if (base::EqualFold(f.key, key)) {
          field = &f;
          break;
        }
      }
    }
    if (!field) return base::Fail(base::Format("json: unknown field %s", base::Quote(key)));
    if (auto s = field->read(value, Member(path, field->key), out); !s) return s;
  }
  return base::Ok();
}

// A field read by one of the readers above into the member m.
template <typename R, typename T>
Field<R> F(std::string_view key, T R::*m, base::Status (*read)(const J&, const std::string&, T&)) {
  return Field<R>{key, [m, read](const J& j, const std::string& path, R& r) { return read(j, path, r.*m); }};
}

base::Status ReadStep(const J& j, const std::string& path, Step& out);

base::Status ReadSteps(const J& j, const std::string& path, std::vector<Step>& out) {
  return ReadList(j, path, out, ReadStep);
}

// The keys in the record's order.
const std::vector<Field<Step>>& StepFields() {
  static const std::vector<Field<Step>> fields = {
      F("wait", &Step::wait, ReadInt),
      F("tap", &Step::tap, ReadCoords),
      F("tapFrac", &Step::tapFrac, ReadDoubles),
      F("swipeFrac", &Step::swipeFrac, ReadDoubles),
      F("tapText", &Step::tapText, ReadString),
      F("tapTextOpt", &Step::tapTextOpt, ReadString),
      F("scrollTo", &Step::scrollTo, ReadString),
      F("waitFor", &Step::waitFor, ReadString),
      F("waitForGone", &Step::waitForGone, ReadString),
      F("waitStable", &Step::waitStable, ReadInt),
      F("stableThreshold", &Step::stableThreshold, ReadDouble),
      F("stableRegion", &Step::stableRegion, ReadDoubles),
      F("timeout", &Step::timeout, ReadInt),
      F("text", &Step::text, ReadString),
      F("swipe", &Step::swipe, ReadCoords),
      F("button", &Step::button, ReadString),
      F("openurl", &Step::openurl, ReadString),
      F("action", &Step::action, ReadString),
      F("shot", &Step::shot, ReadString),
      F("expect", &Step::expect, ReadString),
      F("expectGone", &Step::expectGone, ReadString),
      F("do", &Step::do_, ReadString),
      F("rotate", &Step::rotate, ReadString),
      F("location", &Step::location, ReadDoubles),
      F("grant", &Step::grant, ReadStrings),
      F("backgroundFor", &Step::backgroundFor, ReadInt),
      F("waitForLog", &Step::waitForLog, ReadString),
      F("if", &Step::if_, ReadString),
      F("then", &Step::then, ReadSteps),
      F("else", &Step::else_, ReadSteps),
  };
  return fields;
}

base::Status ReadStep(const J& j, const std::string& path, Step& out) { return ReadRecord(j, path, out, StepFields()); }

base::Status ReadFlow(const J& j, const std::string& path, Flow& out) {
  static const std::vector<Field<Flow>> fields = {
      F("name", &Flow::name, ReadString),
      F("record", &Flow::record, ReadString),
      F("reset", &Flow::reset, ReadBool),
      F("attach", &Flow::attach, ReadBool),
      F("allowPermissions", &Flow::allowPermissions, ReadBool),
      F("steps", &Flow::steps, ReadSteps),
  };
  return ReadRecord(j, path, out, fields);
}

base::Status ReadSpec(const J& j, Spec& out) {
  static const std::vector<Field<Spec>> fields = {
      {"app", [](const J& v, const std::string& path, Spec& s) { return ReadMap(v, path, s.app, ReadString); }},
      F("launchArgs", &Spec::launchArgs, ReadStrings),
      {"actions", [](const J& v, const std::string& path, Spec& s) { return ReadMap(v, path, s.actions, ReadSteps); }},
      {"flows", [](const J& v, const std::string& path, Spec& s) { return ReadList(v, path, s.flows, ReadFlow); }},
  };
  return ReadRecord(j, "", out, fields);
}

struct HintRow {
  std::vector<std::string_view> keys;
  std::string_view hint;
};

}  // namespace

base::Result<Spec> LoadSpec(const RunContext& ctx, const std::string& path) {
  if (IsMaestroPath(path)) {
    auto got = LoadMaestro(path);
    if (!got) return base::Fail(base::Errorf("maestro: %w", got.error()));
    for (const auto& note : got->notes) ctx.Say("maestro note: " + note);
    return std::move(got->spec);
  }
  auto text = base::ReadFile(path, kMaxSpecBytes);
  if (!text) return base::Fail(text.error());
  size_t objects = 0;
  const std::string_view first = FirstValue(*text, objects);
  if (objects > kMaxSpecObjects) {
    return base::Fail(base::Errorf("parse json: the spec holds more than %d objects (steps, flows and maps)",
                                   kMaxSpecObjects));
  }
  // A syntax error has no hint: its message may quote the text that was
  // read, which is the file's, not a key the decoder refused.
  auto json = base::ParseOrderedJSON(first);
  if (!json) return base::Fail(base::Errorf("parse json: %w", json.error()));
  Spec spec;
  if (auto s = ReadSpec(*json, spec); !s) {
    return base::Fail(base::Errorf("parse json: %w%s", s.error(), SpecHint(s.error().message())));
  }
  return spec;
}

bool IsMaestroPath(const std::string& path) { return base::IsDir(path) || HasYamlExtension(path); }

std::string SpecHint(const std::string& message) {
  static const std::vector<HintRow> rows = {
      {{"appId", "bundleId", "package"}, R"(the app id goes in "app": {"android": "<package>", "ios": "<bundle id>"})"},
      {{"launch"}, R"(flows launch the app by default; set "attach": true on a flow to drive it as it is)"},
      {{"deeplink"}, R"(the step is "openurl")"},
      {{"sleep"}, R"(the step is "wait" (ms))"},
      {{"screenshot"}, R"(the step is "shot": "<name>")"},
  };
  for (const auto& row : rows) {
    for (std::string_view key : row.keys) {
      if (message.find("unknown field \"" + std::string(key) + "\"") != std::string::npos) {
        return " \u2014 " + std::string(row.hint);
      }
    }
  }
  if (message.find("unknown field") != std::string::npos) return " \u2014 run with --help for the step reference";
  return "";
}

}  // namespace quenlor::brindlecast
