#include "testsupport/android_device_standin.h"

#include <fcntl.h>
#include <png.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>

#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "testsupport/h264.h"

#ifndef QUENLOR_ANDROID_DEVICE_STANDIN
#define QUENLOR_ANDROID_DEVICE_STANDIN ""
#endif

namespace quenlor::testsupport {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void WriteText(const std::string& path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  (void)base::WriteFileAtomic(path, text, 0644);
}

void AppendText(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)base::WriteFull(fd, text);
  ::close(fd);
}

json ReadJson(const std::string& path, json fallback) {
  std::string text = base::ReadFile(path).value_or("");
  if (text.empty()) return fallback;
  json j = json::parse(text, nullptr, false);
  return j.is_discarded() ? fallback : j;
}

void WriteJson(const std::string& path, const json& j) { WriteText(path, j.dump()); }

int ReadInt(const std::string& path, int fallback) {
  std::string t(base::TrimSpace(base::ReadFile(path).value_or("")));
  if (t.empty()) return fallback;
  return std::atoi(t.c_str());
}

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

std::string Join(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += sep;
    out += words[i];
  }
  return out;
}

/// Serialises the read-modify-write of the state files between calls that
/// run at once (the location task beside the runner).
class StateLock {
 public:
  explicit StateLock(const std::string& state) {
    fd_ = ::open((state + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~StateLock() {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
  }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  int fd_ = -1;
};

// ---- the device shell's words ----

struct ShellWords {
  std::vector<std::string> words;
  std::string error;  // an unquoted operator, an open quote
};

ShellWords ParseShell(std::string_view line) {
  ShellWords r;
  std::string cur;
  bool have = false;
  size_t i = 0;
  auto flush = [&] {
    if (have) r.words.push_back(cur);
    cur.clear();
    have = false;
  };
  while (i < line.size()) {
    char c = line[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      flush();
      ++i;
    } else if (c == '\'') {
      size_t end = line.find('\'', i + 1);
      if (end == std::string_view::npos) {
        r.error = "unterminated single quote";
        return r;
      }
      cur.append(line.substr(i + 1, end - i - 1));
      have = true;
      i = end + 1;
    } else if (c == '"') {
      ++i;
      have = true;
      bool closed = false;
      while (i < line.size()) {
        char d = line[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        if (d == '$' || d == '`') {
          r.error = std::string("unquoted ") + d;
          return r;
        }
        if (d == '\\' && i + 1 < line.size() && std::strchr("$`\"\\\n", line[i + 1])) {
          cur += line[i + 1];
          i += 2;
          continue;
        }
        cur += d;
        ++i;
      }
      if (!closed) {
        r.error = "unterminated double quote";
        return r;
      }
    } else if (c == '\\') {
      if (i + 1 < line.size()) cur += line[i + 1];
      have = true;
      i += 2;
    } else if (std::strchr(";&|$`<>()", c)) {
      r.error = std::string("unquoted ") + c;
      return r;
    } else {
      cur += c;
      have = true;
      ++i;
    }
  }
  flush();
  return r;
}

// ---- a PNG of one colour ----

bool WritePNG(FILE* f, int width, int height, unsigned char r, unsigned char g, unsigned char b) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<unsigned char> row(static_cast<size_t>(width) * 3);
  for (int x = 0; x < width; ++x) {
    row[x * 3] = r;
    row[x * 3 + 1] = g;
    row[x * 3 + 2] = b;
  }
  for (int y = 0; y < height; ++y) png_write_row(png, row.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// ---- the program ----

class Device {
 public:
  explicit Device(std::string state) : state_(std::move(state)) {}

  std::string Path(std::string_view name) const { return state_ + "/" + std::string(name); }

  /// The state-folder path of a device path, or "" when it leaves the device.
  std::string DevicePath(const std::string& remote) const {
    if (remote.empty() || remote[0] != '/') return "";
    for (const auto& part : fs::path(remote)) {
      if (part == "..") return "";
    }
    return state_ + "/device" + remote;
  }

  void Log(const std::string& prog, const std::vector<std::string>& args, const ShellWords* shell) {
    json j = {{"prog", prog}, {"args", args}};
    if (shell) j["shell"] = shell->words;
    AppendText(Path("calls.jsonl"), j.dump() + "\n");
  }

  /// A Fail rule for the words, printed and returned as a status.
  std::optional<int> Failing(const std::vector<std::string>& words) {
    json rules = ReadJson(Path("fails.json"), json::array());
    for (const auto& rule : rules) {
      auto prefix = rule.value("prefix", std::vector<std::string>{});
      if (prefix.size() > words.size()) continue;
      if (!std::equal(prefix.begin(), prefix.end(), words.begin())) continue;
      std::string text = rule.value("text", "");
      std::fprintf(stderr, "%s\n", text.c_str());
      return rule.value("status", 1);
    }
    return std::nullopt;
  }

  bool Attached(const std::string& serial) {
    for (const auto& line : Lines(base::ReadFile(Path("devices")).value_or(""))) {
      auto fields = base::Fields(line);
      if (fields.size() >= 2 && fields[0] == serial && fields[1] == "device") return true;
    }
    return false;
  }

  void Register(const std::string& kind) { WriteText(Path("procs/" + std::to_string(::getpid())), kind); }
  void Unregister() { ::unlink(Path("procs/" + std::to_string(::getpid())).c_str()); }

  int Emulator(const std::vector<std::string>& args) {
    Log("emulator", args, nullptr);
    if (auto st = Failing(args)) return *st;
    if (!args.empty() && args[0] == "-list-avds") {
      std::fputs(base::ReadFile(Path("avds")).value_or("").c_str(), stdout);
      return 0;
    }
    auto avd = std::find(args.begin(), args.end(), "-avd");
    if (avd == args.end() || avd + 1 == args.end()) {
      std::fprintf(stderr, "emulator: give -avd NAME or -list-avds\n");
      return 2;
    }
    auto avds = Lines(base::ReadFile(Path("avds")).value_or(""));
    if (std::find(avds.begin(), avds.end(), *(avd + 1)) == avds.end()) {
      std::fprintf(stderr, "emulator: unknown AVD %s\n", (avd + 1)->c_str());
      return 1;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    {
      StateLock lock(state_);
      Register("emulator");
      std::string serial(base::TrimSpace(base::ReadFile(Path("emulator_serial")).value_or("")));
      if (serial.empty()) serial = "emulator-5554";
      std::string listing;
      for (const auto& line : Lines(base::ReadFile(Path("devices")).value_or(""))) {
        auto fields = base::Fields(line);
        if (!fields.empty() && fields[0] == serial) continue;
        listing += line + "\n";
      }
      listing += serial + "\tdevice\n";
      WriteText(Path("devices"), listing);
      WriteText(Path("boot_asks"), "0");
    }
    int sig = 0;
    sigwait(&set, &sig);
    Unregister();
    return 0;
  }

  int Adb(const std::vector<std::string>& all) {
    std::vector<std::string> args = all;
    std::string serial;
    if (args.size() >= 2 && args[0] == "-s") {
      serial = args[1];
      args.erase(args.begin(), args.begin() + 2);
    }
    ShellWords shell;
    bool is_shell = !args.empty() && args[0] == "shell";
    if (is_shell) {
      std::vector<std::string> rest(args.begin() + 1, args.end());
      shell = ParseShell(Join(rest, " "));
    }
    Log("adb", all, is_shell ? &shell : nullptr);
    if (args.empty()) {
      std::fprintf(stderr, "adb: no command\n");
      return 1;
    }
    if (args[0] == "devices") {
      std::printf("List of devices attached\n%s\n", base::ReadFile(Path("devices")).value_or("").c_str());
      return 0;
    }
    if (serial.empty()) {
      std::fprintf(stderr, "adb: more than one device/emulator\n");
      return 1;
    }
    if (!Attached(serial)) {
      std::fprintf(stderr, "adb: device '%s' not found\n", serial.c_str());
      return 1;
    }
    std::vector<std::string> words = args;
    if (is_shell) {
      if (!shell.error.empty()) {
        std::fprintf(stderr, "/system/bin/sh: %s\n", shell.error.c_str());
        return 127;
      }
      words = {"shell"};
      words.insert(words.end(), shell.words.begin(), shell.words.end());
    }
    if (auto st = Failing(words)) return *st;
    const std::string& cmd = args[0];
    if (cmd == "wait-for-device") return 0;
    if (cmd == "emu") {
      std::printf("OK\n");
      return 0;
    }
    if (cmd == "install") {
      if (args.size() < 2 || !fs::exists(args.back())) {
        std::fprintf(stderr, "adb: failed to stat %s: No such file or directory\n",
                     args.size() < 2 ? "" : args.back().c_str());
        return 1;
      }
      std::printf("Performing Streamed Install\nSuccess\n");
      return 0;
    }
    if (cmd == "pull") return Pull(args);
    if (cmd == "logcat") return Logcat(args);
    if (cmd == "exec-out") {
      std::vector<std::string> rest(args.begin() + 1, args.end());
      return ExecOut(ParseShell(Join(rest, " ")).words);
    }
    if (is_shell) return Shell(shell.words);
    std::fprintf(stderr, "adb: unknown command %s\n", cmd.c_str());
    return 1;
  }

  int Pull(const std::vector<std::string>& args) {
    if (args.size() != 3) {
      std::fprintf(stderr, "adb: pull REMOTE LOCAL\n");
      return 1;
    }
    std::string from = DevicePath(args[1]);
    std::error_code ec;
    if (from.empty() || !fs::is_regular_file(from, ec)) {
      std::fprintf(stderr, "adb: error: failed to stat remote object '%s': No such file or directory\n",
                   args[1].c_str());
      return 1;
    }
    fs::copy_file(from, args[2], fs::copy_options::overwrite_existing, ec);
    if (ec) {
      std::fprintf(stderr, "adb: error: cannot create '%s': %s\n", args[2].c_str(), ec.message().c_str());
      return 1;
    }
    std::printf("%s: 1 file pulled.\n", args[1].c_str());
    return 0;
  }

  int ExecOut(const std::vector<std::string>& w) {
    if (w.size() == 2 && w[0] == "cat") {
      std::string p = DevicePath(w[1]);
      std::error_code ec;
      if (p.empty() || !fs::is_regular_file(p, ec)) {
        std::printf("cat: %s: No such file or directory\n", w[1].c_str());
        return 1;
      }
      std::string text = base::ReadFile(p).value_or("");
      std::fwrite(text.data(), 1, text.size(), stdout);
      return 0;
    }
    if (w.size() == 2 && w[0] == "screencap" && w[1] == "-p") {
      std::string screen = base::ReadFile(Path("screen")).value_or("");
      size_t h = std::hash<std::string>{}(screen);
      return WritePNG(stdout, 108, 240, h & 0xff, (h >> 8) & 0xff, (h >> 16) & 0xff) ? 0 : 1;
    }
    std::fprintf(stderr, "exec-out: unknown command %s\n", Join(w, " ").c_str());
    return 1;
  }

  void Move(const std::vector<std::string>& w) {
    std::string current = base::ReadFile(Path("screen")).value_or("");
    std::string command = Join(w, " ");
    json rules = ReadJson(Path("transitions.json"), json::array());
    for (const auto& rule : rules) {
      std::string from = rule.value("from", "");
      if (from != "*" && from != current) continue;
      if (rule.contains("rect")) {
        if (w.size() != 4 || w[0] != "input" || w[1] != "tap") continue;
        int x = std::atoi(w[2].c_str()), y = std::atoi(w[3].c_str());
        auto r = rule["rect"].get<std::vector<int>>();
        if (x < r[0] || x > r[2] || y < r[1] || y > r[3]) continue;
      } else if (rule.value("command", "") != command) {
        continue;
      }
      WriteText(Path("screen"), rule.value("to", ""));
      return;
    }
  }

  int Shell(const std::vector<std::string>& w) {
    StateLock lock(state_);
    int status = ShellLocked(w);
    if (status == 0) Move(w);
    return status;
  }

  int ShellLocked(const std::vector<std::string>& w) {
    if (w.empty()) {
      std::fprintf(stderr, "shell: interactive shells are not played\n");
      return 1;
    }
    const std::string& c = w[0];
    if (c == "getprop" && w.size() == 2 && w[1] == "sys.boot_completed") {
      int asks = ReadInt(Path("boot_asks"), 0);
      WriteText(Path("boot_asks"), std::to_string(asks + 1));
      std::printf("%s\n", asks < ReadInt(Path("boot_after"), 0) ? "" : "1");
      return 0;
    }
    if (c == "wm" && w.size() == 2 && w[1] == "size") {
      std::fputs(base::ReadFile(Path("wm_size")).value_or("").c_str(), stdout);
      return 0;
    }
    if (c == "date") {
      std::fputs(base::ReadFile(Path("date")).value_or("").c_str(), stdout);
      return 0;
    }
    if (c == "uiautomator" && w.size() == 3 && w[1] == "dump") {
      std::string p = DevicePath(w[2]);
      if (p.empty()) return 1;
      WriteText(p,
                base::ReadFile(Path("screens/" + base::ReadFile(Path("screen")).value_or("") + ".xml")).value_or(""));
      std::printf("UI hierarchy dumped to: %s\n", w[2].c_str());
      return 0;
    }
    if (c == "input") {
      if (w.size() == 3 && w[1] == "text") {
        std::string typed = w[2];
        for (size_t at; (at = typed.find("%s")) != std::string::npos;) typed.replace(at, 2, " ");
        AppendText(Path("typed"), typed);
        return 0;
      }
      if ((w.size() == 4 && w[1] == "tap") || (w.size() >= 6 && w[1] == "swipe") ||
          (w.size() == 3 && w[1] == "keyevent")) {
        return 0;
      }
      std::fprintf(stderr, "input: bad arguments %s\n", Join(w, " ").c_str());
      return 1;
    }
    if (c == "cmd" && w.size() >= 3 && w[1] == "package" && w[2] == "resolve-activity") {
      json acts = ReadJson(Path("activities.json"), json::object());
      std::string app = w.back();
      if (acts.contains(app)) {
        std::printf("priority=0 preferredOrder=0 match=0x108000 specificIndex=-1 isDefault=true\n%s\n",
                    acts[app].get<std::string>().c_str());
      } else {
        std::printf("No activity found\n");
      }
      return 0;
    }
    if (c == "am" && w.size() >= 2 && w[1] == "start") {
      auto n = std::find(w.begin(), w.end(), "-n");
      if (n != w.end() && n + 1 != w.end()) {
        json acts = ReadJson(Path("activities.json"), json::object());
        for (const auto& [app, comp] : acts.items()) {
          if (comp.get<std::string>() == *(n + 1)) {
            WriteText(Path("foreground"), app);
            std::printf("Starting: Intent { cmp=%s }\n", (n + 1)->c_str());
            return 0;
          }
        }
        std::printf("Error type 3\nError: Activity class {%s} does not exist.\n", (n + 1)->c_str());
        return 1;
      }
      std::printf("Starting: Intent { %s }\n", Join(std::vector<std::string>(w.begin() + 2, w.end()), " ").c_str());
      return 0;
    }
    if (c == "am" && w.size() == 3 && w[1] == "force-stop") {
      if (base::ReadFile(Path("foreground")).value_or("") == w[2]) WriteText(Path("foreground"), "");
      return 0;
    }
    if (c == "monkey") {
      auto p = std::find(w.begin(), w.end(), "-p");
      json launches = ReadJson(Path("monkey.json"), json::object());
      if (p == w.end() || p + 1 == w.end() || !launches.contains(*(p + 1))) {
        std::printf("** No activities found to run, monkey aborted.\n");
        return 252;
      }
      WriteJson(Path("pending_front.json"), {{"app", *(p + 1)}, {"asks", launches[*(p + 1)]}});
      std::printf("Events injected: 1\n");
      return 0;
    }
    if (c == "dumpsys" && w.size() == 3 && w[1] == "window" && w[2] == "windows") {
      json pending = ReadJson(Path("pending_front.json"), json());
      if (pending.is_object()) {
        int asks = pending.value("asks", 0);
        if (asks <= 0) {
          WriteText(Path("foreground"), pending.value("app", ""));
          ::unlink(Path("pending_front.json").c_str());
        } else {
          pending["asks"] = asks - 1;
          WriteJson(Path("pending_front.json"), pending);
        }
      }
      std::string front = base::ReadFile(Path("foreground")).value_or("");
      std::printf("WINDOW MANAGER WINDOWS (dumpsys window windows)\n");
      std::printf("  Window #0 Window{5e1a u0 com.android.systemui/StatusBar}:\n");
      if (front.empty()) {
        std::printf("  mCurrentFocus=null\n");
      } else {
        std::printf("  mCurrentFocus=Window{3c4d u0 %s/%s.MainActivity}\n", front.c_str(), front.c_str());
      }
      return 0;
    }
    if (c == "screenrecord") {
      std::fprintf(stderr, "screenrecord: the recorder runs on its own, not under the state lock\n");
      return 1;
    }
    if (c == "pkill" && w.size() == 3 && w[1] == "-INT" && w[2] == "screenrecord") {
      int hit = 0;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(Path("procs"), ec)) {
        if (base::ReadFile(e.path().string()).value_or("") != "screenrecord") continue;
        pid_t pid = std::atoi(e.path().filename().c_str());
        if (pid > 0 && ::kill(pid, SIGINT) == 0) ++hit;
      }
      return hit ? 0 : 1;
    }
    if (c == "rm") {
      for (size_t i = 1; i < w.size(); ++i) {
        if (w[i] == "-f") continue;
        std::string p = DevicePath(w[i]);
        if (!p.empty()) ::unlink(p.c_str());
      }
      return 0;
    }
    if (c == "settings" && w.size() >= 2 && w[1] == "put") return 0;
    if (c == "pm" && w.size() == 4 && w[1] == "grant") {
      auto refused = Lines(base::ReadFile(Path("refuse_grants")).value_or(""));
      if (std::find(refused.begin(), refused.end(), w[3]) != refused.end()) {
        std::fprintf(stderr,
                     "Exception occurred while executing 'grant':\njava.lang.SecurityException: Permission %s "
                     "is not a changeable permission type\n",
                     w[3].c_str());
        return 255;
      }
      return 0;
    }
    if (c == "logcat") return Logcat(w);
    std::fprintf(stderr, "/system/bin/sh: %s: not found\n", c.c_str());
    return 127;
  }

  /// logcat -d [-b BUFFER] [-T MARK], through adb or its shell.
  int Logcat(const std::vector<std::string>& w) {
    std::string buffer = "main";
    std::string mark;
    for (size_t i = 1; i < w.size(); ++i) {
      if (w[i] == "-b" && i + 1 < w.size()) buffer = w[++i];
      if (w[i] == "-T" && i + 1 < w.size()) mark = w[++i];
    }
    for (const auto& line : Lines(base::ReadFile(Path("log_" + buffer)).value_or(""))) {
      if (!mark.empty() && line.substr(0, 18) < mark.substr(0, 18)) continue;
      std::printf("%s\n", line.c_str());
    }
    return 0;
  }

  int ScreenRecord(const std::vector<std::string>& w) {
    int limit = 180;
    std::string remote;
    for (size_t i = 1; i < w.size(); ++i) {
      if ((w[i] == "--bit-rate" || w[i] == "--time-limit" || w[i] == "--size") && i + 1 < w.size()) {
        if (w[i] == "--time-limit") limit = std::atoi(w[i + 1].c_str());
        ++i;
        continue;
      }
      remote = w[i];
    }
    std::string path = DevicePath(remote);
    if (path.empty()) {
      std::fprintf(stderr, "screenrecord: give a device path\n");
      return 1;
    }
    if (limit <= 0 || limit > 180) limit = 180;
    // The file is there before the recorder counts as running, so that a
    // test that saw it running never meets the half-written file.
    WriteText(path, "unfinished recording");
    Register("screenrecord");
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    // A device whose recorder had not yet started when the first stops came
    // misses them: the recorder passes over that many interrupts.
    int missed = ReadInt(Path("rec_miss_stops"), 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
    while (true) {
      auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) break;
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
      timespec ts{static_cast<time_t>(secs.count()), static_cast<long>((left - secs).count())};
      int sig = sigtimedwait(&set, nullptr, &ts);
      if (sig < 0 && errno == EINTR) continue;
      if (sig == SIGINT && missed > 0) {
        --missed;
        continue;
      }
      break;
    }
    std::string pid = std::to_string(::getpid());
    std::string h264 = Path("rec-" + pid + ".h264");
    std::string mp4 = Path("rec-" + pid + ".mp4");
    H264Options opts;
    opts.frames = ReadInt(Path("rec_frames"), 30);
    int status = 1;
    if (MakeH264(h264, opts)) {
      base::Command mux;
      mux.program = "ffmpeg";
      mux.args = {"-y", "-loglevel", "error", "-f", "h264", "-framerate", "30", "-i", h264, "-c", "copy", mp4};
      auto out = base::RunCapture(mux, std::chrono::minutes(1));
      if (out && out->status.ok()) {
        std::error_code ec;
        fs::rename(mp4, path, ec);
        status = ec ? 1 : 0;
      } else {
        std::fprintf(stderr, "screenrecord: %s\n", out ? out->err.c_str() : out.error().message().c_str());
      }
    }
    ::unlink(h264.c_str());
    Unregister();
    return status;
  }

  /// adb shell screenrecord, outside the state lock: it runs for long.
  std::optional<int> MaybeRecord(const std::vector<std::string>& all) {
    if (all.size() < 4 || all[0] != "-s" || all[2] != "shell") return std::nullopt;
    std::vector<std::string> rest(all.begin() + 3, all.end());
    ShellWords shell = ParseShell(Join(rest, " "));
    if (!shell.error.empty() || shell.words.empty() || shell.words[0] != "screenrecord") return std::nullopt;
    Log("adb", all, &shell);
    if (!Attached(all[1])) {
      std::fprintf(stderr, "adb: device '%s' not found\n", all[1].c_str());
      return 1;
    }
    std::vector<std::string> words = {"shell"};
    words.insert(words.end(), shell.words.begin(), shell.words.end());
    if (auto st = Failing(words)) return *st;
    return ScreenRecord(shell.words);
  }

 private:
  std::string state_;
};

}  // namespace

int AndroidDeviceProgram(int argc, char** argv) {
  // Signals wait in sigwait and sigtimedwait: a recorder stopped before it
  // got here still finishes its file.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigprocmask(SIG_BLOCK, &set, nullptr);

  std::vector<std::string> args(argv + 1, argv + argc);
  std::string name = argc > 0 ? argv[0] : "";
  if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  if (name != "adb" && name != "emulator" && !args.empty() && (args[0] == "adb" || args[0] == "emulator")) {
    name = args[0];
    args.erase(args.begin());
  }
  const char* state = std::getenv(kAndroidStandinStateEnv);
  if (!state || !*state) {
    std::fprintf(stderr, "android_device_standin: %s is not set\n", kAndroidStandinStateEnv);
    return 2;
  }
  Device device(state);
  if (name == "emulator") return device.Emulator(args);
  if (name == "adb") {
    if (auto st = device.MaybeRecord(args)) return *st;
    return device.Adb(args);
  }
  std::fprintf(stderr, "android_device_standin: start me as adb or emulator (not %s)\n", name.c_str());
  return 2;
}

// ---- the test class ----

AndroidDeviceStandin::AndroidDeviceStandin() {
  bin_ = dir_.Join("bin");
  state_ = dir_.Join("state");
  std::error_code ec;
  fs::create_directories(bin_, ec);
  fs::create_directories(state_ + "/procs", ec);
  fs::create_directories(state_ + "/device/sdcard", ec);
  for (const char* name : {"adb", "emulator"})
    fs::create_symlink(QUENLOR_ANDROID_DEVICE_STANDIN, bin_ + "/" + name, ec);
  WriteText(state_ + "/devices", "");
  WriteText(state_ + "/screen", "");
  WriteText(state_ + "/wm_size", "Physical size: 1080x2400\n");
  adb_env_ = std::make_unique<ScopedEnv>("ANDROID_ADB", adb());
  emulator_env_ = std::make_unique<ScopedEnv>("ANDROID_EMULATOR", emulator());
  state_env_ = std::make_unique<ScopedEnv>(kAndroidStandinStateEnv, state_);
}

AndroidDeviceStandin::~AndroidDeviceStandin() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(state_ + "/procs", ec)) {
    pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid > 0) ::kill(pid, SIGKILL);
  }
  // A killed emulator's parent (the driver under test, or a test's child)
  // reaps it; wait briefly for the programs to be gone before the folder goes.
  for (const auto& e : fs::directory_iterator(state_ + "/procs", ec)) {
    pid_t pid = std::atoi(e.path().filename().c_str());
    WaitUntil(
        [&] {
          return ::kill(pid, 0) != 0 ||
                 base::ReadFile("/proc/" + std::to_string(pid) + "/stat").value_or("").find(") Z") != std::string::npos;
        },
        std::chrono::seconds(5));
  }
}

std::vector<std::pair<std::string, std::string>> AndroidDeviceStandin::Env() const {
  return {{"ANDROID_ADB", adb()}, {"ANDROID_EMULATOR", emulator()}, {kAndroidStandinStateEnv, state_}};
}

void AndroidDeviceStandin::SetDevices(const std::vector<std::string>& lines) {
  StateLock lock(state_);
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  WriteText(state_ + "/devices", text);
}

void AndroidDeviceStandin::SetAvds(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& n : names) text += n + "\n";
  WriteText(state_ + "/avds", text);
}

void AndroidDeviceStandin::SetEmulatorSerial(const std::string& serial) {
  WriteText(state_ + "/emulator_serial", serial);
}

void AndroidDeviceStandin::SetBootAfter(int asks) {
  StateLock lock(state_);
  WriteText(state_ + "/boot_after", std::to_string(asks));
  WriteText(state_ + "/boot_asks", "0");
}

void AndroidDeviceStandin::SetWMSize(const std::string& output) { WriteText(state_ + "/wm_size", output); }
void AndroidDeviceStandin::SetDate(const std::string& output) { WriteText(state_ + "/date", output); }

void AndroidDeviceStandin::AddScreen(const std::string& name, const std::string& xml) {
  StateLock lock(state_);
  WriteText(state_ + "/screens/" + name + ".xml", xml);
  if (base::ReadFile(state_ + "/screen").value_or("").empty()) WriteText(state_ + "/screen", name);
}

void AndroidDeviceStandin::SetScreen(const std::string& name) {
  StateLock lock(state_);
  WriteText(state_ + "/screen", name);
}

std::string AndroidDeviceStandin::CurrentScreen() const {
  StateLock lock(state_);
  return base::ReadFile(state_ + "/screen").value_or("");
}

void AndroidDeviceStandin::OnShell(const std::string& from, const std::string& command, const std::string& to) {
  StateLock lock(state_);
  json rules = ReadJson(state_ + "/transitions.json", json::array());
  rules.push_back({{"from", from}, {"command", command}, {"to", to}});
  WriteJson(state_ + "/transitions.json", rules);
}

void AndroidDeviceStandin::OnTapIn(const std::string& from, int x1, int y1, int x2, int y2, const std::string& to) {
  StateLock lock(state_);
  json rules = ReadJson(state_ + "/transitions.json", json::array());
  rules.push_back({{"from", from}, {"rect", {x1, y1, x2, y2}}, {"to", to}});
  WriteJson(state_ + "/transitions.json", rules);
}

void AndroidDeviceStandin::SetActivity(const std::string& app, const std::string& component) {
  StateLock lock(state_);
  json acts = ReadJson(state_ + "/activities.json", json::object());
  acts[app] = component;
  WriteJson(state_ + "/activities.json", acts);
}

void AndroidDeviceStandin::SetMonkeyLaunch(const std::string& app, int after_asks) {
  StateLock lock(state_);
  json launches = ReadJson(state_ + "/monkey.json", json::object());
  launches[app] = after_asks;
  WriteJson(state_ + "/monkey.json", launches);
}

std::string AndroidDeviceStandin::Foreground() const {
  StateLock lock(state_);
  return base::ReadFile(state_ + "/foreground").value_or("");
}

void AndroidDeviceStandin::RefuseGrants(const std::vector<std::string>& permissions) {
  std::string text;
  for (const auto& p : permissions) text += p + "\n";
  WriteText(state_ + "/refuse_grants", text);
}

void AndroidDeviceStandin::SetLog(const std::string& buffer, const std::string& text) {
  WriteText(state_ + "/log_" + buffer, text);
}

void AndroidDeviceStandin::SetRecordingFrames(int frames) { WriteText(state_ + "/rec_frames", std::to_string(frames)); }

void AndroidDeviceStandin::SetRecorderMissesStops(int interrupts) {
  WriteText(state_ + "/rec_miss_stops", std::to_string(interrupts));
}

void AndroidDeviceStandin::Fail(const std::vector<std::string>& prefix, const std::string& text, int status) {
  StateLock lock(state_);
  json rules = ReadJson(state_ + "/fails.json", json::array());
  rules.push_back({{"prefix", prefix}, {"text", text}, {"status", status}});
  WriteJson(state_ + "/fails.json", rules);
}

std::vector<AndroidCall> AndroidDeviceStandin::Calls() const {
  std::vector<AndroidCall> out;
  for (const auto& line : Lines(base::ReadFile(state_ + "/calls.jsonl").value_or(""))) {
    json j = json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;
    AndroidCall c;
    c.prog = j.value("prog", "");
    c.args = j.value("args", std::vector<std::string>{});
    if (j.contains("shell")) {
      c.shell_call = true;
      c.shell = j["shell"].get<std::vector<std::string>>();
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<std::vector<std::string>> AndroidDeviceStandin::ShellCalls(const std::string& first) const {
  std::vector<std::vector<std::string>> out;
  for (auto& c : Calls()) {
    if (!c.shell_call) continue;
    if (!first.empty() && (c.shell.empty() || c.shell[0] != first)) continue;
    out.push_back(std::move(c.shell));
  }
  return out;
}

std::string AndroidDeviceStandin::Typed() const { return base::ReadFile(state_ + "/typed").value_or(""); }

bool AndroidDeviceStandin::WaitCall(const std::function<bool(const AndroidCall&)>& pred,
                                    std::chrono::milliseconds limit) const {
  return WaitUntil(
      [&] {
        auto calls = Calls();
        return std::any_of(calls.begin(), calls.end(), pred);
      },
      limit);
}

std::string AndroidDeviceStandin::DeviceFile(const std::string& remote) const { return state_ + "/device" + remote; }

std::vector<std::string> AndroidDeviceStandin::DeviceFiles(const std::string& folder) const {
  std::vector<std::string> out;
  std::error_code ec;
  std::string root = state_ + "/device";
  for (const auto& e : fs::recursive_directory_iterator(root + folder, ec)) {
    if (e.is_regular_file()) out.push_back(e.path().string().substr(root.size()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

int AndroidDeviceStandin::RunningRecorders() const {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(state_ + "/procs", ec)) {
    if (base::ReadFile(e.path().string()).value_or("") == "screenrecord" &&
        ::kill(std::atoi(e.path().filename().c_str()), 0) == 0)
      ++n;
  }
  return n;
}

}  // namespace quenlor::testsupport
