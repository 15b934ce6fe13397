// The stand-in programs xcrun (simctl) and idb of ios_sim_standin.h, one
// program told apart by the name it was started under. Every call is
// written to the state folder's calls.log before it is answered.
#include <fcntl.h>
#include <png.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "testsupport/h264.h"
#include "testsupport/ios_sim_standin.h"

namespace {

using nlohmann::json;
using Args = std::vector<std::string>;
namespace base = quenlor::base;

std::string state;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!base::TrimSpace(line).empty()) out.push_back(std::string(base::TrimSpace(line)));
  }
  return out;
}

bool Listed(const std::string& file, const std::string& item) {
  for (const auto& l : Lines(base::ReadFile(state + "/" + file).value_or(""))) {
    if (l == item) return true;
  }
  return false;
}

void SetListed(const std::string& file, const std::string& item, bool on) {
  std::string text;
  for (const auto& l : Lines(base::ReadFile(state + "/" + file).value_or(""))) {
    if (l != item) text += l + "\n";
  }
  if (on) text += item + "\n";
  (void)base::WriteFileAtomic(state + "/" + file, text, 0644);
}

void Log(const std::string& program, const Args& args) {
  std::string line = json{{"program", program}, {"args", args}}.dump() + "\n";
  int fd = ::open((state + "/calls.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)base::WriteFull(fd, line);
  ::close(fd);
}

int Fail(int code, const std::string& words) {
  std::fprintf(stderr, "%s\n", words.c_str());
  return code;
}

std::string Screen() {
  std::string s(base::TrimSpace(base::ReadFile(state + "/screen").value_or("home")));
  return s.empty() ? "home" : s;
}

json Tree(const std::string& screen) {
  json t = json::parse(base::ReadFile(state + "/screens/" + screen + ".json").value_or("[]"), nullptr, false);
  return t.is_array() ? t : json::array();
}

// Moves to the screen of the first transition that fits the operation.
void Move(const std::string& op, const std::string& arg) {
  json all = json::parse(base::ReadFile(state + "/transitions.json").value_or("[]"), nullptr, false);
  if (!all.is_array()) return;
  const std::string now = Screen();
  for (const auto& t : all) {
    if (t.value("op", "") != op) continue;
    const std::string from = t.value("from", ""), want = t.value("arg", "");
    if ((!from.empty() && from != now) || (!want.empty() && want != arg)) continue;
    (void)base::WriteFileAtomic(state + "/screen", t.value("to", ""), 0644);
    return;
  }
}

// The label of the topmost (last listed) element of the screen under the point.
std::string LabelAt(double x, double y) {
  std::string hit;
  for (const auto& e : Tree(Screen())) {
    if (!e.is_object() || !e.contains("frame")) continue;
    const auto& f = e["frame"];
    double fx = f.value("x", 0.0), fy = f.value("y", 0.0), fw = f.value("width", 0.0), fh = f.value("height", 0.0);
    if (x >= fx && x < fx + fw && y >= fy && y < fy + fh && e["AXLabel"].is_string()) {
      hit = e["AXLabel"].get<std::string>();
    }
  }
  return hit;
}

bool KnownDevice(const std::string& udid) {
  json list = json::parse(base::ReadFile(state + "/devices.json").value_or("{}"), nullptr, false);
  if (!list.is_object() || !list.contains("devices") || !list["devices"].is_object()) return false;
  for (const auto& [runtime, devices] : list["devices"].items()) {
    for (const auto& d : devices) {
      if (d.is_object() && d.value("udid", "") == udid) return true;
    }
  }
  return false;
}

// A real PNG of the current screen: a pattern that differs per screen.
int WritePNG(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = 195;
  image.height = 422;
  image.format = PNG_FORMAT_RGB;
  const unsigned seed = static_cast<unsigned>(std::hash<std::string>{}(Screen()));
  std::vector<png_byte> pixels(static_cast<size_t>(image.width) * image.height * 3);
  for (size_t i = 0; i < pixels.size(); ++i)
    pixels[i] = static_cast<png_byte>((i / 3 % image.width) * 3 + seed + i % 3);
  if (!png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr)) {
    return Fail(1, "Error: could not write screenshot to " + path);
  }
  std::printf("Wrote screenshot to: %s\n", path.c_str());
  return 0;
}

volatile sig_atomic_t stopped = 0;
void OnStop(int) { stopped = 1; }

// Records until SIGINT (the video is then finished and playable) or SIGTERM;
// a SIGKILL leaves the empty file it started with.
// The recorder's signals, set before anything else the program does: both
// held until sigsuspend, so that none is missed, and caught then (or, when
// the test asks, the interrupt ignored: only a kill ends that recorder).
void HoldRecorderSignals() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigprocmask(SIG_BLOCK, &stops, nullptr);
  struct sigaction sa {};
  sa.sa_handler = OnStop;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

int RecordVideo(const std::string& path) {
  if (base::FileExists(state + "/recorder-ignores-interrupt")) {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ign, nullptr);
  }
  sigset_t none;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(1, "Error: cannot write " + path);
  ::close(fd);
  const std::string mine = state + "/recorders/" + std::to_string(::getpid());
  (void)base::MkdirAll(state + "/recorders", 0755);
  (void)base::WriteFileAtomic(mine, path, 0644);
  SetListed("recording", path, true);
  std::fprintf(stderr, "Recording started\n");
  const auto start = std::chrono::steady_clock::now();
  sigemptyset(&none);
  while (!stopped) sigsuspend(&none);
  SetListed("recording", path, false);
  ::unlink(mine.c_str());
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  quenlor::testsupport::H264Options o;
  o.frames = static_cast<int>(std::clamp<long long>(ms * 30 / 1000, 10, 300));
  const std::string raw = path + ".h264";
  if (auto st = quenlor::testsupport::MakeH264(raw, o); !st) return Fail(1, st.error().message());
  base::Command mux;
  mux.program = "ffmpeg";
  mux.args = {"-y", "-loglevel", "error", "-f", "h264", "-framerate", "30", "-i", raw, "-c", "copy", "-f", "mp4", path};
  auto r = base::RunCapture(mux, std::chrono::minutes(2));
  ::unlink(raw.c_str());
  if (!r || !r->status.ok()) return Fail(1, "Error: could not finish the video: " + (r ? r->err : r.error().message()));
  std::fprintf(stderr, "Wrote video to: %s\n", path.c_str());
  return 0;
}

// "log show --style compact --start S --predicate P": the lines of log.txt
// at or after the start that hold the predicate's quoted text.
int LogShow(const Args& a) {
  std::string start, predicate;
  for (size_t i = 0; i + 1 < a.size(); ++i) {
    if (a[i] == "--start") start = a[i + 1];
    if (a[i] == "--predicate") predicate = a[i + 1];
  }
  std::string words;
  if (auto q = predicate.find('"'); q != std::string::npos && predicate.size() > q + 1 && predicate.back() == '"') {
    words = predicate.substr(q + 1, predicate.size() - q - 2);
    std::string plain;
    for (size_t i = 0; i < words.size(); ++i) {
      if (words[i] == '\\' && i + 1 < words.size()) ++i;
      plain += words[i];
    }
    words = plain;
  }
  std::printf("Timestamp               Ty Process[PID:TID]\n");
  for (const auto& l : Lines(base::ReadFile(state + "/log.txt").value_or(""))) {
    if (l.substr(0, 19) < start) continue;
    if (l.find(words) == std::string::npos) continue;
    std::printf("%s\n", l.c_str());
  }
  return 0;
}

int LaunchctlList() {
  std::printf("PID\tStatus\tLabel\n");
  std::printf("-\t0\tcom.apple.backboardd\n");
  int pid = 4100;
  for (const auto& b : Lines(base::ReadFile(state + "/running").value_or(""))) {
    std::printf("%d\t0\tUIKitApplication:%s[%04x][rb-legacy]\n", pid, b.c_str(), pid * 7 & 0xffff);
    ++pid;
  }
  return 0;
}

int Simctl(const Args& a) {
  if (a.empty()) return Fail(64, "usage: simctl [--set <path>] [--profiles <path>] <subcommand> ...");
  const std::string& sub = a[0];
  if (sub == "list") {
    if (a != Args{"list", "devices", "available", "-j"}) return Fail(64, "simctl list: unexpected arguments");
    std::fputs(base::ReadFile(state + "/devices.json").value_or("{}").c_str(), stdout);
    return 0;
  }
  if (a.size() < 2) return Fail(64, "simctl " + sub + ": missing device");
  const std::string& udid = a[1];
  if (!KnownDevice(udid)) return Fail(148, "Invalid device: " + udid);
  if (sub == "boot") {
    if (Listed("booted", udid)) return Fail(149, "Unable to boot device in current state: Booted");
    SetListed("booted", udid, true);
    return 0;
  }
  if (sub == "bootstatus") {
    if (!Listed("booted", udid)) SetListed("booted", udid, true);  // -b boots it
    std::printf("Device already booted, nothing to do.\n");
    return 0;
  }
  if (sub == "install") {
    if (a.size() != 3 || !base::FileExists(a[2])) return Fail(2, "Failed to install the requested application");
    return 0;
  }
  if (sub == "launch") {
    if (a.size() < 3) return Fail(64, "simctl launch: missing bundle id");
    SetListed("running", a[2], true);
    Move("launch", a[2]);
    std::printf("%s: %d\n", a[2].c_str(), 4242);
    return 0;
  }
  if (sub == "terminate") {
    if (a.size() != 3) return Fail(64, "simctl terminate: missing bundle id");
    if (!Listed("running", a[2])) return Fail(3, "found nothing to terminate");
    SetListed("running", a[2], false);
    return 0;
  }
  if (sub == "openurl") {
    if (a.size() != 3) return Fail(64, "simctl openurl: missing URL");
    Move("openurl", a[2]);
    return 0;
  }
  if (sub == "io" && a.size() == 5 && a[2] == "screenshot" && a[3] == "--type=png") return WritePNG(a[4]);
  if (sub == "io" && a.size() == 6 && a[2] == "recordVideo" && a[3] == "--codec=h264" && a[4] == "--force") {
    return RecordVideo(a[5]);
  }
  if (sub == "location" && a.size() == 4 && a[2] == "set") return 0;
  if (sub == "privacy" && a.size() == 5 && a[2] == "grant") {
    if (Listed("refuse-privacy", a[3])) return Fail(1, "Failed to grant access to " + a[3] + " for " + a[4]);
    return 0;
  }
  if (sub == "spawn" && a.size() >= 3 && a[2] == "log" && a.size() > 3 && a[3] == "show") return LogShow(a);
  if (sub == "spawn" && a.size() == 4 && a[2] == "launchctl" && a[3] == "list") return LaunchctlList();
  return Fail(64, "simctl: unknown subcommand or arguments: " + sub);
}

// A word that idb's option parser takes as a number rather than an option.
bool NegativeNumber(const std::string& w) {
  if (w.size() < 2 || w[0] != '-') return false;
  bool digit = false, dot = false;
  for (size_t i = 1; i < w.size(); ++i) {
    if (w[i] >= '0' && w[i] <= '9') {
      digit = true;
    } else if (w[i] == '.' && !dot) {
      dot = true;
    } else {
      return false;
    }
  }
  return digit;
}

// The words of a ui command as idb's option parser reads them: "--udid V" or
// "--udid=V" (or a prefix of "--udid" of three characters or more) anywhere
// before "--"; "-h" or "--help" (or its prefix) asks for the usage; any other
// word that starts with "-" before "--" is refused, unless it is a negative
// number or "-" alone. After "--" every word is a plain word.
struct UiArgs {
  Args words;
  std::string udid;
  bool help = false;
  std::string error;
};

UiArgs ParseUi(const Args& a) {
  UiArgs u;
  Args unknown;
  bool plain = false;
  for (size_t i = 0; i < a.size(); ++i) {
    const std::string& w = a[i];
    if (plain || w == "-" || w.empty() || w[0] != '-' || NegativeNumber(w)) {
      u.words.push_back(w);
      continue;
    }
    if (w == "--") {
      plain = true;
      continue;
    }
    const size_t eq = w.find('=');
    const std::string name = w.substr(0, eq);
    if (name.size() >= 3 && std::string("--udid").starts_with(name)) {
      if (eq != std::string::npos) {
        u.udid = w.substr(eq + 1);
      } else if (i + 1 < a.size() && !(a[i + 1].starts_with("-") && !NegativeNumber(a[i + 1]))) {
        u.udid = a[++i];
      } else {
        u.error = "argument --udid: expected one argument";
        return u;
      }
      continue;
    }
    if (name == "-h" || (name.size() >= 3 && std::string("--help").starts_with(name))) {
      if (eq != std::string::npos) {
        u.error = "argument -h/--help: ignored explicit argument '" + w.substr(eq + 1) + "'";
        return u;
      }
      u.help = true;
      continue;
    }
    unknown.push_back(w);
  }
  if (!unknown.empty()) u.error = "unrecognized arguments: " + base::Join(unknown, ' ');
  return u;
}

void Typed(const std::string& text) {
  const std::string line = json(text).dump() + "\n";
  int fd = ::open((state + "/typed").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)base::WriteFull(fd, line);
  ::close(fd);
}

int Idb(const Args& a) {
  if (a == Args{"kill"}) return 0;
  if (a.empty() || a[0] != "ui") return Fail(2, "idb: error: unexpected arguments");
  const UiArgs u = ParseUi(Args(a.begin() + 1, a.end()));
  const std::string sub = u.words.empty() ? "" : u.words[0];
  if (u.help) {
    // What the option parser does with a help option: the usage, and nothing else.
    std::printf("usage: idb ui %s [-h] [--udid UDID] ...\n", sub.c_str());
    return 0;
  }
  if (!u.error.empty()) return Fail(2, "usage: idb ui " + sub + " [-h] [--udid UDID] ...\nidb: error: " + u.error);
  if (sub.empty() || u.udid.empty()) return Fail(2, "idb: error: unexpected arguments");
  if (!KnownDevice(u.udid)) return Fail(1, "Target with udid " + u.udid + " is not known to idb");
  const Args& words = u.words;
  if (sub == "describe-all" && words.size() == 1) {
    if (Screen() == "broken") return Fail(1, "idb: accessibility service is not ready");
    std::fputs(base::ReadFile(state + "/screens/" + Screen() + ".json").value_or("[]").c_str(), stdout);
    std::fputs("\n", stdout);
    return 0;
  }
  if (sub == "tap" && words.size() == 3) {
    auto x = base::ParseInt(words[1]), y = base::ParseInt(words[2]);
    if (!x || !y) return Fail(2, "idb ui tap: error: argument x: invalid int value");
    Move("tap", LabelAt(static_cast<double>(*x), static_cast<double>(*y)));
    return 0;
  }
  if (sub == "text" && words.size() == 2) {
    Typed(words[1]);
    Move("text", words[1]);
    return 0;
  }
  if (sub == "swipe" && words.size() == 5) {
    Move("swipe", "");
    return 0;
  }
  if (sub == "button" && words.size() == 2) {
    static const std::vector<std::string> known = {"APPLE_PAY", "HOME", "LOCK", "SIDE_BUTTON", "SIRI"};
    if (std::find(known.begin(), known.end(), words[1]) == known.end()) {
      return Fail(2, "idb ui button: error: argument button_type: invalid choice: '" + words[1] + "'");
    }
    Move("button", words[1]);
    return 0;
  }
  return Fail(2, "idb: error: unknown ui command " + sub);
}

}  // namespace

int main(int argc, char** argv) {
  const Args args(argv + 1, argv + argc);
  std::string name = argc > 0 ? argv[0] : "";
  if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  // A recorder may be stopped as soon as it is started: its signals first.
  if (name == "xcrun" && args.size() == 7 && args[0] == "simctl" && args[1] == "io" && args[3] == "recordVideo") {
    HoldRecorderSignals();
  }
  state = base::Getenv(quenlor::testsupport::kIosSimStateEnv);
  if (state.empty())
    return Fail(2, std::string("ios_sim_standin: ") + quenlor::testsupport::kIosSimStateEnv + " unset");
  if (name == "xcrun") {
    Log(name, args);
    if (args.empty() || args[0] != "simctl") return Fail(72, "xcrun: error: unable to find utility");
    return Simctl(Args(args.begin() + 1, args.end()));
  }
  if (name == "idb") {
    Log(name, args);
    return Idb(args);
  }
  return Fail(2, "ios_sim_standin: start me as xcrun or idb (not " + name + ")");
}
