// Test helpers for the emulator video stream: a "running emulator" (a
// listening port on 127.0.0.1 that takes and drops every connection) and a
// fake adb whose screen recorder writes a real H.264 stream.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "agent/internal/emulator/fake_sdk_test.h"
#include "agent/internal/emulator/stream_port_test.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace quenlor::emulator::testing {

/// A stream port that answers: accepts and closes connections until destroyed.
using ListeningPort = OpenStreamPort;

/// How the fake adb behaves.
struct FakeAdb {
  std::string wm_size = "Physical size: 1080x2400";  ///< what `shell wm size` prints
  std::string stream_file;                           ///< what `exec-out screenrecord` writes
  /// After writing the stream the recorder stays (as one before its time
  /// limit) instead of ending.
  bool hold = false;
  /// Writes one picture (with the units before it) every 1/30 s and
  /// appends the monotonic time of each write, in nanoseconds, to this file.
  std::string paced_times;
};

/// Installs the fake adb into the SDK; each recorder appends its process id
/// to sdk.dir()/"recorders".
inline void InstallAdb(FakeSdk& sdk, const FakeAdb& f) {
  const std::string pids = sdk.dir().Join("recorders");
  std::string record;
  if (!f.paced_times.empty()) {
    // Pictures are cut at their slices' start codes: a unit of type 1 or 5
    // ends a picture (one slice each in the test streams).
    record = "exec python3 -c " + base::ShellQuote(R"PY(
import os, re, sys, time
data = open(sys.argv[1], 'rb').read()
times = open(sys.argv[2], 'a')
starts = [m.start() for m in re.finditer(b'\x00\x00\x01', data)]
cuts, begin = [], 0
for i, s in enumerate(starts):
    if data[s + 3] & 0x1f in (1, 5):
        end = starts[i + 1] if i + 1 < len(starts) else len(data)
        if end > 0 and data[end - 1] == 0 and i + 1 < len(starts): end -= 1
        cuts.append((begin, end)); begin = end
out = sys.stdout.buffer
t0 = time.monotonic()
for n, (b, e) in enumerate(cuts):
    delay = t0 + n / 30 - time.monotonic()
    if delay > 0: time.sleep(delay)
    out.write(data[b:e]); out.flush()
    times.write('%d\n' % time.monotonic_ns()); times.flush()
)PY") + " " + base::ShellQuote(f.stream_file) +
             " " + base::ShellQuote(f.paced_times);
  } else {
    record = "cat " + base::ShellQuote(f.stream_file);
    if (f.hold) record += "\nexec sleep 1000";
  }
  sdk.Script("platform-tools/adb",
             "[ \"$1\" = -s ] && shift 2\n"
             "case \"$1\" in\n"
             "devices) printf 'List of devices attached\\nemulator-5554\\tdevice\\n' ;;\n"
             "shell) [ \"$2\" = wm ] && printf '%s\\n' " +
                 base::ShellQuote(f.wm_size) +
                 " ;;\n"
                 "exec-out)\n"
                 "echo $$ >> " +
                 base::ShellQuote(pids) + "\n" + record +
                 "\n;;\n"
                 "esac\n");
}

}  // namespace quenlor::emulator::testing
