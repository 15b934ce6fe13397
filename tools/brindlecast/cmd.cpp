#include "tools/brindlecast/cmd.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"
#include "tools/brindlecast/android.h"
#include "tools/brindlecast/desktop.h"
#include "tools/brindlecast/inspect.h"
#include "tools/brindlecast/ios.h"
#include "tools/brindlecast/maestro.h"
#include "tools/brindlecast/media.h"
#include "tools/brindlecast/run.h"
#include "tools/brindlecast/runner.h"
#include "tools/brindlecast/web.h"

namespace quenlor::brindlecast {
namespace {

// One flag of the command line, in the order of the usage's list (by name).
struct FlagDef {
  std::string name;
  bool is_switch = false;
  std::string usage;
  std::string Options::*text = nullptr;
  std::string def;
};

const std::vector<FlagDef>& Flags() {
  static const std::vector<FlagDef> flags = {
      {"device", false, "device name / udid (iOS) or AVD name (Android); default: first available", &Options::device,
       ""},
      {"export-maestro", false,
       "write the spec's flows (or --flow) as Maestro .yaml files into this directory and exit",
       &Options::export_maestro, ""},
      {"flow", false, "run only this flow (default: all flows in the spec)", &Options::flow, ""},
      {"inspect", true,
       "launch the app, then dump the on-screen labels + a11y tree + a screenshot into --out and exit (spec authoring "
       "aid)",
       nullptr, ""},
      {"install", false, "optional path to a built .app (iOS) or .apk (Android) to install before running",
       &Options::install, ""},
      {"out", false, "directory to write screenshots into", &Options::out, "recordings"},
      {"platform", false, "ios|android", &Options::platform, "ios"},
      {"spec", false, "path to the flow spec: JSON, a Maestro .yaml flow, or a directory of Maestro flows",
       &Options::spec, "flows.json"},
  };
  return flags;
}

const FlagDef* FindFlag(const std::string& name) {
  for (const auto& f : Flags()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The switch's value after "=", in the words the parser accepts.
std::optional<bool> ParseSwitch(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

// The step reference: an example, then its description from column 41 (or
// two blanks further when the example reaches that far).
std::string StepLine(const std::string& example, const std::string& description = "") {
  constexpr size_t kColumn = 40;
  std::string line = "  " + example;
  if (description.empty()) return line + "\n";
  const size_t width = base::RuneCount(line);
  line += width < kColumn ? std::string(kColumn - width, ' ') : "  ";
  return line + description + "\n";
}

bool IsDesktop(const std::string& p) {
  return p == "desktop" || p == "windows" || p == "linux" || p == "macos" || p == "mac" || p == "pc";
}

}  // namespace

Parsed ParseArgs(const std::vector<std::string>& args) {
  Parsed p;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      p.error = "bad flag syntax: " + s;
      return p;
    }
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const FlagDef* f = FindFlag(name);
    if (!f) {
      if (name == "h" || name == "help") {
        p.help = true;
        return p;
      }
      p.error = "flag provided but not defined: -" + name;
      return p;
    }
    if (f->is_switch) {
      if (!value) {
        p.options.inspect = true;
        continue;
      }
      auto on = ParseSwitch(*value);
      if (!on) {
        p.error = base::Format("invalid boolean value %q for -%s: parse error", *value, name);
        return p;
      }
      p.options.inspect = *on;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        p.error = "flag needs an argument: -" + name;
        return p;
      }
      value = args[++i];
    }
    p.options.*(f->text) = *value;
  }
  return p;
}

std::string UsageText() {
  std::string u = "Usage: brindlecast --platform ios|android|web|desktop --spec flows.json [flags]\n\nFlags:\n";
  for (const auto& f : Flags()) {
    u += "  -" + f.name;
    if (!f.is_switch) u += " string";
    u += "\n    \t" + f.usage;
    if (!f.def.empty()) u += base::Format(" (default %q)", f.def);
    u += "\n";
  }
  u += "\nSpec (JSON):\n";
  u += "  {\"app\": {\"android\": \"<package>\", \"ios\": \"<bundle id>\"}, \"launchArgs\": [...],\n";
  u += "   \"actions\": {\"<macro>\": [steps]},\n";
  u += "   \"flows\": [{\"name\": \"...\", \"record\": \"mp4|gif|both\", \"reset\": true, \"attach\": true,\n";
  u += "              \"allowPermissions\": true, \"steps\": [...]}]}\n";
  u += "  A flow launches the app first (reset = cold start; attach = don't launch, drive\n";
  u += "  it as it is). allowPermissions answers system permission prompts with \"allow\".\n";
  u += "  A flow also fails if the app crashes during it.\n";
  u += "\nSteps (one action per object; \"timeout\" in ms applies to waits):\n";
  u += StepLine(R"({"wait": 500})", "sleep ms");
  u += StepLine(R"({"tap": [x, y]} / {"tapFrac": [0.5, 0.9]})", "absolute (px Android, pt iOS) / fraction");
  u += StepLine(R"({"tapText": "Label"})", "tap an element by visible text (scrolls to find it)");
  u += StepLine(R"({"tapTextOpt": "Label"})", "same, skipped when absent");
  u += StepLine(R"({"scrollTo": "Label"})", "scroll until visible");
  u += StepLine(R"({"waitFor": "Label"} / {"waitForGone": "Label"})");
  u += StepLine(R"({"waitStable": 800})", "until the screen stops changing for 800ms");
  u += StepLine(R"({"waitForLog": "text"})", "until a device-log line from this flow contains text");
  u += StepLine(R"({"text": "typed"}  {"swipe": [x1,y1,x2,y2]} / {"swipeFrac": [...]})");
  u += StepLine(R"({"button": "home|back|enter|lock"}    {"openurl": "myapp://path?a=1&b=2"})");
  u += StepLine(R"({"action": "launch|relaunch|cold|stop|background|foreground"})");
  u += StepLine(R"({"backgroundFor": 10000})", "home screen for 10s, then back to the same task");
  u += StepLine(R"({"rotate": "portrait|landscape|landscape-right|auto"})", "(Android)");
  u += StepLine(R"({"location": [37.42, -122.08]})", "simulated GPS fix");
  const std::string grant =
      StepLine(R"({"grant": ["camera", "location-always"]})", "camera|microphone|location|location-always|");
  u += grant;
  const size_t column = grant.find("camera|");
  u += std::string(column, ' ') + "notifications|photos|contacts|calendar\n";
  u += StepLine(R"({"shot": "name", "expect": "Label", "expectGone": "Spinner"})");
  u += StepLine(R"({"if": "Run anyway", "then": [steps], "else": [steps]})");
  u += StepLine(R"({"do": "<macro>"})", "run spec.actions[<macro>]");
  return u;
}

bool KnownPlatform(const std::string& p) { return p == "ios" || p == "android" || p == "web" || IsDesktop(p); }

base::Result<std::unique_ptr<Driver>> NewDriver(RunContext& ctx, const std::string& platform,
                                                const std::string& device) {
  if (platform == "ios") return NewIOSDriver(ctx, device);
  if (platform == "android") {
    auto android = NewAndroidDriver(ctx, device);
    if (!android) return base::Fail(android.error());
    return std::unique_ptr<Driver>(std::move(*android));
  }
  if (platform == "web") {
    auto web = NewWebDriver(ctx, device);
    if (!web) return base::Fail(web.error());
    return std::unique_ptr<Driver>(std::move(*web));
  }
  if (IsDesktop(platform)) return NewDesktopDriver(ctx, device);
  return base::Fail(base::Format("unknown platform %q", platform));
}

std::string AppID(const Spec& spec, const std::string& platform) {
  auto it = spec.app.find(base::ToLowerUnicode(platform));
  return it == spec.app.end() ? "" : it->second;
}

int Execute(RunContext& ctx, const Options& o, const DriverFactory& factory) {
  auto spec = LoadSpec(ctx, o.spec);
  if (!spec) ctx.Fatalf("read spec: %v", spec.error());

  if (!o.export_maestro.empty()) {
    auto written = ExportMaestro(*spec, o.platform, o.flow, o.export_maestro);
    if (!written) ctx.Fatalf("export maestro: %v", written.error());
    for (const auto& file : written->files) ctx.Say("maestro flow → " + file);
    for (const auto& note : written->notes) ctx.Say("  note: " + note);
    return 0;
  }
  if (spec->flows.empty() && !o.inspect) ctx.Fatalf("spec %s has no flows", o.spec);

  const std::string platform = base::ToLowerUnicode(o.platform);
  if (!KnownPlatform(platform)) ctx.Fatalf("unknown platform %q (want ios|android|web|desktop)", o.platform);
  auto driver = factory(ctx, platform, o.device);
  if (!driver) ctx.Fatalf("init %s driver: %v", o.platform, driver.error());
  Driver& d = **driver;

  const std::string app_id = AppID(*spec, o.platform);
  ctx.Say(base::Format("booting %s device…", o.platform));
  if (auto st = d.Boot(); !st) ctx.Fatalf("boot: %v", st.error());
  if (!o.install.empty()) {
    ctx.Say(base::Format("installing %s…", o.install));
    if (auto st = d.Install(o.install); !st) ctx.Fatalf("install: %v", st.error());
  }
  std::error_code ec;
  std::filesystem::create_directories(o.out, ec);
  if (ec) ctx.Fatalf("mkdir out: %v", base::PathError("mkdir", o.out, ec.value()));
  if (auto* sizer = d.As<Sizer>()) {
    if (auto size = sizer->ScreenSize()) {
      ctx.Say(base::Format("device %d×%d %s", size->width, size->height, platform == "android" ? "px" : "pt"));
    }
  }

  if (o.inspect) {
    if (auto st = RunInspect(ctx, d, app_id, spec->launchArgs, o.out); !st) ctx.Fatalf("inspect: %v", st.error());
    ctx.RunCleanups();
    return 0;
  }
  return RunFlows(ctx, d, *spec, o.platform, app_id, o.flow, o.out);
}

void Main(const std::vector<std::string>& args) {
  // The one context of the run; it lives until the process ends, since
  // every way out of here ends the process.
  RunContext ctx;
  ctx.CatchStopSignals();
  Parsed p = ParseArgs(args);
  if (p.help) {
    std::fputs(UsageText().c_str(), stderr);
    ctx.ExitNow(0);
  }
  if (!p.error.empty()) {
    std::fputs((p.error + "\n" + UsageText()).c_str(), stderr);
    ctx.ExitNow(2);
  }
  ctx.ExitNow(Execute(ctx, p.options, NewDriver));
}

}  // namespace quenlor::brindlecast
