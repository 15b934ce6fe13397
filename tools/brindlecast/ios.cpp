#include "tools/brindlecast/ios.h"

#include <signal.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/xcshim/xcshim.h"
#include "tools/brindlecast/pace.h"

namespace quenlor::brindlecast {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// A tree read this recently serves every check of one step.
constexpr Millis kTreeFresh{400};
constexpr Millis kWaitPoll{400};
constexpr Millis kOpenURLConfirm{3000};
constexpr Millis kOpenURLPoll{300};
constexpr int kScrollBudget = 8;

std::string TextOf(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

double NumberOf(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<double>() : 0;
}

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

}  // namespace

namespace ios {

base::Result<std::vector<AxElement>> ParseTree(std::string_view text) {
  json j = base::ParseJSON(text).value_or(nlohmann::json(nlohmann::json::value_t::discarded));
  if (j.is_discarded()) return base::Fail("accessibility tree is not JSON");
  if (!j.is_array()) return base::Fail("accessibility tree is not a JSON array");
  std::vector<AxElement> out;
  out.reserve(j.size());
  for (const json& e : j) {
    if (!e.is_object()) return base::Fail("accessibility tree holds an element that is not an object");
    AxElement a;
    a.type = TextOf(e, "type");
    a.ax_label = TextOf(e, "AXLabel");
    a.ax_value = TextOf(e, "AXValue");
    if (auto f = e.find("frame"); f != e.end() && f->is_object()) {
      a.x = NumberOf(*f, "x");
      a.y = NumberOf(*f, "y");
      a.width = NumberOf(*f, "width");
      a.height = NumberOf(*f, "height");
    }
    out.push_back(std::move(a));
  }
  return out;
}

Hit Centre(const AxElement& e) {
  return {static_cast<int>(e.x + e.width * 0.5), static_cast<int>(e.y + e.height * 0.5), true};
}

bool IsUDID(std::string_view device) {
  return device.size() == 36 && std::count(device.begin(), device.end(), '-') == 4;
}

base::Result<std::string> ResolveSimulator(const RunContext& ctx, const std::string& device) {
  if (IsUDID(device)) return device;
  auto out = Output(ctx, "xcrun", {"simctl", "list", "devices", "available", "-j"});
  if (!out) return base::Fail(out.error());
  json list = base::ParseJSON(*out).value_or(nlohmann::json(nlohmann::json::value_t::discarded));
  if (list.is_discarded() || !list.is_object()) {
    return base::Fail(base::Errorf("parse simctl list: %w", base::Error("the listing is not a JSON object")));
  }
  auto devices = list.find("devices");
  if (devices != list.end() && !devices->is_object() && !devices->is_null()) {
    return base::Fail(base::Errorf("parse simctl list: %w", base::Error("\"devices\" is not an object")));
  }
  std::string iphone;
  if (devices != list.end() && devices->is_object()) {
    for (const auto& [runtime, entries] : devices->items()) {
      if (!entries.is_array()) continue;
      for (const json& d : entries) {
        if (!d.is_object()) continue;
        auto avail = d.find("isAvailable");
        if (avail == d.end() || !avail->is_boolean() || !avail->get<bool>()) continue;
        const std::string name = TextOf(d, "name"), udid = TextOf(d, "udid");
        if (!device.empty() && name == device) return udid;
        if (iphone.empty() && name.starts_with("iPhone")) iphone = udid;
      }
    }
  }
  if (!device.empty()) return base::Fail(base::Format("no available simulator named %q", device));
  if (iphone.empty()) return base::Fail("no available iPhone simulator found");
  return iphone;
}

Hit FindIn(const std::vector<AxElement>& tree, const std::string& label) {
  const AxElement* best = nullptr;
  for (const AxElement& e : tree) {
    if (!(e.width > 0) || !(e.height > 0)) continue;
    if (!LabelMatch(e.ax_label, label) && (e.ax_value.empty() || !LabelMatch(e.ax_value, label))) continue;
    if (!best || e.width * e.height < best->width * best->height) best = &e;
  }
  return best ? Centre(*best) : Hit{};
}

base::Result<Size> SizeOf(const std::vector<AxElement>& tree) {
  double w = 0, h = 0;
  for (const AxElement& e : tree) {
    w = std::max(w, e.x + e.width);
    h = std::max(h, e.y + e.height);
  }
  Size s{static_cast<int>(w), static_cast<int>(h)};
  if (s.width <= 0 || s.height <= 0) return base::Fail("could not determine screen size from accessibility tree");
  return s;
}

std::vector<std::string> LabelsOf(const std::vector<AxElement>& tree) {
  std::vector<std::string> out;
  for (const AxElement& e : tree) {
    for (const std::string* t : {&e.ax_label, &e.ax_value}) {
      std::string s(base::TrimSpace(*t));
      if (!s.empty() && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
    }
  }
  return out;
}

}  // namespace ios

base::Result<std::unique_ptr<Driver>> NewIOSDriver(RunContext& ctx, const std::string& device) {
  // Every simulator command goes through xcrun: without it (any computer
  // but a Mac with Xcode) nothing could run, so say so before trying.
  if (!base::LookPath("xcrun", base::Getenv("PATH"))) {
    return base::Fail("iOS simulators need a Mac with Xcode's xcrun, which this computer does not have");
  }
  auto udid = ios::ResolveSimulator(ctx, device);
  if (!udid) return base::Fail(udid.error());
  if (auto idb = base::LookPath("idb", base::Getenv("PATH"))) xcshim::RestartStaleCompanions(*idb);
  return std::unique_ptr<Driver>(std::make_unique<IOSDriver>(ctx, std::move(*udid)));
}

struct IOSDriver::Recorder {
  std::mutex mu;
  std::optional<base::Process> cmd;
  std::chrono::nanoseconds grace = kRecorderGrace;

  // Lets the recorder finish its file and end; once, whoever comes first.
  void Stop() {
    std::lock_guard l(mu);
    if (!cmd) return;
    // The recorder writes the end of its file when interrupted, as after
    // Ctrl-C; a kill at once would leave a video that does not play.
    (void)cmd->Signal(SIGINT);
    if (!cmd->WaitFor(grace)) {
      KillGroup(*cmd);
      (void)cmd->Wait();
    }
    cmd.reset();
  }

  int Pid() {
    std::lock_guard l(mu);
    return cmd ? static_cast<int>(cmd->pid()) : 0;
  }
};

IOSDriver::IOSDriver(RunContext& ctx, std::string udid)
    : ctx_(ctx), udid_(std::move(udid)), rec_(std::make_shared<Recorder>()) {}

IOSDriver::~IOSDriver() { (void)RecordStop(); }

int IOSDriver::recorder_pid() const { return rec_->Pid(); }

void IOSDriver::set_recorder_grace(std::chrono::nanoseconds grace) {
  std::lock_guard l(rec_->mu);
  rec_->grace = grace;
}

Args IOSDriver::Simctl(Args args) {
  args.insert(args.begin(), "simctl");
  return args;
}

Args IOSDriver::Ui(Args words) const {
  words.insert(words.begin(), "ui");
  words.push_back("--udid");
  words.push_back(udid_);
  return words;
}

void IOSDriver::InvalidateAX() {
  ax_cache_.clear();
  ax_cache_bytes_.clear();
  ax_cache_at_.reset();
}

const std::vector<ios::AxElement>* IOSDriver::DescribeAll() {
  const auto now = ctx_.pacer().Now();
  if (ax_cache_at_ && now - *ax_cache_at_ < kTreeFresh) return &ax_cache_;
  auto out = Output(ctx_, "idb", Ui({"describe-all"}));
  if (!out) return nullptr;
  auto tree = ios::ParseTree(*out);
  if (!tree) return nullptr;
  ax_cache_ = std::move(*tree);
  ax_cache_bytes_ = std::move(*out);
  ax_cache_at_ = now;
  return &ax_cache_;
}

Hit IOSDriver::Find(const std::string& label) {
  const auto* tree = DescribeAll();
  return tree ? ios::FindIn(*tree, label) : Hit{};
}

KnownSize IOSDriver::SizeOK() {
  auto s = ScreenSize();
  if (!s) return {};
  return {s->width, s->height, true};
}

base::Status IOSDriver::Boot() {
  // An interrupt, terminate or hang-up ends the run through the clean-ups,
  // so that a recorder still running finishes its file and goes too.
  ctx_.StopInOrder();
  (void)Run(ctx_, "xcrun", Simctl({"boot", udid_}));  // an already booted simulator refuses
  return Run(ctx_, "xcrun", Simctl({"bootstatus", udid_, "-b"}));
}

base::Status IOSDriver::Install(const std::string& package_path) {
  return Run(ctx_, "xcrun", Simctl({"install", udid_, package_path}));
}

base::Status IOSDriver::Launch(const std::string& app, const std::vector<std::string>& args) {
  InvalidateAX();
  (void)Run(ctx_, "xcrun", Simctl({"terminate", udid_, app}));  // not running is fine
  Args launch = Simctl({"launch", udid_, app});
  launch.insert(launch.end(), args.begin(), args.end());
  return Run(ctx_, "xcrun", launch);
}

base::Status IOSDriver::Tap(int x, int y) {
  InvalidateAX();
  return Run(ctx_, "idb", Ui({"tap", std::to_string(x), std::to_string(y)}));
}

base::Status IOSDriver::Text(const std::string& text) {
  InvalidateAX();
  // After "--" the text is typed as it is, even when it reads like an option
  // ("--help", "-x", "--udid=...").
  return Run(ctx_, "idb", {"ui", "text", "--udid", udid_, "--", text});
}

base::Status IOSDriver::Swipe(int x1, int y1, int x2, int y2) {
  InvalidateAX();
  return Run(ctx_, "idb",
             Ui({"swipe", std::to_string(x1), std::to_string(y1), std::to_string(x2), std::to_string(y2)}));
}

base::Status IOSDriver::Screenshot(const std::string& png_path) {
  return Run(ctx_, "xcrun", Simctl({"io", udid_, "screenshot", "--type=png", png_path}));
}

base::Status IOSDriver::Button(const std::string& name) {
  InvalidateAX();
  return Run(ctx_, "idb", Ui({"button", Upper(name)}));
}

base::Status IOSDriver::Background() {
  InvalidateAX();
  return Run(ctx_, "idb", Ui({"button", "HOME"}));
}

base::Status IOSDriver::Foreground(const std::string& app) {
  InvalidateAX();
  return Run(ctx_, "xcrun", Simctl({"launch", udid_, app}));
}

base::Status IOSDriver::Terminate(const std::string& app) {
  InvalidateAX();
  return Run(ctx_, "xcrun", Simctl({"terminate", udid_, app}));
}

base::Status IOSDriver::OpenURL(const std::string& url) {
  InvalidateAX();
  if (auto st = Run(ctx_, "xcrun", Simctl({"openurl", udid_, url})); !st) return st;
  // The system may ask whether to open the link in an app: press "Open".
  const auto start = ctx_.pacer().Now();
  while (ctx_.pacer().Now() - start < kOpenURLConfirm) {
    InvalidateAX();
    if (const auto* tree = DescribeAll()) {
      const bool asking = std::any_of(tree->begin(), tree->end(),
                                      [](const ios::AxElement& e) { return e.ax_label.starts_with("Open in "); });
      if (asking) {
        for (const ios::AxElement& e : *tree) {
          if (e.type != "Button" || e.ax_label != "Open") continue;
          ctx_.Say(base::Format("  · openurl: confirmed %q", "Open"));
          const Hit c = ios::Centre(e);
          InvalidateAX();
          return Tap(c.x, c.y);
        }
      }
    }
    ctx_.pacer().Sleep(kOpenURLPoll);
  }
  return base::Ok();
}

base::Status IOSDriver::RecordStart(const std::string& video_path) {
  rec_->Stop();
  const Args args = Simctl({"io", udid_, "recordVideo", "--codec=h264", "--force", video_path});
  auto p = StartCommand(ctx_, "xcrun", args);
  if (!p) return base::Fail(CommandError("xcrun", args, p.error(), ""));
  {
    std::lock_guard l(rec_->mu);
    rec_->cmd.emplace(std::move(*p));
  }
  std::weak_ptr<Recorder> weak = rec_;
  ctx_.AddCleanup([weak] {
    if (auto r = weak.lock()) r->Stop();
  });
  return base::Ok();
}

base::Status IOSDriver::RecordStop() {
  rec_->Stop();
  return base::Ok();
}

base::Result<Size> IOSDriver::ScreenSize() {
  const auto* tree = DescribeAll();
  if (!tree) return base::Fail("could not read accessibility tree to size screen");
  return ios::SizeOf(*tree);
}

bool IOSDriver::HasLabel(const std::string& label) { return Find(label).found; }

base::Result<std::vector<std::string>> IOSDriver::VisibleLabels() {
  const auto* tree = DescribeAll();
  if (!tree) return std::vector<std::string>{};
  return ios::LabelsOf(*tree);
}

base::Result<Tree> IOSDriver::DumpTree() {
  if (!DescribeAll()) return Tree{"", "json"};
  return Tree{ax_cache_bytes_, "json"};
}

base::Status IOSDriver::WaitFor(const std::string& label, Millis limit) {
  const auto deadline = ctx_.pacer().Now() + limit;
  for (;;) {
    if (Find(label).found) return base::Ok();
    if (ctx_.pacer().Now() >= deadline) return base::Fail(base::Format("timed out waiting for %q", label));
    ctx_.pacer().Sleep(kWaitPoll);
  }
}

base::Status IOSDriver::TapText(const std::string& label) {
  return SeekTap(
      ctx_.pacer(), label, kScrollBudget, [this](const std::string& l) { return Find(l); },
      [this](int x, int y) { return Tap(x, y); },
      [this](int x1, int y1, int x2, int y2) { return Swipe(x1, y1, x2, y2); }, [this] { return SizeOK(); });
}

base::Status IOSDriver::ScrollTo(const std::string& label) {
  return SeekTap(
      ctx_.pacer(), label, kScrollBudget, [this](const std::string& l) { return Find(l); },
      [](int, int) { return base::Ok(); }, [this](int x1, int y1, int x2, int y2) { return Swipe(x1, y1, x2, y2); },
      [this] { return SizeOK(); });
}

}  // namespace quenlor::brindlecast
