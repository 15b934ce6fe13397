#include "pkg/base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace quenlor::base {
namespace {

using namespace std::chrono_literals;

// The line that Format writes for a record with one attribute.
std::string LineWith(std::string_view msg, std::initializer_list<LogAttr> attrs,
                     std::span<const OwnedAttr> context = {}) {
  Record r{.time = std::chrono::system_clock::now(),
           .level = Level::Info,
           .msg = msg,
           .context = context,
           .attrs = std::span<const LogAttr>(attrs.begin(), attrs.size())};
  std::string out;
  TextHandler::Format(r, out);
  return out;
}

// What follows "msg=" on the line, without the line end.
std::string AfterMsg(const std::string& line) {
  auto at = line.find(" msg=");
  EXPECT_NE(at, std::string::npos) << line;
  EXPECT_TRUE(HasSuffix(line, "\n")) << line;
  return line.substr(at + 5, line.size() - at - 6);
}

// A pipe whose read end a thread drains into a string until the write end closes.
class DrainedPipe {
 public:
  DrainedPipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    reader_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        ssize_t n = read(read_fd_, buf, sizeof buf);
        if (n > 0) {
          data_.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          break;
        }
      }
    });
  }
  ~DrainedPipe() {
    CloseWriter();
    if (reader_.joinable()) reader_.join();
    close(read_fd_);
  }
  int fd() const { return write_fd_; }
  /// Closes the write end and returns everything that was written.
  std::string Finish() {
    CloseWriter();
    reader_.join();
    return data_;
  }

 private:
  void CloseWriter() {
    if (write_fd_ >= 0) close(write_fd_);
    write_fd_ = -1;
  }
  int read_fd_ = -1, write_fd_ = -1;
  std::thread reader_;
  std::string data_;
};

TEST(LogTest, ValuesAreQuotedByGoTextHandlerRule) {
  struct Case {
    const char* name;
    std::string value;
    bool quoted;
  };
  const Case cases[] = {
      {"plain word", "ready", false},
      {"path and punctuation", "/tmp/a-b_c.d:1,[x]", false},
      {"backslash stays bare", "C:\\Users", false},
      {"printable unicode", "grüße 日本 😀", true},  // the spaces quote it
      {"printable unicode alone", "grüße日本😀", false},
      {"empty", "", true},
      {"space", "a b", true},
      {"equals", "a=b", true},
      {"double quote", "say \"hi\"", true},
      {"newline", "line1\nline2", true},
      {"tab", "a\tb", true},
      {"control char", std::string("a\x01z"), true},
      {"delete char", std::string("a\x7fz"), true},
      {"nul byte", std::string("a\0z", 3), true},
      {"invalid utf-8", std::string("bad\xff\xfe"), true},
      {"truncated utf-8", std::string("\xe6\x97"), true},
      {"encoded replacement char", "\xef\xbf\xbd", true},
      {"no-break space", "a\u00a0b", true},
      {"line separator", "a\u2028b", true},
      {"zero-width space", "a\u200bb", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want = c.quoted ? Quote(c.value) : c.value;
    // The same rule holds for the message, the keys and the values.
    EXPECT_EQ(AfterMsg(LineWith(c.value, {})), want);
    EXPECT_EQ(AfterMsg(LineWith("m", {{"k", c.value}})), "m k=" + want);
    EXPECT_EQ(AfterMsg(LineWith("m", {{c.value, 1}})), "m " + want + "=1");
    std::string out;
    AppendLogText(out, c.value);
    EXPECT_EQ(out, want);
  }
}

TEST(LogTest, ValueKindsPrintInGoForm) {
  // FmtArg borrows: the values must outlive the table.
  Error err("open /tmp/x: no such file or directory");
  Error eof("EOF");
  std::string text = "x";
  struct Case {
    const char* name;
    FmtArg value;
    std::string want;
  };
  const Case cases[] = {
      {"int", -42, "-42"},
      {"int64 min", std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {"uint64 max", std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {"bool", true, "true"},
      {"float", 1.5, "1.5"},
      {"float whole", 3.0, "3"},
      {"float six digits", 123456.0, "123456"},
      {"float million", 1e6, "1e+06"},
      {"float large", 1.234567e20, "1.234567e+20"},
      {"float small", 0.0001, "0.0001"},
      {"float smaller", 0.00001, "1e-05"},
      {"float negative zero", -0.0, "-0"},
      {"float nan", std::nan(""), "NaN"},
      {"float inf", std::numeric_limits<double>::infinity(), "+Inf"},
      {"float -inf", -std::numeric_limits<double>::infinity(), "-Inf"},
      {"duration", 1500ms, "1.5s"},
      {"duration minutes", 10min, "10m0s"},
      {"duration zero", 0s, "0s"},
      {"error", err, Quote(err.message())},
      {"error without spaces", eof, "EOF"},
      {"string", text, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AfterMsg(LineWith("m", {{"v", c.value}})), "m v=" + c.want);
  }
  EXPECT_EQ(AttrText(err), err.message());
  EXPECT_EQ(AttrText(2500ms), "2.5s");
}

TEST(LogTest, LevelNames) {
  const std::pair<Level, std::string_view> cases[] = {
      {Level::Debug, "DEBUG"},        {Level::Info, "INFO"},          {Level::Warn, "WARN"},
      {Level::Error, "ERROR"},        {static_cast<Level>(2), "INFO+2"}, {static_cast<Level>(-6), "DEBUG-2"},
      {static_cast<Level>(9), "ERROR+1"}, {static_cast<Level>(5), "WARN+1"},
  };
  for (auto [level, name] : cases) EXPECT_EQ(LevelName(level), name);
}

TEST(LogTest, TimeIsLocalRFC3339WithMilliseconds) {
  // 2026-12-21T13:50:44.1239Z; the fraction is cut, not rounded.
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1797861044)) + 123900us;
  struct Case {
    const char* tz;
    std::string want;
  };
  const Case cases[] = {
      {"UTC0", "time=2026-12-21T13:50:44.123Z "},
      {"CET-1", "time=2026-12-21T14:50:44.123+01:00 "},
      {"NST+3:30", "time=2026-12-21T10:20:44.123-03:30 "},
  };
  std::optional<std::string> old_tz;
  if (const char* v = getenv("TZ")) old_tz = v;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    tzset();
    std::string out;
    // A fresh thread: the formatted second is cached per thread.
    std::thread([&] {
      TextHandler::Format(Record{.time = t, .level = Level::Info, .msg = "x", .context = {}, .attrs = {}}, out);
    }).join();
    EXPECT_TRUE(HasPrefix(out, c.want)) << out;
  }
  if (old_tz) {
    setenv("TZ", old_tz->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  std::string line = LineWith("hello", {{"n", 1}});
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=INFO msg=hello n=1\n)")))
      << line;
}

// Keeps the records it is handed, for tests of what the logger passes on.
class KeepingHandler : public Handler {
 public:
  explicit KeepingHandler(Level min) : min_(min) {}
  bool Enabled(Level l) const override { return l >= min_; }
  void Handle(const Record& r) override {
    std::lock_guard lock(mu_);
    std::string line;
    TextHandler::Format(r, line);
    lines.push_back(AfterMsg(line));
    files.push_back(r.source.file_name());
    lines_at.push_back(r.source.line());
  }
  std::vector<std::string> lines;
  std::vector<std::string> files;
  std::vector<unsigned> lines_at;

 private:
  Level min_;
  std::mutex mu_;
};

TEST(LogTest, ContextAttributesComeBeforeCallAttributes) {
  auto h = std::make_shared<KeepingHandler>(Level::Debug);
  Logger base(h);
  Logger peer = base.Component("peer");
  Logger session = peer.With("session", "s 1").With("attempt", 2);
  session.Info("connected", {{"remote", "127.0.0.1:9"}, {"in", 1500ms}});
  peer.Warn("idle");
  base.Error("plain", {{"err", Error("boom")}});
  // A component of its own replaces the parent's, wherever it stood.
  session.Component("freshen").Info("sub");
  ASSERT_EQ(h->lines.size(), 4u);
  EXPECT_EQ(h->lines[3], "sub session=\"s 1\" attempt=2 component=freshen");
  EXPECT_EQ(h->lines[0], "connected component=peer session=\"s 1\" attempt=2 remote=127.0.0.1:9 in=1.5s");
  EXPECT_EQ(h->lines[1], "idle component=peer");  // With left the parent alone
  EXPECT_EQ(h->lines[2], "plain err=boom");
  EXPECT_TRUE(HasSuffix(h->files[0], "log_test.cpp")) << h->files[0];
  EXPECT_GT(h->lines_at[0], 0u);
}

TEST(LogTest, RecordsBelowTheLevelAreDropped) {
  DrainedPipe p;
  auto h = std::make_shared<TextHandler>(p.fd(), Level::Warn);
  Logger log = Logger(h).Component("t");
  EXPECT_FALSE(log.Enabled(Level::Debug));
  EXPECT_FALSE(log.Enabled(Level::Info));
  EXPECT_TRUE(log.Enabled(Level::Warn));
  EXPECT_TRUE(log.Enabled(Level::Error));
  log.Debug("d");
  log.Info("i");
  log.Warn("w");
  log.Error("e");
  log.Log(static_cast<Level>(3), "just below warn");
  std::string out = p.Finish();
  std::vector<std::string> msgs;
  const std::regex form(R"(time=\S+ level=(\S+) msg=(\S+) component=t)");
  for (const std::string& line : Split(out, '\n')) {
    if (line.empty()) continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, form)) << line;
    msgs.push_back(m[1].str() + " " + m[2].str());
  }
  EXPECT_EQ(msgs, (std::vector<std::string>{"WARN w", "ERROR e"}));

  Logger none;
  EXPECT_FALSE(none.Enabled(Level::Error));
  none.Error("goes nowhere");
}

TEST(LogTest, ConcurrentRecordsArriveAsWholeLines) {
  constexpr int kThreads = 8, kPerThread = 2000;
  DrainedPipe p;
  Logger log(std::make_shared<TextHandler>(p.fd(), Level::Debug));
  std::string big(6000, 'x');  // longer than the pipe writes atomically
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Logger mine = log.With("thread", t);
      for (int i = 0; i < kPerThread; ++i) {
        mine.Info("tick tock", {{"seq", i}, {"pad", i % 100 == 0 ? std::string_view(big) : "a b"}});
      }
    });
  }
  for (auto& th : threads) th.join();
  std::string out = p.Finish();
  std::map<int, std::set<int>> seen;
  size_t lines = 0;
  const std::regex form(R"(time=\S+ level=INFO msg="tick tock" thread=(\d+) seq=(\d+))");
  for (const std::string& line : Split(out, '\n')) {
    if (line.empty()) continue;
    ++lines;
    auto pad = line.find(" pad=");
    ASSERT_NE(pad, std::string::npos) << line.substr(0, 200);
    std::string head = line.substr(0, pad), value = line.substr(pad + 5);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(head, m, form)) << head;
    EXPECT_TRUE(value == "\"a b\"" || value == big) << value.substr(0, 100);
    EXPECT_TRUE(seen[std::stoi(m[1].str())].insert(std::stoi(m[2].str())).second);
  }
  EXPECT_EQ(lines, size_t{kThreads} * kPerThread);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t].size(), size_t{kPerThread});
}

TEST(LogTest, ClosedReaderNeitherKillsNorBlocks) {
  // SIGPIPE keeps its default action here, which would end the test process.
  struct sigaction dfl {}, old {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &old);

  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  close(fds[0]);
  Logger to_pipe(std::make_shared<TextHandler>(fds[1], Level::Debug));
  to_pipe.Info("nobody reads this");
  to_pipe.Info("nor this");
  close(fds[1]);

  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  close(sv[1]);
  Logger to_socket(std::make_shared<TextHandler>(sv[0], Level::Debug));
  to_socket.Info("nobody reads this either");
  close(sv[0]);

  Logger to_closed_fd(std::make_shared<TextHandler>(sv[0], Level::Debug));
  to_closed_fd.Info("bad descriptor");

  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  sigaction(SIGPIPE, &old, nullptr);
}

TEST(LogTest, FullNonBlockingPipeDropsTheRestAndTheNextLineStartsClean) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  std::string page(4096, '.');
  while (write(fds[1], page.data(), page.size()) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  // Free one page so the record below is written only in part.
  std::string drained(page.size(), '\0');
  ASSERT_EQ(read(fds[0], drained.data(), drained.size()), static_cast<ssize_t>(page.size()));

  Logger log(std::make_shared<TextHandler>(fds[1], Level::Debug));
  log.Info("too big", {{"blob", std::string(10000, 'b')}});  // returns after a short wait

  std::string rest;
  char buf[65536];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) rest.append(buf, static_cast<size_t>(n));
  ASSERT_NE(rest.find("time="), std::string::npos) << "part of the record was written";
  EXPECT_EQ(rest.find('\n'), std::string::npos) << "the cut record has no line end";

  log.Info("next");
  std::string after;
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) after.append(buf, static_cast<size_t>(n));
  ASSERT_TRUE(HasPrefix(after, "\ntime=")) << after;
  EXPECT_TRUE(HasSuffix(after, " level=INFO msg=next\n")) << after;
  close(fds[0]);
  close(fds[1]);
}

TEST(LogTest, DefaultLoggerCanBeReplaced) {
  Logger original = DefaultLogger();
  ASSERT_NE(original.handler(), nullptr);
  EXPECT_TRUE(original.Enabled(Level::Debug));
  auto h = std::make_shared<KeepingHandler>(Level::Info);
  SetDefaultLogger(Logger(h).Component("test"));
  DefaultLogger().Debug("dropped");
  DefaultLogger().Info("kept");
  SetDefaultLogger(original);
  EXPECT_EQ(h->lines, (std::vector<std::string>{"kept component=test"}));
  EXPECT_EQ(DefaultLogger().handler(), original.handler());
}

}  // namespace
}  // namespace quenlor::base
