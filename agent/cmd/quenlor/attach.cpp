#include "agent/cmd/quenlor/attach.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/cmd/quenlor/app.h"
#include "agent/cmd/quenlor/termname.h"
#include "agent/internal/localclient/localclient.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"
#include "pkg/base/waiter.h"

namespace quenlor::cmd {

using namespace std::chrono_literals;

namespace {

constexpr uint32_t kDefaultCols = 80, kDefaultRows = 24;
constexpr auto kListTimeout = 10s;
constexpr auto kCreateTimeout = 15s;
constexpr auto kAttachTimeout = 20s;
constexpr auto kResizeTimeout = 5s;
constexpr auto kChannelWait = 10s;
constexpr auto kResizePoll = 300ms;
constexpr size_t kInputChunk = 4096;
constexpr size_t kEventQueue = 8;
// Messages of the terminal channel held for the main loop; beyond that the
// channel's own queue holds them, and behind it the connection.
constexpr size_t kDataQueue = 64;
constexpr size_t kNameColumn = 36;

constexpr std::string_view kNoTerminals = "No terminals are open. `quenlor-agent attach --new` opens one.";

size_t runeCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    auto [r, size] = base::DecodeRune(s);
    (void)r;
    s.remove_prefix(size ? size : 1);
    n++;
  }
  return n;
}

/// Writes all of text to the descriptor; errors are ignored (a gone
/// terminal app has nobody to tell).
void writeAll(int fd, std::string_view text) { (void)base::WriteFull(fd, text); }

void printOut(std::string_view text) { writeAll(STDOUT_FILENO, text); }

/// One line from standard input, read byte by byte so that nothing after
/// the line feed is taken from the terminal.
std::optional<std::string> readStdinLine() {
  std::string line;
  for (;;) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    line.push_back(c);
    if (c == '\n') return line;
  }
}

// ---- the agent ----

base::Result<std::unique_ptr<localclient::Client>> dialAgent() {
  auto cfg = loadConfig();
  if (!cfg) return base::Fail(cfg.error());
  return localclient::Dial(cfg->Dir(), "quenlor attach");
}

base::Result<std::vector<v1::TerminalSessionInfo>> allTerminals(localclient::Client& c) {
  v1::CtlRequest req;
  req.mutable_terminal_list();
  auto resp = c.Call(req, kListTimeout);
  if (!resp) return base::Fail(resp.error());
  std::vector<v1::TerminalSessionInfo> out;
  if (resp->has_terminal_list_result())
    out.assign(resp->terminal_list_result().sessions().begin(), resp->terminal_list_result().sessions().end());
  return out;
}

void printTerminals(const std::vector<v1::TerminalSessionInfo>& list, const Printer& print) {
  auto now = std::chrono::system_clock::now();
  for (size_t i = 0; i < list.size(); i++) print(terminalLine(static_cast<int>(i + 1), list[i], now));
}

// ---- the console ----

struct Size {
  uint32_t cols = 0, rows = 0;
  bool operator==(const Size&) const = default;
};

std::optional<Size> consoleSize() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return std::nullopt;
  return Size{ws.ws_col, ws.ws_row};
}

/// Standard input in raw mode: no line editing, no echo, no signals from
/// keys (Ctrl-C reaches the remote terminal as 0x03), bytes as typed. The
/// earlier mode comes back with Restore or at the end of the scope.
class RawMode {
 public:
  base::Status Enter() {
    if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return base::Fail(base::ErrnoError(errno).Wrap("raw mode"));
    termios raw = saved_;
    ::cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return base::Fail(base::ErrnoError(errno).Wrap("raw mode"));
    on_ = true;
    return base::Ok();
  }
  void Restore() {
    if (!on_) return;
    on_ = false;
    (void)::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  ~RawMode() { Restore(); }

 private:
  termios saved_{};
  bool on_ = false;
};

// ---- the attached state ----

struct AttachEvent {
  std::string kind, sessionId, client;
};

std::optional<AttachEvent> parseAttachEvent(std::string_view msg) {
  auto parsed = base::ParseJSON(msg);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& j = *parsed;
  AttachEvent e;
  if (auto k = j.find("kind"); k != j.end() && k->is_string()) e.kind = k->get<std::string>();
  auto d = j.find("data");
  if (d == j.end() || !d->is_object()) return e;
  if (auto s = d->find("sessionId"); s != d->end() && s->is_string()) e.sessionId = s->get<std::string>();
  if (auto c = d->find("client"); c != d->end() && c->is_string()) e.client = c->get<std::string>();
  return e;
}

/// What the main loop waits for: terminal output or its end, events of this
/// terminal, and the leave signal of the input pump.
struct Mux {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> data;
  bool ended = false;
  std::deque<AttachEvent> events;
  bool leave = false;
  bool stopping = false;  // the main loop is done: forwarders stop waiting for room
};

/// A task that runs until told to stop; joined on destruction.
class Task {
 public:
  Task() = default;
  template <typename F>
  explicit Task(F f) : t_(std::move(f)) {}
  Task(Task&&) = default;
  Task& operator=(Task&&) = default;
  ~Task() {
    if (t_.joinable()) t_.join();
  }

 private:
  std::thread t_;
};

/// Reads standard input and sends it to the terminal until the detach key,
/// a read error or the wake-up.
void inputPump(localclient::Channel& term, Mux& mux, const base::Waiter& wake) {
  char buf[kInputChunk];
  for (;;) {
    pollfd p[1] = {{STDIN_FILENO, POLLIN, 0}};
    if (wake.Wait(p) != base::Wake::kReady) return;
    if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;  // no leave signal: the attachment stays until the channel closes
    std::string_view chunk(buf, static_cast<size_t>(n));
    int key = detachKeyIndex(chunk);
    if (key >= 0) {
      if (key > 0) (void)term.Send(chunk.substr(0, static_cast<size_t>(key)));
      std::lock_guard lk(mux.mu);
      mux.leave = true;
      mux.cv.notify_all();
      return;
    }
    if (!term.Send(chunk)) return;
  }
}

struct Watcher {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
};

/// Sends the console's size whenever it changes, polling every 300 ms.
void resizeWatcher(localclient::Client& client, const std::string& id, Size last, Watcher& w) {
  std::unique_lock lk(w.mu);
  for (;;) {
    if (w.cv.wait_for(lk, kResizePoll, [&] { return w.stop; })) return;
    lk.unlock();
    if (auto now = consoleSize(); now && now->cols > 0 && now->rows > 0 && !(*now == last)) {
      v1::CtlRequest req;
      auto* r = req.mutable_terminal_resize();
      r->set_session_id(id);
      r->set_cols(now->cols);
      r->set_rows(now->rows);
      (void)client.Call(req, kResizeTimeout);
      last = *now;
    }
    lk.lock();
  }
}

base::Result<std::string> createTerminal(localclient::Client& c, Size size) {
  v1::CtlRequest req;
  req.mutable_terminal_create()->set_cols(size.cols);
  req.mutable_terminal_create()->set_rows(size.rows);
  auto resp = c.Call(req, kCreateTimeout);
  if (!resp) return base::Fail(resp.error());
  return resp->has_terminal_created() ? resp->terminal_created().session_id() : std::string();
}

/// The "term-" channel that the agent opened for id; others are closed.
std::shared_ptr<localclient::Channel> waitTermChannel(localclient::Client& c, const std::string& id) {
  const std::string want = "term-" + id;
  for (;;) {
    auto ch = c.TakeOpened(kChannelWait);
    if (!ch) return nullptr;
    if (ch->Label == want) return ch;
    ch->Close();
  }
}

}  // namespace

// ---- plain pieces ----

int detachKeyIndex(std::string_view b) {
  for (size_t i = 0; i < b.size(); i++) {
    if (b[i] == 0x1D) return static_cast<int>(i);
    if (b[i] != 0x1B || i + 1 >= b.size() || b[i + 1] != '[') continue;
    size_t j = i + 2;
    while (j < b.size() && ((b[j] >= '0' && b[j] <= '9') || b[j] == ';')) j++;
    if (j >= b.size() || b[j] != '_') continue;
    auto fields = base::Split(b.substr(i + 2, j - (i + 2)), ';');
    if (fields.size() >= 4 && fields[2] == "29" && fields[3] == "1") return static_cast<int>(i);
  }
  return -1;
}

std::string stripWin32InputMode(std::string_view b) {
  std::string out;
  out.reserve(b.size());
  for (;;) {
    size_t at = b.find(kWin32InputModeOn);
    if (at == std::string_view::npos) break;
    out.append(b.substr(0, at));
    b.remove_prefix(at + kWin32InputModeOn.size());
  }
  out.append(b);
  return out;
}

bool isPhoneClient(std::string_view client) { return client.size() >= 5 && client.substr(0, 5) == "phone"; }

std::vector<v1::TerminalSessionInfo> userTerminals(const std::vector<v1::TerminalSessionInfo>& all) {
  std::vector<v1::TerminalSessionInfo> out;
  for (const auto& t : all)
    if (!t.task()) out.push_back(t);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.last_activity_unix() > b.last_activity_unix();
  });
  return out;
}

std::string terminalLine(int n, const v1::TerminalSessionInfo& t, std::chrono::system_clock::time_point now) {
  std::string name = terminalName(t);
  if (size_t runes = runeCount(name); runes < kNameColumn) name.append(kNameColumn - runes, ' ');
  // The age, rounded to the nearest minute (halves away from zero).
  auto age = now - std::chrono::system_clock::time_point(std::chrono::seconds(t.last_activity_unix()));
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(age).count();
  long long minutes = secs >= 0 ? (secs + 30) / 60 : -((-secs + 30) / 60);
  std::string suffix;
  const std::string& client = t.attached_client();
  if (isPhoneClient(client)) suffix = "  (open on your phone)";
  else if (client == kComputerClient) suffix = "  (open on this computer)";
  else if (client == "desktop") suffix = "  (open in the Quenlor app)";
  else if (client == kHerdrClient) suffix = "  (open in herdr)";
  return base::Format("%s. %s %s  active %s ago%s\n", (n < 10 ? " " : "") + std::to_string(n), name, t.session_id(),
                      base::FormatDuration(std::chrono::minutes(minutes)), suffix);
}

base::Result<std::string> pickTerminal(const std::vector<v1::TerminalSessionInfo>& all, std::string_view want,
                                       const LineReader& readLine, const Printer& print) {
  auto user = userTerminals(all);
  auto numbered = [&](std::string_view text) -> std::optional<std::string> {
    auto n = base::ParseInt(base::TrimSpace(text));
    if (!n || *n < 1 || static_cast<unsigned long long>(*n) > user.size()) return std::nullopt;
    return user[static_cast<size_t>(*n - 1)].session_id();
  };
  if (!want.empty()) {
    for (const auto& t : all)
      if (t.session_id() == want) return t.session_id();
    const v1::TerminalSessionInfo* only = nullptr;
    int matches = 0;
    for (const auto& t : all)
      if (base::HasPrefix(t.session_id(), want)) {
        only = &t;
        matches++;
      }
    if (matches == 1) return only->session_id();
    if (auto id = numbered(want)) return *id;
    return base::Fail(base::Format("no terminal %q (see `quenlor-agent terminals`)", std::string(want)));
  }
  if (user.size() == 1) return user[0].session_id();
  printTerminals(user, print);
  print("Open which one? ");
  auto line = readLine();
  if (!line) return base::Fail("nothing picked");
  if (auto id = numbered(*line)) return *id;
  return base::Fail("nothing picked");
}

std::string titleSequence(std::string_view title) { return "\x1b]0;" + std::string(title) + "\x07"; }

std::string controlTitle(std::string_view client) {
  if (client == kComputerClient) return std::string(kAttachTitle);
  const std::string base(kAttachTitle);
  if (isPhoneClient(client)) return base + " \u00b7 in use on your phone (type here to take it back)";
  if (client == "desktop") return base + " \u00b7 in use in the Quenlor app (type here to take it back)";
  if (client == kHerdrClient) return base + " \u00b7 in use in herdr (type here to take it back)";
  return base + " \u00b7 in use elsewhere (type here to take it back)";
}

std::string attachEndNote(const std::optional<std::vector<v1::TerminalSessionInfo>>& list, const std::string& id) {
  if (!list) return "[Quenlor on this computer stopped.]";
  for (const auto& t : *list) {
    if (t.session_id() != id) continue;
    const std::string& client = t.attached_client();
    if (client == kComputerClient) return "[Opened in another window.]";
    if (isPhoneClient(client))
      return base::Format("[Opened on your phone. `quenlor-agent attach %s` brings it back here.]", id);
    if (client == "desktop")
      return base::Format("[Opened in the Quenlor app. `quenlor-agent attach %s` brings it back here.]", id);
    return base::Format("[Opened somewhere else. `quenlor-agent attach %s` brings it back here.]", id);
  }
  return "[The terminal ended.]";
}

// ---- the commands ----

base::Status runTerminals() {
  auto client = dialAgent();
  if (!client) return base::Fail(client.error());
  auto all = allTerminals(**client);
  (*client)->Close();
  if (!all) return base::Fail(all.error());
  auto user = userTerminals(*all);
  if (user.empty()) {
    printOut(std::string(kNoTerminals) + "\n");
    return base::Ok();
  }
  printTerminals(user, printOut);
  return base::Ok();
}

base::Status runAttach(const std::string& want, bool newTerminal, bool herdr) {
  termios probe{};
  if (::tcgetattr(STDIN_FILENO, &probe) != 0 || ::tcgetattr(STDOUT_FILENO, &probe) != 0)
    return base::Fail("attach needs a terminal (run it in a terminal app)");

  auto dialed = dialAgent();
  if (!dialed) return base::Fail(dialed.error());
  std::unique_ptr<localclient::Client> client = std::move(*dialed);
  struct Closer {
    localclient::Client& c;
    ~Closer() { c.Close(); }
  } closer{*client};

  Size size{kDefaultCols, kDefaultRows};
  if (auto s = consoleSize(); s && s->cols >= 1 && s->rows >= 1) size = *s;

  auto all = allTerminals(*client);
  if (!all) return base::Fail(all.error());

  std::string id;
  if (newTerminal || (want.empty() && userTerminals(*all).empty())) {
    auto created = createTerminal(*client, size);
    if (!created) return base::Fail(created.error());
    id = *created;
  } else {
    auto picked = pickTerminal(*all, want, readStdinLine, printOut);
    if (!picked) return base::Fail(picked.error());
    id = *picked;
  }

  v1::CtlRequest req;
  auto* a = req.mutable_terminal_attach();
  a->set_session_id(id);
  a->set_cols(size.cols);
  a->set_rows(size.rows);
  a->set_client(std::string(herdr ? kHerdrClient : kComputerClient));
  a->set_passive(herdr);
  if (auto attached = client->Call(req, kAttachTimeout); !attached) return base::Fail(attached.error());

  std::shared_ptr<localclient::Channel> term = waitTermChannel(*client, id);
  if (!term) return base::Fail("the terminal didn't open");

  Mux mux;
  // An interrupt, terminate or hang-up signal (raw input sends no Ctrl-C signal)
  // leaves like the detach key: the terminal keeps running.
  base::Stop::Subscription onStop = G().stop.OnRaise([&mux] {
    std::lock_guard lk(mux.mu);
    mux.leave = true;
    mux.cv.notify_all();
  });
  std::vector<Task> tasks;  // joined last, after the connection is closed
  struct Stopper {
    Mux& mux;
    localclient::Client& client;
    localclient::Channel& term;
    ~Stopper() {
      {
        std::lock_guard lk(mux.mu);
        mux.stopping = true;
      }
      mux.cv.notify_all();
      // Ends every channel's queue, so the readers end; a channel closed
      // here first is no longer the connection's, so its queue is ended too.
      client.Close();
      term.Msgs.Close();
    }
  };

  // The terminal's output, handed to the main loop.
  tasks.emplace_back([&mux, term] {
    while (auto m = term->Msgs.Recv()) {
      std::unique_lock lk(mux.mu);
      mux.cv.wait(lk, [&] { return mux.stopping || mux.data.size() < kDataQueue; });
      if (mux.stopping) return;
      mux.data.push_back(std::move(*m));
      mux.cv.notify_all();
    }
    std::lock_guard lk(mux.mu);
    mux.ended = true;
    mux.cv.notify_all();
  });

  if (auto events = client->Open("events")) {
    tasks.emplace_back([&mux, events = *events, id] {
      while (auto m = events->Msgs.Recv()) {
        auto e = parseAttachEvent(*m);
        if (!e || e->sessionId != id) continue;
        std::lock_guard lk(mux.mu);
        if (mux.events.size() < kEventQueue) mux.events.push_back(std::move(*e));
        mux.cv.notify_all();
      }
    });
  }

  RawMode raw;
  // After raw: the console is restored once the tasks are told to stop.
  Stopper stopper{mux, *client, *term};
  if (auto st = raw.Enter(); !st) return st;
  printOut(titleSequence(kAttachTitle));

  base::Stop tasksEnd;
  const base::Waiter wake(tasksEnd);
  Watcher watcher;
  struct TaskStop {
    base::Stop& end;
    Watcher& watcher;
    ~TaskStop() {
      end.Raise();
      {
        std::lock_guard lk(watcher.mu);
        watcher.stop = true;
      }
      watcher.cv.notify_all();
    }
  };
  std::vector<Task> local;  // the pump and the watcher: joined before the connection closes
  TaskStop taskStop{tasksEnd, watcher};
  local.emplace_back([term, &mux, &wake] { inputPump(*term, mux, wake); });
  local.emplace_back([&client, id, size, &watcher] { resizeWatcher(*client, id, size, watcher); });

  for (;;) {
    std::unique_lock lk(mux.mu);
    mux.cv.wait(lk, [&] { return mux.leave || mux.ended || !mux.data.empty() || !mux.events.empty(); });
    // Leaving and events come first, so that a terminal that never stops
    // printing can still be left and retitled.
    if (mux.leave) {
      lk.unlock();
      term->Close();
      raw.Restore();
      printOut(
          base::Format("\r\n[Left the terminal; it keeps running. `quenlor-agent attach %s` reopens it.]\r\n", id));
      return base::Ok();
    }
    if (!mux.events.empty()) {
      AttachEvent e = std::move(mux.events.front());
      mux.events.pop_front();
      lk.unlock();
      if (e.kind == "terminalRaise") printOut(titleSequence(kAttachTitle) + "\x1b[5t");
      else if (e.kind == "terminalControl") printOut(titleSequence(controlTitle(e.client)));
      continue;
    }
    if (!mux.data.empty()) {
      std::string m = std::move(mux.data.front());
      mux.data.pop_front();
      mux.cv.notify_all();
      lk.unlock();
      printOut(stripWin32InputMode(m));
      continue;
    }
    lk.unlock();
    raw.Restore();
    std::optional<std::vector<v1::TerminalSessionInfo>> list;
    if (auto l = allTerminals(*client)) list = std::move(*l);
    printOut("\r\n" + attachEndNote(list, id) + "\r\n");
    return base::Ok();
  }
}

void addAttachCommands(CLI::App& root) {
  struct Flags {
    std::string want;
    bool newTerminal = false;
    bool herdr = false;
  };
  auto f = std::make_shared<Flags>();
  CLI::App* attach =
      root.add_subcommand("attach", "Open one of Quenlor's terminals here (the same one your phone sees)");
  attach->footer(
      "Opens a Quenlor terminal in this terminal app. With no name it opens the only\n"
      "one, or lists them to pick from. Ctrl-] leaves it; it keeps running.\n"
      "If your phone has it open, it moves here (open it on the phone to move it back).");
  attach->add_option("terminal", f->want, "a terminal id, an id prefix or a list number");
  attach->add_flag("--new", f->newTerminal, "open a new terminal instead");
  attach->add_flag("--herdr", f->herdr)->group("");
  SetRun(attach, [f] { return runAttach(f->want, f->newTerminal, f->herdr); });

  CLI::App* terminals = root.add_subcommand("terminals", "List Quenlor's open terminals on this computer");
  SetRun(terminals, [] { return runTerminals(); });
}

}  // namespace quenlor::cmd
