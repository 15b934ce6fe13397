#include "desktop/telemetry/telemetry.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desktop/dispatch/runtime.h"
#include "desktop/telemetry/process_hooks.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::telemetry {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A scrubber that marks what it was given and with which limit.
std::string Mark(std::string_view text, size_t limit) { return "[" + std::to_string(limit) + "]" + std::string(text); }

constexpr int64_t kNowMs = 1767000000123;

// A Telemetry over a temporary configuration folder, with a fixed wall clock,
// a monotonic clock the test moves and an environment of its own.
struct Fixture {
  testsupport::TempDir dir;
  std::chrono::steady_clock::time_point mono{};
  std::map<std::string, std::string> env{{"LANG", "en_US.UTF-8"}};
  Telemetry tele{Options()};

  Deps Options() {
    Deps d;
    d.config_dir = [this] { return dir.Join("cfg"); };
    d.scrub = Mark;
    d.version = "0.2.48";
    d.now = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(kNowMs)); };
    d.monotonic = [this] { return mono; };
    d.getenv = [this](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return d;
  }
  std::string Spool() const { return dir.Join("cfg/telemetry/spool"); }
  std::string Text() const { return base::ReadFile(tele.SpoolPath()).value_or(""); }
  std::vector<json> Lines() const {
    std::vector<json> out;
    for (const std::string& l : base::Split(Text(), '\n')) {
      if (auto j = base::ParseJSON(l)) out.push_back(*j);
    }
    return out;
  }
  std::vector<std::string> Files() const { return base::ListNames(Spool()).value_or(std::vector<std::string>{}); }
};

TEST(Spool, LinesAreSortedCompactAndNumberedInOneFilePerProcess) {
  Fixture f;
  f.dir.Write("cfg/telemetry/install_id", "  0f8fad5b-d9cb-469f-a165-70867728950e\n");
  f.tele.CaptureEvent("ev.one", json{{"zeta", 1}, {"alpha", "x<y>"}});
  f.tele.CaptureEvent("ev.two", json::object());
  const std::string sid = f.tele.session_id();
  EXPECT_EQ(sid.size(), 36u);
  EXPECT_EQ(sid[14], '4');
  EXPECT_NE(std::string("89ab").find(sid[19]), std::string::npos) << sid;
  const std::string client = R"({"build":"","install_id":"0f8fad5b-d9cb-469f-a165-70867728950e","kind":"desktop",)"
                             R"("locale":"en-US","os_version":"","platform":"linux","session_id":")" +
                             sid + R"(","version":"0.2.48"})";
  EXPECT_EQ(f.Text(), R"({"client":)" + client +
                          R"(,"event":{"name":"ev.one","props":{"alpha":"[200]x<y>","zeta":1},)"
                          R"("seq":1,"t":"event","ts":)" +
                          std::to_string(kNowMs) + "}}\n" + R"({"client":)" + client +
                          R"(,"event":{"name":"ev.two","props":{},"seq":2,"t":"event","ts":)" + std::to_string(kNowMs) +
                          "}}\n");
  EXPECT_EQ(f.Files(), std::vector<std::string>{"desktop-" + sid + ".jsonl"});

  // Another process of the application writes a file of its own.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        Telemetry t(f.Options());
        t.CaptureEvent("ev.child", json::object());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  auto files = f.Files();
  ASSERT_EQ(files.size(), 2u);
  for (const auto& name : files) {
    if (name == "desktop-" + sid + ".jsonl") continue;
    auto line = base::ParseJSON(base::ReadFile(base::JoinPath(f.Spool(), name)).value_or(""));
    ASSERT_TRUE(line) << name;
    EXPECT_EQ((*line)["event"]["seq"], 1);
    EXPECT_NE((*line)["client"]["session_id"], sid);
    EXPECT_EQ("desktop-" + (*line)["client"]["session_id"].get<std::string>() + ".jsonl", name);
  }
}

TEST(Spool, TheDisabledMarkerDropsRecordsBeforeTheyAreNumbered) {
  for (bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "marker folder" : "marker file");
    Fixture f;
    const std::string marker = f.dir.Join("cfg/telemetry/disabled");
    if (folder) {
      ASSERT_TRUE(base::MkdirAll(marker));
    } else {
      f.dir.Write("cfg/telemetry/disabled", "");
    }
    f.tele.CaptureEvent("ev.a", json::object());
    f.tele.RecordMainFocus(true);
    f.mono += 5s;
    f.tele.RecordMainFocus(false);
    EXPECT_FALSE(base::FileExists(f.tele.SpoolPath()));
    fs::remove_all(marker);
    f.tele.CaptureEvent("ev.b", json::object());
    auto lines = f.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["event"]["name"], "ev.b");
    EXPECT_EQ(lines[0]["event"]["seq"], 1);
  }
}

TEST(Spool, AFileOverOneMebibyteTakesNoMoreLines) {
  struct Case {
    uint64_t size;
    bool appended;
  };
  for (const Case& c : {Case{1048576, true}, Case{1048577, false}}) {
    SCOPED_TRACE(c.size);
    Fixture f;
    ASSERT_TRUE(base::MkdirAll(f.Spool()));
    const std::string filler(c.size, 'x');
    ASSERT_TRUE(base::WriteFileAtomic(f.tele.SpoolPath(), filler));
    f.tele.CaptureEvent("ev.big", json::object());
    f.tele.CaptureEvent("ev.after", json::object());
    const std::string text = f.Text();
    if (c.appended) {
      // One line past the limit, then none.
      ASSERT_GT(text.size(), c.size);
      EXPECT_NE(text.find("\"ev.big\"", c.size), std::string::npos);
      EXPECT_EQ(text.find("\"ev.after\""), std::string::npos);
    } else {
      EXPECT_EQ(text.size(), c.size);
    }
  }
}

TEST(Client, InstallIdAndLocale) {
  struct IdCase {
    std::optional<std::string> file;
    std::string want;
  };
  for (const IdCase& c : {IdCase{std::nullopt, ""}, IdCase{"\tabc-1\r\n", "abc-1"}, IdCase{"ab\xff\n", ""}}) {
    Fixture f;
    if (c.file) f.dir.Write("cfg/telemetry/install_id", *c.file);
    f.tele.CaptureEvent("ev.id", json::object());
    auto lines = f.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["client"]["install_id"], c.want) << c.file.value_or("(none)");
  }

  struct LocaleCase {
    std::map<std::string, std::string> env;
    std::string want;
  };
  const LocaleCase cases[] = {
      {{{"LANG", "en_US.UTF-8"}}, "en-US"},
      {{{"LC_ALL", "C"}, {"LANG", "de_DE"}}, "de-DE"},
      {{{"LC_ALL", "POSIX"}, {"LC_MESSAGES", ""}, {"LANG", "fr_FR@euro"}}, "fr-FR"},
      {{{"LC_MESSAGES", "pt_BR"}, {"LANG", "de_DE"}}, "pt-BR"},
      {{{"LC_ALL", "C.UTF-8"}}, "C"},
      {{{"LC_ALL", "abcdefghijklmnopqrstu.UTF-8"}, {"LANG", "it_IT"}}, "it-IT"},  // 21 bytes before the dot
      {{{"LC_ALL", "abcdefghijklmnopqrst.UTF-8"}}, "abcdefghijklmnopqrst"},       // 20 bytes
      {{{"LC_ALL", "@euro"}, {"LANG", "nl_NL"}}, "nl-NL"},
      {{{"LC_ALL", "sv_SE\xff"}, {"LANG", "da_DK"}}, "da-DK"},  // not UTF-8
      {{}, ""},
  };
  for (const LocaleCase& c : cases) {
    Fixture f;
    f.env = c.env;
    f.tele.CaptureEvent("ev.locale", json::object());
    auto lines = f.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["client"]["locale"], c.want) << json(c.env).dump();
  }
}

TEST(Focus, SpansOfAWholeSecondBecomeCappedMetrics) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::chrono::milliseconds, bool>> steps;  // advance, then notice
    std::vector<int> want;
  };
  const Case cases[] = {
      {"under a second", {{0ms, true}, {900ms, false}}, {}},
      {"two hours", {{0ms, true}, {2h, false}}, {3600}},
      {"fractions dropped", {{0ms, true}, {1999ms, false}}, {1}},
      {"repeated gains keep the first", {{0ms, true}, {4s, true}, {3s, false}}, {7}},
      {"a loss without a span", {{0ms, false}, {5s, false}}, {}},
      {"two spans", {{0ms, true}, {2s, false}, {10s, true}, {3s, false}}, {2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (const auto& [advance, focused] : c.steps) {
      f.mono += advance;
      f.tele.RecordMainFocus(focused);
    }
    std::vector<int> got;
    for (const json& l : f.Lines()) {
      EXPECT_EQ(l["event"]["t"], "metric");
      EXPECT_EQ(l["event"]["name"], "desktop_time");
      EXPECT_EQ(l["event"]["props"], json::object());
      got.push_back(l["event"]["value"].get<int>());
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(Props, AreCutCleanedAndFlattened) {
  struct Case {
    const char* name;
    json props;
    json want;
  };
  json many = json::object();
  json first20 = json::object();
  for (int i = 0; i < 25; ++i) {
    std::string key = (i < 10 ? "k0" : "k") + std::to_string(i);
    many[key] = i;
    if (i < 20) first20[key] = i;
  }
  json with_nulls = json{{"a", nullptr}, {"b", true}};
  for (int i = 0; i < 20; ++i) with_nulls[(i < 10 ? "c0" : "c") + std::to_string(i)] = 1.5;
  json after_nulls = json{{"b", true}};
  for (int i = 0; i < 18; ++i) after_nulls[(i < 10 ? "c0" : "c") + std::to_string(i)] = 1.5;
  const std::string long_key(50, 'k');
  const std::string utf8_key = std::string(36, 'u') + "\xc3\xa9" + std::string(10, 'u');  // é across byte 37
  const Case cases[] = {
      {"25 members keep the first 20 by key", many, first20},
      {"nulls count, then go", with_nulls, after_nulls},
      {"long keys", json{{long_key, 1}, {utf8_key, 2}, {std::string(40, 'f'), 3}},
       json{{std::string(37, 'k') + "\u2026", 1}, {std::string(36, 'u') + "\u2026", 2}, {std::string(40, 'f'), 3}}},
      {"nested values as cleaned JSON text",
       json{{"list", json::array({1, "a"})}, {"obj", json{{"b", json{{"c", "<d>"}}}}}, {"s", "text"}, {"n", -2}},
       json{{"list", "[200][1,\"a\"]"}, {"obj", "[200]{\"b\":{\"c\":\"<d>\"}}"}, {"s", "[200]text"}, {"n", -2}}},
      {"not an object", json::array({1, 2}), json::object()},
      {"a string", json("x"), json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.tele.CaptureEvent("ev.props", c.props);
    auto lines = f.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["event"]["props"], c.want);
  }
}

TEST(Errors, RecordCarriesCleanedTextsFingerprintAndTheLastThirtyBreadcrumbs) {
  Fixture f;
  ErrorRecord r;
  r.name = "agent_crash";
  r.type = "agent_exit";
  r.message = "agent exited unexpectedly (exit status 3)";
  r.stack = "line one\nline two";
  r.fingerprint = {"a", "b", "c"};
  r.fatal = true;
  r.handled = false;
  r.props = json{{"restarts", 2}, {"cause", "crash"}, {"panic", false}};
  for (int i = 0; i < 40; ++i) r.breadcrumbs.push_back("crumb " + std::to_string(i));
  f.tele.CaptureError(r);
  r.breadcrumbs.resize(3);
  f.tele.CaptureError(r);  // the same parts give the same fingerprint
  auto lines = f.Lines();
  ASSERT_EQ(lines.size(), 2u);
  const json& e = lines[0]["event"];
  EXPECT_EQ(e["t"], "error");
  EXPECT_EQ(e["name"], "agent_crash");
  EXPECT_EQ(e["props"], (json{{"cause", "[200]crash"}, {"panic", false}, {"restarts", 2}}));
  const json& x = e["error"];
  EXPECT_EQ(x["type"], "[200]agent_exit");
  EXPECT_EQ(x["message"], "[1000]agent exited unexpectedly (exit status 3)");
  EXPECT_EQ(x["stack"], "[16384]line one\nline two");
  // The first 8 bytes of SHA-1("desktop|a|b|c").
  EXPECT_EQ(x["fingerprint"], "c50068c3b905580f");
  EXPECT_EQ(lines[1]["event"]["error"]["fingerprint"], "c50068c3b905580f");
  EXPECT_EQ(x["fatal"], true);
  EXPECT_EQ(x["handled"], false);
  EXPECT_EQ(x["count"], 1);
  ASSERT_EQ(x["breadcrumbs"].size(), 30u);
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(x["breadcrumbs"][i], (json{{"msg", "[300]crumb " + std::to_string(i + 10)}, {"ts", kNowMs}}));
  }
  EXPECT_EQ(lines[1]["event"]["error"]["breadcrumbs"].size(), 3u);
}

TEST(Start, FixesTheVersionOnceAndNamesTheBuild) {
  Fixture f;
  f.tele.CaptureEvent("ev.early", json::object());
  f.tele.CaptureDesktopStart("1.2.3");
  f.tele.CaptureDesktopStart("9.9.9");
  auto lines = f.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["client"]["version"], "0.2.48");
  EXPECT_EQ(lines[1]["event"]["name"], "desktop_start");
  EXPECT_EQ(lines[1]["event"]["props"], (json{{"arch", "[200]x86_64"}, {"os", "[200]linux"}}));
  EXPECT_EQ(lines[1]["client"]["version"], "1.2.3");
  EXPECT_EQ(lines[2]["client"]["version"], "1.2.3");
}

// The "desktop_panic" line's event; fails the test when there is none.
json PanicEvent(const std::vector<json>& lines) {
  for (const json& l : lines) {
    if (l["event"]["name"] == "desktop_panic") return l["event"];
  }
  ADD_FAILURE() << "no desktop_panic line";
  return json::object();
}

TEST(Panic, AWorkerTaskThatThrowsIsReportedAndTheProcessGoesOn) {
  Fixture f;
  std::mutex mu;
  std::condition_variable cv;
  bool next_ran = false;
  {
    dispatch::Runtime rt({.workers = 1,
                          .name = "runtime",
                          .on_task_exception = [&](const std::source_location& at) {
                            f.tele.ReportPanic(CurrentPanic(at));
                          }});
    rt.Post([] { throw std::runtime_error("disk 42 full at 7"); });
    rt.Post([&] {
      std::lock_guard lock(mu);
      next_ran = true;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return next_ran; }));
  }
  const json e = PanicEvent(f.Lines());
  EXPECT_EQ(e["t"], "error");
  EXPECT_EQ(e["props"], (json{{"thread", "[200]other"}}));
  EXPECT_EQ(e["error"]["type"], "[200]panic");
  EXPECT_EQ(e["error"]["message"], "[1000]disk 42 full at 7");
  EXPECT_EQ(e["error"]["fatal"], false);
  EXPECT_EQ(e["error"]["handled"], false);
  EXPECT_EQ(e["error"]["breadcrumbs"], json::array());
  const std::string stack = e["error"]["stack"];
  EXPECT_TRUE(base::HasPrefix(stack, "[16384]thread 'runtime-0' panicked at runtime.cpp:")) << stack;
  EXPECT_NE(stack.find('\n'), std::string::npos);
}

TEST(Panic, PayloadAndThreadNameFallBack) {
  Fixture f;
  std::thread t([&] {
    pthread_setname_np(pthread_self(), "");
    try {
      throw 7;
    } catch (...) {
      f.tele.ReportPanic(CurrentPanic());
    }
  });
  t.join();
  json e = PanicEvent(f.Lines());
  EXPECT_EQ(e["error"]["message"], "[1000]panic");
  EXPECT_TRUE(base::HasPrefix(e["error"]["stack"].get<std::string>(),
                              "[16384]thread 'unnamed' panicked at telemetry_test.cpp:"))
      << e["error"]["stack"];
  EXPECT_EQ(e["props"], (json{{"thread", "[200]other"}}));
  EXPECT_EQ(e["error"]["fatal"], false);
}

// The fatal reports, each in a forked child process that ends as it would
// without them; the line is left in the folder the parent reads.
void ExpectChildDies(void (*body)(Fixture&), Fixture& f, const std::string& what) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_DEATH(body(f), "") << what;
}

[[noreturn]] void Throw(const char* what) { throw std::runtime_error(what); }

TEST(Panic, AnUncaughtExceptionOnTheMainThreadIsFatal) {
  Fixture f;
  ExpectChildDies(
      [](Fixture& f) {
        ProcessHooks hooks(f.tele);
        std::set_terminate([] {
          ReportTerminate();
          std::_Exit(101);
        });
        // Out of a function that may not throw: terminate, with nothing unwound.
        [] () noexcept { Throw("boom 42"); }();
      },
      f, "terminate");
  json e = PanicEvent(f.Lines());
  EXPECT_EQ(e["error"]["message"], "[1000]boom 42");
  EXPECT_EQ(e["error"]["fatal"], true);
  EXPECT_EQ(e["props"], (json{{"thread", "[200]main"}}));
  EXPECT_TRUE(base::HasPrefix(e["error"]["stack"].get<std::string>(),
                              "[16384]thread 'main' panicked at telemetry_test.cpp:"));
}

TEST(Panic, AFatalSignalLeavesItsLineAndStillEndsTheProcess) {
  struct Case {
    const char* name;
    bool on_main;
    std::string type_name;
  };
  const Case cases[] = {
      {"a fault on the main thread", true, "SIGSEGV"},
      {"an abort on another thread", false, "SIGABRT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.dir.Write("cfg/telemetry/install_id", "id-1\n");
    f.tele.CaptureEvent("ev.before", json::object());
    if (c.on_main) {
      ExpectChildDies(
          [](Fixture& f) {
            ProcessHooks hooks(f.tele);
            *static_cast<volatile int*>(nullptr) = 1;
          },
          f, c.name);
    } else {
      ExpectChildDies(
          [](Fixture& f) {
            ProcessHooks hooks(f.tele);
            std::thread t([] {
              pthread_setname_np(pthread_self(), "fault\"thread");
              std::abort();
            });
            t.join();
          },
          f, c.name);
    }
    auto lines = f.Lines();
    ASSERT_EQ(lines.size(), 2u) << f.Text();
    EXPECT_EQ(lines[1]["client"], lines[0]["client"]);
    const json& e = lines[1]["event"];
    EXPECT_EQ(e["name"], "desktop_panic");
    EXPECT_EQ(e["t"], "error");
    EXPECT_EQ(e["seq"], 2);
    EXPECT_GT(e["ts"].get<int64_t>(), 1700000000000);
    EXPECT_EQ(e["props"], (json{{"thread", c.on_main ? "[200]main" : "[200]other"}}));
    const json& x = e["error"];
    EXPECT_EQ(x["type"], "[200]panic");
    EXPECT_EQ(x["fatal"], true);
    EXPECT_EQ(x["handled"], false);
    EXPECT_EQ(x["count"], 1);
    EXPECT_EQ(x["fingerprint"].get<std::string>().size(), 16u);
    EXPECT_TRUE(base::HasPrefix(x["message"].get<std::string>(), "[1000]signal " + c.type_name + ": ")) << x;
    const std::string thread = c.on_main ? "main" : "fault\"thread";
    const std::string head = "[16384]thread '" + thread + "' panicked at " + c.type_name + "\n0x";
    EXPECT_TRUE(base::HasPrefix(x["stack"].get<std::string>(), head)) << x["stack"];
  }
}

}  // namespace
}  // namespace quenlor::desktop::telemetry
