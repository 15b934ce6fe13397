// The terminal manager over real pseudo-terminals running real programs.
#include "agent/internal/term/manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>

#include "agent/internal/term/attachment.h"
#include "agent/internal/term/shell.h"
#include "agent/internal/term/testchan_test.h"
#include "pkg/base/strings.h"
#include "testsupport/tempdir.h"

namespace quenlor::term {
namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;

// Wraps a real PTY and records its resizes.
class RecordingPTY : public PTY {
 public:
  explicit RecordingPTY(std::shared_ptr<PTY> p) : p_(std::move(p)) {}
  base::Status Close() override { return p_->Close(); }
  const DoneSignal& Done() const override { return p_->Done(); }
  base::Result<size_t> Read(std::span<char> b) override { return p_->Read(b); }
  base::Status Resize(uint32_t c, uint32_t r) override {
    {
      std::lock_guard lk(mu_);
      resizes_.push_back(std::to_string(c) + "x" + std::to_string(r));
    }
    return p_->Resize(c, r);
  }
  base::Result<size_t> Write(std::string_view b) override { return p_->Write(b); }
  base::Result<size_t> TryWrite(std::string_view b) override { return p_->TryWrite(b); }
  std::vector<std::string> Resizes() {
    std::lock_guard lk(mu_);
    return resizes_;
  }
  void ClearResizes() {
    std::lock_guard lk(mu_);
    resizes_.clear();
  }

 private:
  std::shared_ptr<PTY> p_;
  std::mutex mu_;
  std::vector<std::string> resizes_;
};

// Wraps a real PTY whose reader falls behind: it reads nothing until the
// program has ended, and then only after a pause, as a pump that gets no
// time on a loaded machine.
class LateReaderPTY : public PTY {
 public:
  explicit LateReaderPTY(std::shared_ptr<PTY> p) : p_(std::move(p)) {}
  base::Status Close() override { return p_->Close(); }
  const DoneSignal& Done() const override { return p_->Done(); }
  base::Result<size_t> Read(std::span<char> b) override {
    std::call_once(late_, [&] {
      p_->Done().Wait();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
    return p_->Read(b);
  }
  base::Status Resize(uint32_t c, uint32_t r) override { return p_->Resize(c, r); }
  base::Result<size_t> Write(std::string_view b) override { return p_->Write(b); }

 private:
  std::shared_ptr<PTY> p_;
  std::once_flag late_;
};

struct Note {
  std::string title, body, id;
};

// Ends a long-lived session however the test leaves.
class KillOnExit {
 public:
  KillOnExit(Manager& m, std::string id) : m_(m), id_(std::move(id)) {}
  ~KillOnExit() { (void)m_.Kill(id_); }

 private:
  Manager& m_;
  std::string id_;
};

// The channel of a screen whose client stopped reading, on a connection
// whose socket is full: Send and Close block until the test lets go.
class StuckChannel : public Channel {
 public:
  uint64_t BufferedAmount() override { return 0; }
  void OnBufferedAmountLow(uint64_t, std::function<void()>) override {}
  base::Status Send(std::string_view) override { return Block(); }
  base::Status Close() override { return Block(); }

  /// Waits until a Send is held up.
  bool WaitStuck() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return blocked_ > 0; });
  }
  void Release() {
    {
      std::lock_guard lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  base::Status Block() {
    std::unique_lock lk(mu_);
    ++blocked_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return released_; });
    return base::Ok();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int blocked_ = 0;
  bool released_ = false;
};

// Runs operations that must not hang, each on a thread of its own so that a
// hung one fails the test instead of stopping it. The threads are joined
// when this goes, which must be after whatever they may hang on is released.
class Bounded {
 public:
  ~Bounded() {
    for (auto& t : threads_) t.join();
  }
  /// True when fn finished within d and returned true.
  bool Within(std::chrono::milliseconds d, std::function<bool()> fn) {
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    threads_.emplace_back([done, fn = std::move(fn)] { done->set_value(fn()); });
    return result.wait_for(d) == std::future_status::ready && result.get();
  }

 private:
  std::vector<std::thread> threads_;
};

// A manager over real terminals with a settable clock, recording its
// notifications, hooks and started terminals.
class Fixture : public ::testing::Test {
 protected:
  Fixture() { Reset({}); }

  void Reset(Options o) {
    m.reset();
    if (!o.start) {
      o.start = [this](const std::string& c, const std::vector<std::string>& a, const std::string& d, uint32_t w,
                       uint32_t h) -> base::Result<std::shared_ptr<PTY>> {
        ++starts;
        auto p = Start(c, a, d, w, h);
        if (!p) return p;
        auto rec = std::make_shared<RecordingPTY>(*p);
        std::lock_guard lk(mu);
        last_pty = rec;
        return std::shared_ptr<PTY>(rec);
      };
    }
    o.now = [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)) + offset.load(); };
    o.notify = [this](const std::string& t, const std::string& b, const std::string& id) {
      std::lock_guard lk(mu);
      notes.push_back({t, b, id});
    };
    m = std::make_unique<Manager>(std::move(o));
    m->SetControlHook([this](const std::string& id, const std::string& client) {
      std::lock_guard lk(mu);
      controls.push_back(id + ":" + client);
    });
  }

  std::string Create(std::string command, std::vector<std::string> args = {}, uint32_t cols = 0, uint32_t rows = 0,
                     bool task = false) {
    v1::TerminalCreate req;
    req.set_command(command);
    for (auto& a : args) req.add_args(a);
    req.set_cols(cols);
    req.set_rows(rows);
    auto id = task ? m->CreateTask(req) : m->Create(req);
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or("");
  }

  std::optional<v1::TerminalSessionInfo> Info(const std::string& id) {
    for (auto& i : m->List())
      if (i.session_id() == id) return i;
    return std::nullopt;
  }
  bool Gone(const std::string& id) {
    return WaitUntil([&] { return !Info(id).has_value(); });
  }
  size_t Notes(const std::string& title) {
    std::lock_guard lk(mu);
    return std::count_if(notes.begin(), notes.end(), [&](const Note& n) { return n.title == title; });
  }
  std::vector<std::string> Controls() {
    std::lock_guard lk(mu);
    return controls;
  }
  std::shared_ptr<RecordingPTY> LastPTY() {
    std::lock_guard lk(mu);
    return last_pty;
  }

  std::mutex mu;
  std::vector<Note> notes;
  std::vector<std::string> controls;
  std::shared_ptr<RecordingPTY> last_pty;
  std::atomic<int> starts{0};
  std::atomic<std::chrono::seconds> offset{std::chrono::seconds(0)};
  std::unique_ptr<Manager> m;
};

using ManagerTest = Fixture;

TEST_F(ManagerTest, ShellAtDefaultSizeTypedIntoAndListed) {
  std::string id = Create("");
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto info = Info(id);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->cols(), 80u);
  EXPECT_EQ(info->rows(), 24u);
  EXPECT_EQ(info->command(), DefaultShell());
  EXPECT_FALSE(info->attached());
  EXPECT_FALSE(info->task());
  EXPECT_EQ(info->created_unix(), 1'700'000'000);

  auto ch = std::make_shared<TestChannel>();
  ASSERT_TRUE(m->Attach(id, ch, 0, 0));
  ASSERT_TRUE(m->Input(id, "stty size; echo done-$((6*7))\n"));
  // A loaded machine can take seconds to start an interactive bash.
  EXPECT_TRUE(ch->WaitFor("done-42", 30s)) << ch->Got();
  EXPECT_NE(ch->Got().find("24 80"), std::string::npos) << ch->Got();
  info = Info(id);
  EXPECT_TRUE(info->attached());

  // Unknown ids.
  EXPECT_TRUE(m->Input("nope", "x").error().Is(kNotFoundKind));
  EXPECT_EQ(m->Resize("nope", 1, 1).error().message(), "term: session not found");
  EXPECT_TRUE(m->Kill("nope").error().Is(kNotFoundKind));
  EXPECT_TRUE(m->Output("nope").error().Is(kNotFoundKind));
  auto other = std::make_shared<TestChannel>();
  EXPECT_TRUE(m->Attach("nope", other, 80, 24).error().Is(kNotFoundKind));
  EXPECT_TRUE(other->Closed());

  ASSERT_TRUE(m->Kill(id));
  // The wait ends once the session has gone from the manager; an unknown id
  // is gone already.
  ASSERT_TRUE(m->WaitGone({id, "nope"}, 30s));
  EXPECT_TRUE(m->Input(id, "x").error().Is(kNotFoundKind));
  EXPECT_TRUE(Gone(id));
  EXPECT_TRUE(ch->WaitClosed());
}

TEST_F(ManagerTest, ReplayThenLiveOutputWithoutGapOrRepeat) {
  std::string id = Create("bash", {"-c", "read -r; for i in $(seq 1 20000); do echo $i; done; read -r"});
  ASSERT_TRUE(m->Input(id, "\n"));
  // Attach while the numbers stream: the replay and the live output together
  // are the whole output exactly once.
  ASSERT_TRUE(WaitUntil([&] { return m->Output(id)->bytes.find("\n5000\r") != std::string::npos; }));
  auto ch = std::make_shared<TestChannel>();
  auto replayed = m->Attach(id, ch, 80, 24);
  ASSERT_TRUE(replayed);
  EXPECT_GT(*replayed, 0u);
  ASSERT_TRUE(ch->WaitFor("\n20000\r\n"));
  std::string want;
  for (int i = 1; i <= 20000; ++i) want += std::to_string(i) + "\r\n";
  std::string got = ch->Got();
  size_t first = got.find("1\r\n2\r\n");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(got.substr(first, want.size()), want);
  EXPECT_LE(ch->MaxMessage(), wire::kChunkSize);
}

// Input that the terminal takes at once and input that has to wait until the
// program reads again reach the program in the order they were typed, also
// when the terminal fills up in the middle of a message, and the program's
// echo of it reaches the screen in that order.
TEST_F(ManagerTest, InputTakenAtOnceOrAfterWaitingKeepsItsOrder) {
  testsupport::TempDir dir;
  const std::string go = dir.path() + "/go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  // The program reads nothing until the test lets it, then echoes all.
  std::string id = Create("sh", {"-c", "stty raw -echo; echo ready; read -r x < " + go + "; exec cat"});
  KillOnExit end(*m, id);
  auto screen = std::make_shared<TestChannel>();
  ASSERT_TRUE(m->Attach(id, screen, 80, 24));
  ASSERT_TRUE(screen->WaitFor("ready\n"));

  std::string want;
  std::vector<std::string> msgs;
  for (int i = 0; i < 400; ++i) {
    std::string msg = "<" + std::to_string(i) + ":";
    msg.append(1000 - msg.size() - 1, static_cast<char>('a' + i % 26));
    msg += '>';
    want += msg;
    msgs.push_back(std::move(msg));
  }
  std::atomic<bool> refused{false};
  int at_once = 0, waited = 0;
  std::thread typist([&] {
    for (const auto& msg : msgs) {
      // As the channel does: the quick form first, the waiting one after.
      if (m->TryInputFrom(id, screen.get(), msg)) {
        ++at_once;
        continue;
      }
      refused = true;
      EXPECT_TRUE(m->InputFrom(id, screen.get(), msg));
      ++waited;
    }
  });
  EXPECT_TRUE(WaitUntil([&] { return refused.load(); }, 30s)) << "the terminal never filled up";
  { std::ofstream(go) << "\n"; }
  typist.join();
  EXPECT_GT(at_once, 0);
  EXPECT_GT(waited, 0);
  ASSERT_TRUE(screen->WaitFor(msgs.back(), 30s));
  std::string got = screen->Got();
  size_t from = got.find("ready\n");
  ASSERT_NE(from, std::string::npos);
  EXPECT_TRUE(got.substr(from + 6) == want) << "the echo is not the input in order";
}

TEST_F(ManagerTest, ScreensShareControlOfTheSize) {
  std::string id = Create("cat");
  auto pty = LastPTY();
  auto phone = std::make_shared<TestChannel>();
  auto desk = std::make_shared<TestChannel>();
  ASSERT_TRUE(m->AttachClient(id, phone, 50, 20, "phone", false));
  ASSERT_TRUE(m->AttachClient(id, desk, 120, 40, "desktop", false));
  EXPECT_FALSE(phone->Closed());
  EXPECT_EQ(Info(id)->attached_client(), "desktop");
  EXPECT_EQ(Info(id)->cols(), 120u);
  EXPECT_EQ(Controls(), (std::vector<std::string>{id + ":phone", id + ":desktop"}));

  // A passive screen changes nothing while another controls.
  auto watcher = std::make_shared<TestChannel>();
  pty->ClearResizes();
  ASSERT_TRUE(m->AttachClient(id, watcher, 30, 10, "watch", true));
  EXPECT_EQ(Info(id)->attached_client(), "desktop");
  EXPECT_TRUE(pty->Resizes().empty());
  EXPECT_EQ(Controls().size(), 2u);

  // Typing on the phone gives it control at its own size.
  ASSERT_TRUE(m->InputFrom(id, phone.get(), "x"));
  EXPECT_EQ(Info(id)->attached_client(), "phone");
  EXPECT_EQ(pty->Resizes(), std::vector<std::string>{"50x20"});
  EXPECT_EQ(Controls().back(), id + ":phone");

  // A resize from a screen not in control is only recorded.
  pty->ClearResizes();
  ASSERT_TRUE(m->ResizeFrom(id, desk.get(), 100, 30));
  EXPECT_TRUE(pty->Resizes().empty());
  EXPECT_EQ(Info(id)->cols(), 50u);

  // The controller leaves: the newest remaining controlling screen gets it.
  ASSERT_TRUE(m->DetachChannel(id, phone.get()));
  EXPECT_TRUE(phone->WaitClosed());
  EXPECT_EQ(Info(id)->attached_client(), "desktop");
  EXPECT_EQ(pty->Resizes(), std::vector<std::string>{"100x30"});

  // Only the passive screen left: the last in the list takes control.
  ASSERT_TRUE(m->DetachChannel(id, desk.get()));
  EXPECT_EQ(Info(id)->attached_client(), "watch");
  EXPECT_EQ(Info(id)->cols(), 30u);

  // Activate by client name.
  EXPECT_FALSE(m->Activate(id, "computer"));
  EXPECT_FALSE(m->Activate("nope", "watch"));
  EXPECT_TRUE(m->Activate(id, "watch"));

  // A screen with the same name replaces the earlier one.
  auto watcher2 = std::make_shared<TestChannel>();
  ASSERT_TRUE(m->AttachClient(id, watcher2, 30, 10, "watch", false));
  EXPECT_TRUE(watcher->WaitClosed());
  EXPECT_FALSE(watcher2->Closed());

  // Detach removes every screen.
  ASSERT_TRUE(m->Detach(id));
  EXPECT_TRUE(watcher2->WaitClosed());
  EXPECT_FALSE(Info(id)->attached());
  EXPECT_EQ(Info(id)->attached_client(), "");
}

TEST_F(ManagerTest, AttachResizesSoTheProgramRedraws) {
  std::string id = Create("cat", {}, 90, 30);
  auto pty = LastPTY();
  pty->ClearResizes();
  ASSERT_TRUE(m->Attach(id, std::make_shared<TestChannel>(), 90, 30));
  EXPECT_EQ(pty->Resizes(), (std::vector<std::string>{"90x31", "90x30"}));
  pty->ClearResizes();
  ASSERT_TRUE(m->AttachClient(id, std::make_shared<TestChannel>(), 70, 20, "other", false));
  EXPECT_EQ(pty->Resizes(), std::vector<std::string>{"70x20"});
  // A passive attach with nobody in control takes control.
  ASSERT_TRUE(m->Detach(id));
  ASSERT_TRUE(m->AttachClient(id, std::make_shared<TestChannel>(), 60, 15, "p", true));
  EXPECT_EQ(Info(id)->attached_client(), "p");
}

TEST_F(ManagerTest, ExitNotifiesOnlyForUnwatchedPlainTerminals) {
  std::string unwatched = Create("bash", {"-c", "read -r; exit 3"});
  std::string watched = Create("bash", {"-c", "read -r"});
  std::string task = Create("bash", {"-c", "read -r; echo task-output"}, 0, 0, true);
  auto ch = std::make_shared<TestChannel>();
  ASSERT_TRUE(m->Attach(watched, ch, 80, 24));
  for (const auto& id : {unwatched, watched, task}) ASSERT_TRUE(m->Input(id, "\n"));
  EXPECT_TRUE(Gone(unwatched));
  EXPECT_TRUE(Gone(watched));
  EXPECT_TRUE(Gone(task));
  EXPECT_TRUE(ch->WaitClosed());
  ASSERT_TRUE(WaitUntil([&] { return Notes("Terminal session ended") == 1; }));
  {
    std::lock_guard lk(mu);
    auto it = std::find_if(notes.begin(), notes.end(), [](const Note& n) { return n.title == "Terminal session ended"; });
    EXPECT_EQ(it->body, "bash exited");
    EXPECT_EQ(it->id, unwatched);
  }

  // The task's output is kept: Output and a late attach read it.
  auto out = m->Output(task);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->running);
  EXPECT_NE(out->bytes.find("task-output"), std::string::npos);
  auto late = std::make_shared<TestChannel>();
  auto replayed = m->Attach(task, late, 80, 24);
  ASSERT_TRUE(replayed);
  EXPECT_EQ(*replayed, out->bytes.size());
  EXPECT_EQ(late->Got(), out->bytes);
  EXPECT_TRUE(late->Closed());
  // A plain terminal keeps nothing.
  EXPECT_TRUE(m->Output(unwatched).error().Is(kNotFoundKind));
  auto ch2 = std::make_shared<TestChannel>();
  EXPECT_TRUE(m->Attach(unwatched, ch2, 80, 24).error().Is(kNotFoundKind));
  EXPECT_TRUE(ch2->Closed());

  // After 120 seconds the next late attach prunes it.
  offset = std::chrono::seconds(121);
  EXPECT_TRUE(m->Attach(task, std::make_shared<TestChannel>(), 80, 24).error().Is(kNotFoundKind));
  EXPECT_TRUE(m->Output(task).error().Is(kNotFoundKind));
}

TEST_F(ManagerTest, BellsNotifyAtMostEveryThirtySecondsWhileUnwatched) {
  std::string id = Create("bash", {"--norc", "--noprofile", "-i"});
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(m->Input(id, "printf 'ring\\a%s\\n' " + std::to_string(i) + "\n"));
    ASSERT_TRUE(WaitUntil([&] { return m->Output(id)->bytes.find("ring\a" + std::to_string(i)) != std::string::npos; }));
  }
  EXPECT_EQ(Notes("Terminal bell"), 1u);
  {
    std::lock_guard lk(mu);
    auto it = std::find_if(notes.begin(), notes.end(), [](const Note& n) { return n.title == "Terminal bell"; });
    EXPECT_EQ(it->body, "Session " + id.substr(0, 8) + " rang the bell");
  }
  offset = std::chrono::seconds(31);
  ASSERT_TRUE(m->Input(id, "printf 'again\\a\\n'\n"));
  EXPECT_TRUE(WaitUntil([&] { return Notes("Terminal bell") == 2; }));

  // Watched bells ring no notification.
  offset = std::chrono::seconds(100);
  auto ch = std::make_shared<TestChannel>();
  ASSERT_TRUE(m->Attach(id, ch, 80, 24));
  ASSERT_TRUE(m->Input(id, "printf 'seen\\a\\n'\n"));
  ASSERT_TRUE(ch->WaitFor("seen\a"));
  EXPECT_EQ(Notes("Terminal bell"), 2u);
}

TEST_F(ManagerTest, BlockedReasonRefusesEveryCreate) {
  const std::string reason = "Your cloud computer is full, so chats and terminals are paused.";
  m->SetBlocked(reason);
  v1::TerminalCreate req;
  EXPECT_EQ(m->Create(req).error().message(), reason);
  EXPECT_EQ(m->CreateTask(req).error().message(), reason);
  EXPECT_EQ(m->CreateTaskID("herdr.x", req).error().message(), reason);
  EXPECT_EQ(starts.load(), 0);
  m->SetBlocked("");
  EXPECT_TRUE(m->Create(req));
  EXPECT_EQ(m->CreateTaskID("", req).error().message(), "empty session id");
  EXPECT_EQ(m->CreateView("", nullptr, "", 0, 0).error().message(), "empty session id or view");
}

TEST_F(ManagerTest, ViewSessionAnswersQueriesAndReplaysOnlyItsModes) {
  v1::TerminalCreate req;
  req.set_command("bash");
  req.add_args("-c");
  req.add_args(
      "printf 'text\\033[?1049h\\033[?25h\\033[?1l'; printf '\\033[c'; IFS= read -r -s -d c ans; "
      "printf 'got:%s\\n' \"${ans:1}\"; read -r");
  ASSERT_TRUE(m->CreateTaskID("herdr.pane-1", req));
  ASSERT_TRUE(WaitUntil([&] { return m->Output("herdr.pane-1")->bytes.find("got:[?1;2") != std::string::npos; }));
  EXPECT_EQ(m->Output("herdr.pane-1")->bytes.find("\x1b[c"), std::string::npos);
  EXPECT_TRUE(Info("herdr.pane-1")->task());

  auto ch = std::make_shared<TestChannel>();
  auto replayed = m->Attach("herdr.pane-1", ch, 80, 24);
  ASSERT_TRUE(replayed);
  const std::string preamble = "\x1b[?1049h\x1b[?1l\x1b[?25h\x1b[0m\x1b[2J\x1b[H";
  EXPECT_EQ(*replayed, preamble.size());
  ASSERT_TRUE(ch->WaitFor(preamble));
  EXPECT_EQ(ch->Got().find("text"), std::string::npos);

  // A second view with the same id is refused while this one lives.
  EXPECT_EQ(m->CreateTaskID("herdr.pane-1", req).error().message(), "session herdr.pa is already running");

  // An explicit detach of the last screen ends the view at once.
  ASSERT_TRUE(m->Detach("herdr.pane-1"));
  EXPECT_TRUE(Gone("herdr.pane-1"));
  // Its output is kept for late screens, and the id can be used again.
  EXPECT_TRUE(m->Output("herdr.pane-1"));
  ASSERT_TRUE(m->CreateTaskID("herdr.pane-1", req));
}

TEST_F(ManagerTest, ViewSessionSurvivesALostScreenForTheGrace) {
  v1::TerminalCreate req;
  req.set_command("cat");
  {
    // A grace far longer than the test: the view outlives its lost screen,
    // and a screen that comes back stops the timer.
    Options o;
    o.view_grace = 10min;
    Reset(std::move(o));
    ASSERT_TRUE(m->CreateTaskID("view-1", req));
    auto ch = std::make_shared<TestChannel>();
    ASSERT_TRUE(m->Attach("view-1", ch, 80, 24));
    ASSERT_TRUE(ch->Close());  // from the far side
    EXPECT_TRUE(Info("view-1").has_value()) << "still there during the grace";
    auto back = std::make_shared<TestChannel>();
    ASSERT_TRUE(m->Attach("view-1", back, 80, 24));
    ASSERT_TRUE(back->Close());
    EXPECT_TRUE(Info("view-1").has_value());
  }
  // A short grace ends the view once it has passed.
  Options o;
  o.view_grace = 50ms;
  Reset(std::move(o));
  ASSERT_TRUE(m->CreateTaskID("view-2", req));
  auto ch = std::make_shared<TestChannel>();
  ASSERT_TRUE(m->Attach("view-2", ch, 80, 24));
  ASSERT_TRUE(ch->Close());
  EXPECT_TRUE(Gone("view-2"));
}

TEST_F(ManagerTest, AStuckScreenIsDroppedAndTheOthersKeepGoing) {
  testsupport::TempDir dir;
  std::string big = dir.Write("big", std::string(14u << 20, 'x') + "\nEND-OF-FILE\n");
  std::string id = Create("bash", {"-c", "read -r; cat " + big + "; read -r"});
  auto stuck = std::make_shared<TestChannel>(true);
  auto good = std::make_shared<TestChannel>(false, 1u << 20);
  ASSERT_TRUE(m->AttachClient(id, stuck, 80, 24, "stuck", true));
  ASSERT_TRUE(m->AttachClient(id, good, 80, 24, "good", false));
  ASSERT_TRUE(m->Input(id, "\n"));
  EXPECT_TRUE(stuck->WaitClosed(30s));
  EXPECT_TRUE(good->WaitFor("END-OF-FILE", 30s));
  EXPECT_FALSE(good->Closed());
  EXPECT_TRUE(WaitUntil([&] { return Info(id)->attached_client() == "good"; }));
  // The stuck screen got at most the high watermark plus one message.
  EXPECT_LE(stuck->Got().size(), kHighWater + wire::kChunkSize);
  // It can come back and is replayed the scrollback.
  auto again = std::make_shared<TestChannel>();
  auto replayed = m->AttachClient(id, again, 80, 24, "stuck", true);
  ASSERT_TRUE(replayed);
  EXPECT_EQ(*replayed, static_cast<uint64_t>(kDefaultScrollback));
}

// A screen whose channel no longer takes anything (Send and Close hang)
// holds up nothing but itself: replacing it, attaching beside it, detaching
// it and killing the session all answer, and the killed session goes.
TEST_F(ManagerTest, AHungScreenChannelHoldsUpNoOtherOperation) {
  using Op = std::function<bool(const std::string& id, const Channel* stuck)>;
  struct Case {
    const char* name;
    Op op;
  };
  const Case cases[] = {
      {"attach with the stuck screen's name",
       [&](const std::string& id, const Channel*) {
         return m->AttachClient(id, std::make_shared<TestChannel>(), 80, 24, "phone", false).has_value();
       }},
      {"attach with another name",
       [&](const std::string& id, const Channel*) {
         return m->AttachClient(id, std::make_shared<TestChannel>(), 80, 24, "desktop", false).has_value();
       }},
      {"detach", [&](const std::string& id, const Channel*) { return m->Detach(id).has_value(); }},
      {"detach that screen",
       [&](const std::string& id, const Channel* stuck) { return m->DetachChannel(id, stuck).has_value(); }},
      {"kill only", [&](const std::string&, const Channel*) { return true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bounded bounded;
    auto stuck = std::make_shared<StuckChannel>();
    // Released before the bounded threads are joined, on every path.
    struct Release {
      std::shared_ptr<StuckChannel> ch;
      ~Release() { ch->Release(); }
    } release{stuck};
    std::string id = Create("cat");
    ASSERT_TRUE(m->AttachClient(id, stuck, 80, 24, "phone", false));
    ASSERT_TRUE(m->Input(id, "output the screen never takes\n"));
    ASSERT_TRUE(stuck->WaitStuck());

    EXPECT_TRUE(bounded.Within(2s, [&] { return c.op(id, stuck.get()); }));
    EXPECT_TRUE(bounded.Within(2s, [&] { return m->Kill(id).has_value(); }));
    EXPECT_TRUE(bounded.Within(3s, [&] { return WaitUntil([&] { return !Info(id).has_value(); }, 2s); }))
        << "the killed session is still listed";
  }
}

// The list shows the size the terminal really has, however the size was
// asked for: at creation, by a resize, by a screen's resize, by attaching,
// and when control passes between screens.
TEST_F(ManagerTest, ListedSizesAreTheTerminalsOwn) {
  struct Case {
    const char* name;
    uint32_t cols, rows;
    uint32_t want_cols, want_rows;
  };
  const uint32_t kMax = UINT32_MAX;
  const Case cases[] = {
      {"0x0", 0, 0, 80, 24},
      {"1x1", 1, 1, 1, 1},
      {"largest", kMax, kMax, 65535, 65535},
      {"normal", 120, 40, 120, 40},
  };
  // The program reports its terminal's size for each line it reads.
  const std::vector<std::string> reporter = {"-c", "while read -r tag; do echo \"$tag:$(stty size)\"; done"};
  int asks = 0;
  auto expect_size = [&](const std::string& id, uint32_t cols, uint32_t rows) {
    auto info = Info(id);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->cols(), cols);
    EXPECT_EQ(info->rows(), rows);
    const std::string tag = "ask" + std::to_string(++asks);
    ASSERT_TRUE(m->Input(id, tag + "\n"));
    const std::string want = tag + ":" + std::to_string(rows) + " " + std::to_string(cols);
    EXPECT_TRUE(WaitUntil([&] { return m->Output(id)->bytes.find(want) != std::string::npos; })) << want;
  };
  std::string id = Create("bash", reporter);
  auto phone = std::make_shared<TestChannel>();
  ASSERT_TRUE(m->AttachClient(id, phone, 100, 30, "phone", false));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      SCOPED_TRACE("created");
      std::string fresh = Create("bash", reporter, c.cols, c.rows);
      KillOnExit guard(*m, fresh);
      expect_size(fresh, c.want_cols, c.want_rows);
    }
    {
      SCOPED_TRACE("resized");
      ASSERT_TRUE(m->Resize(id, c.cols, c.rows));
      expect_size(id, c.want_cols, c.want_rows);
    }
    {
      SCOPED_TRACE("resized by the screen in control");
      ASSERT_TRUE(m->ResizeFrom(id, phone.get(), c.cols, c.rows));
      expect_size(id, c.want_cols, c.want_rows);
      ASSERT_TRUE(m->ResizeFrom(id, phone.get(), 100, 30));
    }
    auto desk = std::make_shared<TestChannel>();
    {
      SCOPED_TRACE("attached");
      ASSERT_TRUE(m->AttachClient(id, desk, c.cols, c.rows, "desk", false));
      expect_size(id, c.want_cols, c.want_rows);
    }
    {
      SCOPED_TRACE("control taken by typing");
      ASSERT_TRUE(m->InputFrom(id, phone.get(), ""));
      ASSERT_TRUE(m->InputFrom(id, desk.get(), ""));
      expect_size(id, c.want_cols, c.want_rows);
    }
    {
      SCOPED_TRACE("control passed on by a detach");
      ASSERT_TRUE(m->InputFrom(id, phone.get(), ""));
      ASSERT_TRUE(m->DetachChannel(id, phone.get()));
      expect_size(id, c.want_cols, c.want_rows);
    }
    ASSERT_TRUE(m->DetachChannel(id, desk.get()));
    phone = std::make_shared<TestChannel>();
    ASSERT_TRUE(m->AttachClient(id, phone, 100, 30, "phone", false));
  }
}

TEST_F(ManagerTest, BadOutputAndQuickExitsHarmNothing) {
  // Invalid UTF-8, absurd escape parameters, a never-ending OSC string.
  std::string junk = Create("bash", {"-c",
                                     "printf '\\xff\\xfe\\xc3(\\x80\\033[99999999999999999999;99999999999999999999H"
                                     "\\033[?99999999999999999999999h\\033[999999999999999999999999999@"
                                     "\\033]0;'; head -c 100000 /dev/zero | tr '\\0' 'a'; printf '\\a\\nstill-here\\n'; "
                                     "read -r"});
  std::string quick = Create("true");
  std::string endless = Create("yes");
  auto ch = std::make_shared<TestChannel>();
  ASSERT_TRUE(m->Attach(junk, ch, 80, 24));
  EXPECT_TRUE(ch->WaitFor("still-here"));
  EXPECT_TRUE(Gone(quick));
  auto late = std::make_shared<TestChannel>();
  EXPECT_TRUE(m->Attach(quick, late, 80, 24).error().Is(kNotFoundKind));
  EXPECT_TRUE(late->Closed());
  auto y = std::make_shared<TestChannel>();
  ASSERT_TRUE(m->Attach(endless, y, 80, 24));
  ASSERT_TRUE(y->WaitFor("y\r\ny\r\n"));
  auto hits = m->Search("still-here", {}, 0);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].session_id(), junk);
  ASSERT_TRUE(m->Kill(endless));
  EXPECT_TRUE(Gone(endless));
  EXPECT_TRUE(y->WaitClosed());
  EXPECT_TRUE(Info(junk).has_value());
  EXPECT_TRUE(m->Input(junk, "\n"));
  EXPECT_TRUE(Gone(junk));
}

TEST_F(ManagerTest, SearchFindsRecentLinesOfPlainTerminals) {
  std::string a = Create("bash", {"-c", "printf 'build ERROR: x\\nok\\nanother error here\\n'; read -r"});
  std::string t = Create("bash", {"-c", "printf 'task error\\n'; read -r"}, 0, 0, true);
  ASSERT_TRUE(WaitUntil([&] { return m->Output(a)->bytes.find("here") != std::string::npos; }));
  ASSERT_TRUE(WaitUntil([&] { return m->Output(t)->bytes.find("task error") != std::string::npos; }));
  auto hits = m->Search("  Error ", {}, 0);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].line(), "another error here");
  EXPECT_EQ(hits[0].lines_ago(), 0u);
  EXPECT_EQ(hits[1].line(), "build ERROR: x");
  EXPECT_EQ(hits[1].match_start(), 6u);
  EXPECT_EQ(hits[1].match_length(), 5u);
  EXPECT_EQ(hits[1].lines_ago(), 2u);
  auto named = m->Search("error", {t, "unknown"}, 1);
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0].session_id(), t);
}

TEST_F(ManagerTest, UnwatchedBellMakesTheStatusNeedYou) {
  Options o;
  o.status_interval = 20ms;
  Reset(std::move(o));
  // The hook may still run after the test's body, until the fixture ends.
  auto statuses = std::make_shared<std::vector<std::string>>();
  m->SetStatusHook([this, statuses](const std::string& id, const std::string& st) {
    std::lock_guard lk(mu);
    statuses->push_back(id + ":" + st);
  });
  std::string id = Create("bash", {"-c", "printf 'question\\a\\n'; read -r"});
  EXPECT_TRUE(WaitUntil([&] { return Notes("Terminal needs you") == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return Info(id)->status() == "needs_you"; }));
  std::lock_guard lk(mu);
  EXPECT_NE(std::find(statuses->begin(), statuses->end(), id + ":needs_you"), statuses->end());
}

TEST_F(ManagerTest, CloseEndsEverySession) {
  // The hook may still run after the test's body, until the fixture ends.
  auto list_calls = std::make_shared<std::atomic<int>>(0);
  m->SetListHook([list_calls] { ++*list_calls; });
  Create("cat");
  Create("");
  std::string sleeper = Create("sleep", {"1000"}, 0, 0, true);
  KillOnExit guard(*m, sleeper);
  EXPECT_EQ(list_calls->load(), 3);
  EXPECT_EQ(m->List().size(), 3u);
  m->Close();
  EXPECT_TRUE(WaitUntil([&] { return m->List().empty(); }));
}

TEST_F(ManagerTest, ATaskEndsOnlyOnceItsLastOutputIsRead) {
  struct Case {
    const char* name;
    const char* script;
    bool late_reader;
  } cases[] = {
      {"a reader that falls behind", "printf 'last words'", true},
      {"a child left holding the terminal", "trap '' HUP; sleep 600 & printf 'last words'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    if (c.late_reader) {
      o.start = [](const std::string& cmd, const std::vector<std::string>& a, const std::string& d, uint32_t w,
                   uint32_t h) -> base::Result<std::shared_ptr<PTY>> {
        auto p = Start(cmd, a, d, w, h);
        if (!p) return p;
        return std::shared_ptr<PTY>(std::make_shared<LateReaderPTY>(*p));
      };
    }
    Reset(std::move(o));
    std::string id = Create("bash", {"-c", c.script}, 0, 0, true);
    ASSERT_TRUE(WaitUntil([&] {
      auto out = m->Output(id);
      return out && !out->running;
    }, 30s));
    EXPECT_NE(m->Output(id)->bytes.find("last words"), std::string::npos) << m->Output(id)->bytes;
  }
}

TEST_F(ManagerTest, ScrollbackIsClamped) {
  Options o;
  o.scrollback = int64_t(1) << 40;
  Reset(std::move(o));
  std::string id = Create("bash", {"-c", "head -c 6000000 /dev/zero | tr '\\0' 'z'; echo; echo end; read -r"});
  ASSERT_TRUE(WaitUntil([&] { return m->Output(id)->bytes.find("end") != std::string::npos; }, 30s));
  EXPECT_EQ(m->Output(id)->bytes.size(), static_cast<size_t>(kMaxScrollback));
}

}  // namespace
}  // namespace quenlor::term
