#include "desktop/speech/speech.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "pkg/base/fd.h"
#include "pkg/base/json.h"
#include "pkg/base/lines.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/base/threads.h"
#include "pkg/base/utf8.h"

namespace quenlor::desktop::speech {
namespace {

using namespace std::chrono_literals;

// How long an aborted worker may take to end by itself.
constexpr auto kAbortGrace = 800ms;
constexpr std::string_view kStopped = R"({"type":"error","code":"failed","message":"Listening stopped unexpectedly."})";
constexpr std::string_view kEnd = R"({"type":"end"})";

// Writes a request line to the worker without waiting and without SIGPIPE;
// failures are the worker's end and are ignored.
void Request(const base::Fd& in, std::string_view line) {
  if (in.valid()) (void)send(in.get(), line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// The system's own words for why something failed: the innermost error.
std::string Why(const base::Error& e) {
  const base::Error* inner = &e;
  while (inner->cause()) inner = inner->cause();
  return inner->message();
}

}  // namespace

// The running worker. Its output belongs to its reader; its input (a socket,
// so a write to a worker that has gone costs no signal) to the slot.
struct Listener {
  Listener(uint64_t id, base::Process proc, base::Fd in) : id(id), proc(std::move(proc)), in(std::move(in)) {}
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint64_t id;
  base::Process proc;
  base::Fd in;

  // Killed when dropped.
  ~Listener() {
    if (!proc.TryWait()) {
      (void)proc.Signal(SIGKILL);
      (void)proc.Wait();
    }
  }
};

struct Speech::State {
  base::TicketMutex lock;          // a holder may wait for a worker to end
  std::unique_ptr<Listener> slot;  // under lock
  std::atomic<uint64_t> next_id{1};
  base::ThreadSet readers;
};

namespace {

// Ends a listener that has left the slot: "abort" and the end of its input,
// 800 ms to end, then a kill.
void EndGently(std::unique_ptr<Listener> gone) {
  if (!gone) return;
  Request(gone->in, "abort\n");
  gone->in.Close();
  (void)gone->proc.WaitFor(kAbortGrace);
}

// Ends the listener in the slot (only the one with the id, when given).
void Abort(Speech::State& s, std::optional<uint64_t> only) {
  std::lock_guard l(s.lock);
  if (!s.slot || (only && s.slot->id != *only)) return;
  EndGently(std::move(s.slot));
}

// Forwards the worker's lines to the page until its output ends.
void Forward(Speech::State& s, int out, const dispatch::Channel& on_event, uint64_t id) {
  bool ended = false;
  base::LineSplitter lines;
  char buf[8 << 10];
  // Sends one line; false once the page's end is gone.
  auto deliver = [&](std::string_view raw) {
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty()) return true;
    if (is_speech_end(line)) ended = true;
    return on_event.Send(nlohmann::json(base::RepairUTF8(line)));
  };
  for (;;) {
    const ssize_t n = read(out, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the end, or a read error, which counts the same
    if (!lines.Add(std::string_view(buf, static_cast<size_t>(n)), deliver)) {
      // Only this reader's own worker: a newer session's stays.
      Abort(s, id);
      return;
    }
  }
  if (!lines.Finish(deliver)) {
    Abort(s, id);
    return;
  }
  if (!ended) {
    (void)on_event.Send(nlohmann::json(std::string(kStopped)));
    (void)on_event.Send(nlohmann::json(std::string(kEnd)));
  }
  std::lock_guard l(s.lock);
  if (!s.slot || s.slot->id != id) return;  // a newer session's worker stays
  std::unique_ptr<Listener> own = std::move(s.slot);
  // It ends once its output has: a worker that lingers is killed.
  (void)own->proc.WaitFor(kAbortGrace);
  own.reset();
}

// What a reader needs to start its worker.
struct Start {
  base::Command cmd;
  base::Fd ours, theirs;  // the worker's input: ours is written, theirs is its stdin
  dispatch::Channel on_event;
  std::promise<base::Status> started;  // what Listen answers
};

// A reader's whole life: starts the worker, puts it in the slot (the older
// session ends), answers Listen, then forwards the worker's lines. The worker
// is tied to this thread, which lives as long as it, so it never outlives
// the application.
void Serve(Speech::State& s, Start& start) {
  start.cmd.in = base::Stdio::Fd(start.theirs.get());
  start.cmd.out = base::Stdio::Pipe();
  start.cmd.err = base::Stdio::Null();
  start.cmd.die_with_parent = true;
  auto proc = base::Process::Start(start.cmd);
  start.theirs.Close();
  if (!proc) {
    start.started.set_value(base::Fail("Couldn't start listening: " + Why(proc.error())));
    return;
  }
  base::Fd out(proc->TakeFd(base::Process::Stream::kOut));
  auto fresh = std::make_unique<Listener>(s.next_id++, std::move(*proc), std::move(start.ours));
  if (!out.valid()) {
    start.started.set_value(base::Fail("no output from the listener"));
    return;
  }
  const uint64_t id = fresh->id;
  {
    std::lock_guard l(s.lock);
    EndGently(std::exchange(s.slot, std::move(fresh)));
  }
  start.started.set_value(base::Ok());
  Forward(s, out.get(), start.on_event, id);
}

}  // namespace

std::string speech_locale_tag(std::string_view locale) {
  std::string tag(base::TrimSpace(locale));
  std::replace(tag.begin(), tag.end(), '_', '-');
  const bool ok = !tag.empty() && tag.size() <= 35 && std::all_of(tag.begin(), tag.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
  return ok ? tag : "en-US";
}

bool is_speech_end(std::string_view line) {
  const auto j = base::ParseJSON(line).value_or(nlohmann::json(nlohmann::json::value_t::discarded));
  if (!j.is_object()) return false;
  const auto type = j.find("type");
  return type != j.end() && type->is_string() && type->get_ref<const std::string&>() == "end";
}

nlohmann::ordered_json speech_capabilities() {
  return {{"listen", true}, {"mic", "granted"}, {"platform", "linux"}, {"speak", "webview"}, {"speech", "not_needed"}};
}

Speech::Speech(Deps deps) : deps_(std::move(deps)), state_(std::make_shared<State>()) {}

Speech::~Speech() {
  Abort(*state_, std::nullopt);
  state_->readers.JoinAll();
}

base::Status Speech::Listen(const std::string& locale, const std::optional<std::string>& file,
                            dispatch::Channel on_event) {
  std::vector<std::pair<std::string, std::string>> vars = {{"QUENLOR_SPEECH_LOCALE", speech_locale_tag(locale)}};
  if (file) vars.emplace_back("QUENLOR_SPEECH_FILE", *file);
  std::vector<std::string> env = base::EnvironWith(vars);
  if (!file) std::erase_if(env, [](const std::string& e) { return base::HasPrefix(e, "QUENLOR_SPEECH_FILE="); });

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return base::Fail("Couldn't start listening: " + Why(base::ErrnoError(errno)));
  }
  auto start = std::make_shared<Start>();
  start->ours = base::Fd(pair[0]);
  start->theirs = base::Fd(pair[1]);
  start->cmd.program = deps_.listener_program ? deps_.listener_program() : std::string("quenlor-listen");
  start->cmd.env = std::move(env);
  start->on_event = std::move(on_event);
  auto started = start->started.get_future();
  try {
    state_->readers.Go([state = state_, start] { Serve(*state, *start); });
  } catch (const std::system_error& e) {
    return base::Fail("Couldn't start listening: " + std::string(e.what()));
  }
  return started.get();
}

void Speech::ListenStop() {
  std::lock_guard l(state_->lock);
  if (state_->slot) Request(state_->slot->in, "stop\n");
}

void Speech::ListenAbort() { Abort(*state_, std::nullopt); }

}  // namespace quenlor::desktop::speech
