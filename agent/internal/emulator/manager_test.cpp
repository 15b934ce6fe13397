// The emulator manager through real start and stop scripts: a start script
// launches a real listener on the entry's stream port, the stop script ends it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "agent/internal/emulator/fake_sdk_test.h"
#include "agent/internal/emulator/internal.h"
#include "agent/internal/telemetry/telemetry.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "testsupport/closed_port.h"
#include "testsupport/log_records.h"
#include "testsupport/scoped_env.h"

namespace quenlor::emulator {
namespace {

using namespace std::chrono_literals;

// Listens on the port given as argv[1] until killed, and writes its pid to
// argv[2] once it listens.
constexpr const char* kListener = R"py(
import os, socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(16)
tmp = sys.argv[2] + ".tmp"
with open(tmp, "w") as f:
    f.write(str(os.getpid()))
os.rename(tmp, sys.argv[2])
while True:
    c, _ = s.accept()
    c.close()
)py";

// Ends the listener whose pid is in argv[1] and waits until its port
// (argv[2]) refuses connections.
constexpr const char* kStopper = R"py(
import os, signal, socket, sys, time
try:
    pid = int(open(sys.argv[1]).read())
    os.remove(sys.argv[1])
    os.kill(pid, signal.SIGTERM)
except (OSError, ValueError):
    sys.exit(0)
end = time.time() + 20
while time.time() < end:
    try:
        socket.create_connection(("127.0.0.1", int(sys.argv[2])), 0.2).close()
    except OSError:
        sys.exit(0)
    time.sleep(0.02)
sys.exit(1)
)py";

/// The "emulator_start" metrics queued in this process since the object was
/// made, as the uploader writes them.
class Metrics {
 public:
  Metrics() : seen_(All().size()) {}
  std::vector<nlohmann::json> Starts() const {
    auto all = All();
    return {all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end()};
  }

 private:
  static std::vector<nlohmann::json> All() {
    static testsupport::TempDir dir;
    static auto uploader = [] {
      telemetry::Options o;
      o.dir = dir.Join("telemetry");
      return telemetry::Start(o);
    }();
    uploader->Persist();
    std::vector<nlohmann::json> out;
    std::ifstream in(dir.Join("telemetry/queue.jsonl"));
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("event") && j["event"].value("name", "") == "emulator_start") {
        out.push_back(j["event"]);
      }
    }
    return out;
  }
  size_t seen_;
};

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() : records_(std::make_shared<testsupport::LogRecords>()), log_(records_) {
    sdk_.dir().Write("listener.py", kListener);
    sdk_.dir().Write("stopper.py", kStopper);
  }
  ~ManagerTest() override {
    // Listeners left by a failed test.
    for (int i = 0; i < n_; ++i) {
      auto pid = base::ReadFile(Pidfile("e" + std::to_string(i)));
      if (pid) {
        if (auto n = base::ParseInt(base::TrimSpace(*pid))) kill(static_cast<pid_t>(*n), SIGKILL);
      }
    }
  }

  std::string Pidfile(const std::string& name) const { return sdk_.dir().Join(name + ".pid"); }
  /// The lines the scripts wrote: "start <name> <QUENLOR_AVD>", "stop ...".
  std::vector<std::string> Runs() const {
    std::vector<std::string> out;
    std::ifstream in(sdk_.dir().Join("runs.log"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  /// An entry whose start script launches a listener on a port of its own
  /// and whose stop script ends it. Names are "e0", "e1", ...
  core::EmulatorEntry Entry(std::string platform = "ios") {
    const std::string name = "e" + std::to_string(n_++);
    ports_.push_back(std::make_unique<testsupport::HeldPort>());
    const std::string port = std::to_string(ports_.back()->Port());
    const std::string runs = base::ShellQuote(sdk_.dir().Join("runs.log"));
    const std::string pid = base::ShellQuote(Pidfile(name));
    core::EmulatorEntry e;
    e.Name = name;
    e.Platform = std::move(platform);
    e.StreamPort = ports_.back()->Port();
    e.StreamKind = "ws-scrcpy";
    e.Start = "echo \"start " + name + " $QUENLOR_AVD\" >> " + runs + "; python3 " +
              base::ShellQuote(sdk_.dir().Join("listener.py")) + " " + port + " " + pid + " & i=0; while [ ! -s " +
              pid + " ] && [ $i -lt 1000 ]; do sleep 0.02; i=$((i+1)); done";
    e.Stop = "echo \"stop " + name + " $QUENLOR_AVD\" >> " + runs + "; python3 " +
             base::ShellQuote(sdk_.dir().Join("stopper.py")) + " " + pid + " " + port;
    return e;
  }

  testing::FakeSdk sdk_;
  std::shared_ptr<testsupport::LogRecords> records_;
  base::Logger log_;
  std::vector<std::unique_ptr<testsupport::HeldPort>> ports_;
  int n_ = 0;
};

TEST_F(ManagerTest, StartsOneAtATimeAndStops) {
  Metrics metrics;
  testsupport::ScopedEnv stale("QUENLOR_AVD", "stale");  // the script sees the device it is started for
  auto a = Entry(), b = Entry();
  Manager m({a, b}, log_);
  for (const auto& s : m.List()) EXPECT_FALSE(s.Running) << s.Name;

  auto st = m.Start("e0", "udid-a");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->Name, "e0");
  EXPECT_EQ(st->StreamPort, a.StreamPort);
  EXPECT_TRUE(st->Running);
  EXPECT_TRUE(m.List()[0].Running);
  EXPECT_FALSE(m.List()[1].Running);
  EXPECT_EQ(m.StartedIDs(), std::set<std::string>{"udid-a"});

  // Already running: no script runs.
  ASSERT_TRUE(m.Start("e0", "other"));
  EXPECT_EQ(Runs(), std::vector<std::string>{"start e0 udid-a"});

  // Starting another stops the first with its own device id.
  ASSERT_TRUE(m.Start("e1", ""));
  EXPECT_EQ(Runs(), (std::vector<std::string>{"start e0 udid-a", "stop e0 udid-a", "start e1 "}));
  EXPECT_FALSE(m.List()[0].Running);
  EXPECT_TRUE(m.List()[1].Running);
  EXPECT_TRUE(m.StartedIDs().empty()) << "e0 was stopped and e1 has no device id";
  auto stopping = records_->Attrs("stopping other emulator to keep a single running instance");
  ASSERT_EQ(stopping.size(), 1u);
  EXPECT_EQ(stopping[0]["stopping"], "e0");
  EXPECT_EQ(stopping[0]["starting"], "e1");

  ASSERT_TRUE(m.Stop("e1"));
  EXPECT_FALSE(m.List()[1].Running);
  EXPECT_EQ(Runs().back(), "stop e1 ");

  auto starts = metrics.Starts();
  ASSERT_EQ(starts.size(), 3u);
  const std::vector<bool> already = {false, true, false};
  for (size_t i = 0; i < starts.size(); ++i) {
    EXPECT_EQ(starts[i]["t"], "metric");
    EXPECT_EQ(starts[i]["props"]["platform"], "ios");
    EXPECT_EQ(starts[i]["props"]["result"], "ok");
    EXPECT_EQ(starts[i]["props"]["already_running"], bool(already[i])) << i;
    EXPECT_GE(starts[i]["value"].get<double>(), 0);
  }
}

TEST_F(ManagerTest, ConcurrentStartsLeaveOneRunning) {
  std::vector<core::EmulatorEntry> entries;
  for (int i = 0; i < 3; ++i) entries.push_back(Entry());
  Manager m(entries, log_);
  std::vector<std::future<base::Result<Status>>> starts;
  for (int i = 0; i < 3; ++i) {
    starts.push_back(std::async(std::launch::async, [&m, i] { return m.Start("e" + std::to_string(i), "d"); }));
  }
  for (auto& f : starts) {
    auto r = f.get();
    EXPECT_TRUE(r) << r.error().message();
  }
  int running = 0;
  for (const auto& s : m.List()) running += s.Running;
  EXPECT_EQ(running, 1);
  EXPECT_EQ(m.StartedIDs(), std::set<std::string>{"d"});
  for (const auto& e : entries) ASSERT_TRUE(m.Stop(e.Name));
}

TEST_F(ManagerTest, UnknownNamesAreNotFoundAndRecordNothing) {
  Metrics metrics;
  Manager m({Entry()}, log_);
  auto st = m.Start("E0", "x");  // names match exactly
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kNotFoundKind));
  EXPECT_EQ(st.error().message(), "emulator not found");
  auto stop = m.Stop("nope");
  ASSERT_FALSE(stop);
  EXPECT_TRUE(stop.error().Is(kNotFoundKind));
  EXPECT_TRUE(metrics.Starts().empty());
  EXPECT_TRUE(Runs().empty());
}

TEST_F(ManagerTest, FailedStartsSayWhy) {
  Metrics metrics;
  testsupport::ClosedPort closed;
  const std::string noisy(300, 'x');
  auto failing = Entry();
  failing.Start = "printf '" + noisy + "'; printf 'tail-%0300d' 0 >&2; exit 1";
  auto no_start = Entry();
  no_start.Start.clear();
  auto silent = Entry();
  silent.Start = "true";
  silent.StreamPort = closed.Port();
  auto no_port = Entry();
  no_port.Start = "true";
  no_port.StreamPort = 0;
  auto slow = Entry();
  slow.Start = "exec sleep 60";

  Options opts;
  opts.port_wait = 1500ms;
  opts.start_limit = 20s;
  Manager m({failing, no_start, silent, no_port}, log_, opts);

  struct Case {
    std::string name, device, err;
  };
  const std::vector<Case> cases = {
      {"e0", "d0", "start \"e0\": exit status 1"},
      {"e1", "d1", "emulator \"e1\" has no start command"},
      {"e2", "d2", "emulator \"e2\" started but stream port " + std::to_string(closed.Port()) + " never opened"},
      {"e3", "", "emulator \"e3\" started but stream port 0 never opened"},
  };
  for (const auto& c : cases) {
    auto st = m.Start(c.name, c.device);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.err);
  }
  auto failed = records_->Attrs("emulator start failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["name"], "e0");
  EXPECT_EQ(failed[0]["err"], "exit status 1");
  // The last 500 bytes of both streams, in the order the script wrote them.
  EXPECT_EQ(failed[0]["out"], std::string(195, 'x') + "tail-" + std::string(300, '0'));
  // The device id stays recorded once the script itself succeeded.
  EXPECT_EQ(m.StartedIDs(), std::set<std::string>{"d2"});
  for (const auto& e : metrics.Starts()) EXPECT_EQ(e["props"]["result"], "error");
  EXPECT_EQ(metrics.Starts().size(), 4u);

  // The time limit covers the script and the port wait together.
  Options short_limit;
  short_limit.start_limit = 700ms;
  Manager limited({slow, silent}, log_, short_limit);
  auto t0 = std::chrono::steady_clock::now();
  auto killed = limited.Start(slow.Name, "");
  ASSERT_FALSE(killed);
  EXPECT_TRUE(killed.error().Is("timeout")) << killed.error().message();
  EXPECT_TRUE(base::HasPrefix(killed.error().message(), "start \"e4\": ")) << killed.error().message();
  auto waited = limited.Start(silent.Name, "");
  ASSERT_FALSE(waited);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s) << "the port wait ends with the time limit";
}

TEST_F(ManagerTest, AnAndroidStartNeedsAcceleration) {
  testsupport::ScopedEnv fake("QUENLOR_DEV_FAKE_ACCEL", "firmware");
  ClearAccelCache();
  auto e = Entry("android");
  Manager m({e}, log_);
  auto st = m.Start(e.Name, "Pixel_9");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), AccelFixFirmware.Text());
  EXPECT_TRUE(Runs().empty());
  ClearAccelCache();
}

TEST_F(ManagerTest, StopOutcomes) {
  auto running_ok = Entry(), running_failing = Entry(), off_failing = Entry(), no_stop = Entry();
  running_ok.Stop = "true";
  running_failing.Stop = "echo cannot; exit 2";
  // Ends the listener first, then fails.
  off_failing.Stop = "python3 " + base::ShellQuote(sdk_.dir().Join("stopper.py")) + " " +
                     base::ShellQuote(Pidfile(off_failing.Name)) + " " + std::to_string(off_failing.StreamPort) +
                     "; exit 3";
  no_stop.Stop.clear();
  Manager m({running_ok, running_failing, off_failing, no_stop}, log_);
  ASSERT_TRUE(m.Start(running_ok.Name, "a"));

  // Port still open, script succeeded: success with a warning.
  ASSERT_TRUE(m.Stop(running_ok.Name));
  auto still = records_->Attrs("emulator stream server still running after stop");
  ASSERT_FALSE(still.empty());
  EXPECT_EQ(still[0]["name"], running_ok.Name);
  EXPECT_EQ(still[0]["port"], std::to_string(running_ok.StreamPort));
  EXPECT_TRUE(m.StartedIDs().empty());

  // Port still open, script failed: the stop fails and keeps the device id.
  ASSERT_TRUE(m.Start(running_failing.Name, "b"));  // its stop of e0 warns again
  auto failed = m.Stop(running_failing.Name);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "stop \"e1\": exit status 2");
  auto warn = records_->Attrs("emulator stop failed");
  ASSERT_FALSE(warn.empty());
  EXPECT_EQ(warn.back()["out"], "cannot\n");
  EXPECT_TRUE(m.StartedIDs().contains("b"));

  // Port closed, script failed: success, logged at info.
  ASSERT_TRUE(m.Start(off_failing.Name, "c"));
  ASSERT_TRUE(m.Stop(off_failing.Name));
  EXPECT_TRUE(records_->Has(base::Level::Info, "emulator stop command errored, but the emulator is off"));
  EXPECT_FALSE(m.StartedIDs().contains("c"));

  // No stop script: nothing runs.
  auto before = Runs();
  ASSERT_TRUE(m.Stop(no_stop.Name));
  EXPECT_EQ(Runs(), before);
}

}  // namespace
}  // namespace quenlor::emulator
