// The upload jobs' log follower (scanLinesCR, the 8 milestone rows, the
// copy of every line into the run's log file) over a generated 50 MB build
// log, beside `grep -E` of the same 8 patterns over the same file in the
// same run (target: at least 0.8x grep's speed). grep takes the rows as
// POSIX extended patterns: their "(?i)" parts are spelled out as [xX]
// classes, and it runs in the C locale (its fastest). The log is written
// once to a folder on disk (QUENLOR_BENCH_DIR, else /var/tmp) and removed at
// the end; both sides read it from the page cache and write what they keep
// next to it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "agent/internal/publish/ios.h"
#include "bench/fixture_dir.h"
#include "bench/timings.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"

namespace {

using namespace quenlor;

constexpr size_t kLogSize = 50u * 1000 * 1000;

// A build log as xcodebuild and the build script write it: compile steps
// with their long command lines, warnings, notes, links, CocoaPods and
// progress redraws ended by carriage returns.
std::string MakeLog() {
  std::mt19937_64 rng(11);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const char* files[] = {"AppDelegate", "SceneDelegate", "RCTBridge", "ViewController", "NetworkClient", "Store"};
  std::string out;
  out.reserve(kLogSize + 4096);
  out += "> Build options: FLAVOR=beta API_TOKEN=••••\n=== BUILD TARGET Quill OF PROJECT Quill ===\n";
  out += "Analyzing dependencies\nDownloading dependencies\nGenerating Pods project\npod install done\n";
  int n = 0;
  while (out.size() < kLogSize) {
    const std::string f = std::string(files[pick(6)]) + std::to_string(n++ % 4000);
    switch (pick(10)) {
      case 0:
      case 1:
        out +=
            "CompileC /Users/dev/Library/Developer/Xcode/DerivedData/Quill-abc/Build/Intermediates.noindex/"
            "Quill.build/Release-iphoneos/Quill.build/Objects-normal/arm64/" +
            f + ".o /Users/dev/quill/ios/Quill/" + f +
            ".m normal arm64 objective-c com.apple.compilers.llvm.clang.1_0"
            ".compiler (in target 'Quill' from project 'Quill')\n";
        break;
      case 2:
        out += "    cd /Users/dev/quill/ios\n    export LANG\\=en_US.US-ASCII\n";
        break;
      case 3:
      case 4:
        out +=
            "    /Applications/Xcode.app/Contents/Developer/Toolchains/XcodeDefault.xctoolchain/usr/bin/clang -x "
            "objective-c -target arm64-apple-ios13.4 -fmessage-length\\=0 -fdiagnostics-show-note-include-stack "
            "-fmacro-backtrace-limit\\=0 -std\\=gnu11 -fobjc-arc -fmodules -gmodules -fmodules-cache-path\\=/Users/"
            "dev/Library/Developer/Xcode/DerivedData/ModuleCache.noindex -Wno-trigraphs -fpascal-strings -Os "
            "-DNDEBUG\\=1 -DCOCOAPODS\\=1 -isysroot /Applications/Xcode.app/Contents/Developer/Platforms/"
            "iPhoneOS.platform/Developer/SDKs/iPhoneOS17.2.sdk -c /Users/dev/quill/ios/Quill/" +
            f + ".m -o " + f + ".o\n";
        break;
      case 5:
        out += "/Users/dev/quill/node_modules/react-native/React/Base/" + f +
               ".m:42:9: warning: 'UIApplicationDidReceiveMemoryWarning' is deprecated: first deprecated in iOS 13.0 "
               "[-Wdeprecated-declarations]\n";
        break;
      case 6:
        out += "SwiftCompile normal arm64 Compiling\\ " + f + ".swift /Users/dev/quill/ios/Quill/" + f + ".swift\n";
        break;
      case 7:
        out += "note: Using new build system\nnote: Building targets in dependency order\n";
        break;
      case 8:
        out +=
            "[" + std::to_string(pick(100)) + "%] Bundling JavaScript… " + std::to_string(pick(900000)) + " modules\r";
        break;
      default:
        out +=
            "Ld "
            "/Users/dev/Library/Developer/Xcode/DerivedData/Quill-abc/Build/Intermediates.noindex/ArchiveIntermediates/"
            "Quill/IntermediateBuildFilesPath/" +
            f + ".framework/" + f + " normal (in target '" + f + "' from project 'Pods')\n";
        break;
    }
  }
  out += "** ARCHIVE SUCCEEDED **\nExporting\n** EXPORT SUCCEEDED **\nUploading build\n** UPLOAD SUCCEEDED **\n";
  return out;
}

// A row's pattern for grep -E: each letter after "(?i)" as a [xX] class.
std::string GrepPattern(std::string_view re) {
  std::string out;
  bool fold = false;
  for (size_t i = 0; i < re.size(); ++i) {
    if (re.substr(i, 4) == "(?i)") {
      fold = true;
      i += 3;
      continue;
    }
    const char c = re[i];
    if (c == '\\' && i + 1 < re.size()) {
      out += re.substr(i, 2);
      ++i;
      continue;
    }
    if (fold && std::isalpha(static_cast<unsigned char>(c))) {
      out += '[';
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      out += ']';
      continue;
    }
    out += c;
  }
  return out;
}

struct Setup {
  std::string dir, log, ours, theirs;
  std::unique_ptr<publish::Manager> mgr;
  std::shared_ptr<publish::UploadJob> job;
  size_t size = 0;

  Setup() {
    dir = benchsupport::MakeTreeDir("publish-logfollow");
    log = dir + "/build.log";
    ours = dir + "/follower.log";
    theirs = dir + "/grep.out";
    const std::string text = MakeLog();
    size = text.size();
    if (!base::WriteFileAtomic(log, text, 0600)) std::abort();
    publish::Deps d;
    d.configDir = dir + "/config";
    if (!base::MkdirAll(d.configDir)) std::abort();
    mgr = std::make_unique<publish::Manager>(std::move(d));
    job = std::make_shared<publish::UploadJob>();
    job->Bundle = "com.example.bench";
    job->State = "building";
    publish::State& s = mgr->state();
    publish::loadUploads(s);
    std::lock_guard l(s.uploadMu);
    s.uploads[job->Bundle] = job;
  }
  ~Setup() {
    mgr.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_Follower(benchmark::State& state) {
  Setup& s = setup();
  publish::State& st = s.mgr->state();
  for (auto _ : state) {
    state.PauseTiming();
    {
      std::lock_guard l(st.uploadMu);
      s.job->Pct = 4;
      s.job->Ceil = 8;
    }
    // A new log file each time, as each run makes one; dropping the last
    // one's pages is not the follower's work.
    ::unlink(s.ours.c_str());
    int in = ::open(s.log.c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open(s.ours.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (in < 0 || out < 0) std::abort();
    state.ResumeTiming();
    publish::followUploadLog(st, s.job, in, out);
  }
  if (s.job->Pct != 97) state.SkipWithError("the follower missed the milestones");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size));
}

void BM_GrepE(benchmark::State& state) {
  Setup& s = setup();
  base::Command c;
  c.program = "grep";
  c.args = {"-E"};
  for (const publish::UploadMilestone& m : publish::kUploadMilestones) {
    c.args.push_back("-e");
    c.args.push_back(GrepPattern(m.re));
  }
  c.args.push_back(s.log);
  c.env = base::EnvironWith({{"LC_ALL", "C"}});
  for (auto _ : state) {
    state.PauseTiming();
    ::unlink(s.theirs.c_str());
    int out = ::open(s.theirs.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) std::abort();
    state.ResumeTiming();
    c.out = base::Stdio::Fd(out);
    auto p = base::Process::Start(c);
    ::close(out);
    if (!p) std::abort();
    auto rc = p->Wait();
    if (!rc || !rc->ok()) std::abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size));
}

BENCHMARK(BM_Follower)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_GrepE)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  setup();  // the log is written before any timing
  return quenlor::benchsupport::RunBenchmarks(argc, argv, [](const quenlor::benchsupport::Timings& t) {
    const double ours = t.Seconds("BM_Follower"), grep = t.Seconds("BM_GrepE");
    if (ours > 0 && grep > 0)
      std::printf(
          "log follower over a %.0f MB build log: %.0f ms vs grep -E of the same 8 patterns %.0f ms, speed "
          "ratio %.2f (target at least 0.80)\n",
          static_cast<double>(setup().size) / 1e6, ours * 1e3, grep * 1e3, grep / ours);
  });
}
