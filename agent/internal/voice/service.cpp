#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/internal/voice/voice.h"
#include "agent/internal/voice/worker.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/base/threads.h"
#include "pkg/base/utf8.h"

namespace quenlor::voice {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kCloudOnly = "computer speech isn't available on cloud computers";
constexpr std::string_view kNotSetUp = "computer speech isn't set up on this computer yet";
constexpr std::string_view kStopped = "the voice helper stopped";
constexpr std::string_view kTooManySessions = "too many listening sessions at once; finish one and try again";
constexpr std::string_view kTooMuchAudio = "too much audio is waiting to be written down; try again in a moment";

struct Session {
  int64_t sampleRate = 16000;
  std::string pcm;
  Clock::time_point updated;
};

struct SpokenAudio {
  std::string wav;
  Clock::time_point created;
};

// A temporary file in folder named prefix, random characters and suffix
// (0600), removed when the guard goes.
class TempFile {
 public:
  static base::Result<TempFile> Create(const std::string& folder, std::string_view prefix, std::string_view suffix,
                                       std::string_view content) {
    std::string tmpl = base::JoinPath(folder, std::string(prefix) + "XXXXXXXX" + std::string(suffix));
    int fd = ::mkstemps(tmpl.data(), static_cast<int>(suffix.size()));
    if (fd < 0) return base::Fail(base::PathError("create", tmpl, errno));
    TempFile f(tmpl);
    const bool ok = base::WriteFull(fd, content);
    const int err = errno;
    if (::close(fd) != 0 && ok) return base::Fail(base::PathError("close", tmpl, errno));
    if (!ok) return base::Fail(base::PathError("write", tmpl, err));
    return f;
  }
  TempFile(TempFile&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The members of a call's body that the ops read; each optional.
struct Body {
  std::string session, id, text, voice, what;
  int64_t sampleRate = 0, offset = 0;
  bool final = false;
  double speed = 0;
};

base::Result<Body> parseBody(std::string_view text) {
  Body b;
  if (text.empty()) return b;
  auto j = base::ParseJSON(text);
  if (!j) return base::Fail(base::Errorf("bad request: %w", j.error()));
  if (j->is_null()) return b;
  if (!j->is_object()) return base::Fail("bad request: the body is not a JSON object");
  std::optional<base::Error> bad;
  auto want = [&](std::string_view key, bool ok, std::string_view kind) {
    if (!ok && !bad) bad = base::Error(base::Format("%q is not %s", key, kind));
  };
  for (auto& [key, v] : j->items()) {
    if (v.is_null()) continue;
    if (key == "session" || key == "id" || key == "text" || key == "voice" || key == "what") {
      want(key, v.is_string(), "a text");
      if (!v.is_string()) continue;
      std::string s = v.get<std::string>();
      if (key == "session") b.session = s;
      if (key == "id") b.id = s;
      if (key == "text") b.text = s;
      if (key == "voice") b.voice = s;
      if (key == "what") b.what = s;
    } else if (key == "sampleRate" || key == "offset") {
      auto n = base::GetInt(*j, key);
      want(key, n.has_value(), "a whole number");
      if (n) (key == "sampleRate" ? b.sampleRate : b.offset) = *n;
    } else if (key == "final") {
      want(key, v.is_boolean(), "true or false");
      if (v.is_boolean()) b.final = v.get<bool>();
    } else if (key == "speed") {
      want(key, v.is_number(), "a number");
      if (v.is_number()) b.speed = v.get<double>();
    }
  }
  if (bad) return base::Fail(base::Errorf("bad request: %w", *bad));
  return b;
}

std::string encode(const nlohmann::ordered_json& j) { return base::EncodeJSON(j); }

}  // namespace

const std::vector<Voice>& Voices() {
  static const std::vector<Voice> v = {{"af_heart", "Heart"},     {"af_bella", "Bella"}, {"af_nicole", "Nicole"},
                                       {"am_michael", "Michael"}, {"am_fenrir", "Fenrir"}, {"am_puck", "Puck"}};
  return v;
}

std::string SetupStatus::JSON() const {
  nlohmann::ordered_json j;
  j["state"] = State;
  if (!Reason.empty()) j["reason"] = Reason;
  if (!Step.empty()) j["step"] = Step;
  if (Progress != 0) j["progress"] = Progress;
  if (!Error.empty()) j["error"] = Error;
  j["downloadMB"] = DownloadMB;
  if (!Voices.empty()) {
    auto& list = j["voices"] = nlohmann::ordered_json::array();
    for (const auto& v : Voices) list.push_back({{"id", v.ID}, {"name", v.Name}});
  }
  return encode(j);
}

struct Service::Impl : std::enable_shared_from_this<Impl> {
  base::Logger log;
  std::string dir;
  bool managed = false;
  InstallFn install;
  std::chrono::nanoseconds idleStop = kIdleStop;
  base::Stop stop;  // raised by Close: ends the set-up and the warm-ups

  std::mutex startMu;  // one worker start at a time, outside mu

  std::mutex mu;  // guards what follows
  std::string state, step, instErr;
  double progress = 0;
  std::shared_ptr<Helper> helper;
  std::optional<Clock::time_point> idleAt;  // when the idle timer fires
  std::weak_ptr<Helper> idleFor;            // the worker it was set for
  std::condition_variable idleCv;
  std::thread idleTimer;
  std::map<std::string, Session, std::less<>> sessions;
  std::map<std::string, SpokenAudio> spoken;
  bool closed = false;
  base::ThreadSet tasks;  // background tasks; Close joins them

  // Takes the worker and the idle timer away; the caller closes the worker
  // after releasing mu (closing waits for the process).
  std::shared_ptr<Helper> stopLocked() {
    idleAt.reset();
    idleFor.reset();
    idleCv.notify_all();
    return std::move(helper);
  }

  void runIdleTimer() {
    std::unique_lock lock(mu);
    while (!closed) {
      if (!idleAt) {
        idleCv.wait(lock);
        continue;
      }
      if (Clock::now() < *idleAt) {
        idleCv.wait_until(lock, *idleAt);
        continue;
      }
      idleAt.reset();
      if (!helper || idleFor.lock() != helper) continue;  // set for a worker that has gone
      log.Info("voice helper idle, stopping");
      auto h = stopLocked();
      lock.unlock();
      h->Close();
      lock.lock();
    }
  }

  // Runs fn on a task of its own that Close joins; false once closed. Started
  // under mu, so that a Close that has begun never misses it.
  bool spawn(std::function<void()> fn) {
    std::lock_guard lock(mu);
    if (closed) return false;
    tasks.Go([self = shared_from_this(), fn = std::move(fn)] { fn(); });
    return true;
  }

  // Why speech cannot be used now; nothing when it can.
  std::optional<std::string_view> unusable() const {
    if (managed) return kCloudOnly;
    if (!Installed(dir)) return kNotSetUp;
    return std::nullopt;
  }

  base::Result<std::shared_ptr<Helper>> ensureHelper() {
    if (auto why = unusable()) return base::Fail(std::string(*why));
    std::lock_guard start(startMu);
    std::shared_ptr<Helper> dead;
    {
      std::lock_guard lock(mu);
      if (closed) return base::Fail(std::string(kStopped));
      if (helper && !helper->Dead()) return keepLocked(helper);
      dead = std::move(helper);
    }
    if (dead) dead->Close();
    auto h = Helper::Start(dir, log);
    if (!h) return base::Fail(h.error());
    std::unique_lock lock(mu);
    if (closed) {
      lock.unlock();
      (*h)->Close();
      return base::Fail(std::string(kStopped));
    }
    helper = *h;
    return keepLocked(helper);
  }

  // Sets the idle timer again for the worker and hands it out.
  std::shared_ptr<Helper> keepLocked(const std::shared_ptr<Helper>& h) {
    idleAt = Clock::now() + idleStop;
    idleFor = h;
    if (!idleTimer.joinable()) idleTimer = std::thread([this] { runIdleTimer(); });
    idleCv.notify_all();
    return h;
  }

  bool isKnownEntry(const std::string& name) {
    static const std::vector<std::string> fixed = {"package.json",   "node_modules", "installed.json",
                                                   "helper"};
    if (std::find(fixed.begin(), fixed.end(), name) != fixed.end()) return true;
    for (const auto& p : Packs())
      if (name == p.name || name == "." + p.name + ".partial") return true;
    return (name.starts_with("in-") && name.ends_with(".pcm")) || (name.starts_with("out-") && name.ends_with(".wav"));
  }
};

std::shared_ptr<Service> Service::New(base::Logger log, bool managed) {
  Options o;
  o.log = std::move(log);
  o.managed = managed;
  return std::make_shared<Service>(std::move(o));
}

Service::Service(Options opts) : s_(std::make_shared<Impl>()) {
  s_->log = opts.log.handler() ? opts.log : base::DefaultLogger();
  s_->log = s_->log.Component("voice");
  s_->dir = opts.dir.empty() ? DefaultDir() : opts.dir;
  s_->managed = opts.managed;
  s_->install = opts.install ? std::move(opts.install) : InstallFn(RunInstall);
  if (opts.idle_stop.count() > 0) s_->idleStop = opts.idle_stop;
}

Service::~Service() { Close(); }

const std::string& Service::Dir() const { return s_->dir; }

SetupStatus Service::Status() {
  SetupStatus st;
  st.DownloadMB = DownloadBytes() >> 20;
  if (s_->managed) {
    st.State = "unavailable";
    st.Reason = "cloud";
    return st;
  }
  std::string state, step, instErr;
  double progress;
  {
    std::lock_guard lock(s_->mu);
    state = s_->state;
    step = s_->step;
    progress = s_->progress;
    instErr = s_->instErr;
  }
  if (state == "installing") {
    st.State = "installing";
    st.Step = step;
    st.Progress = progress;
  } else if (Installed(s_->dir)) {
    st.State = "ready";
    st.Voices = Voices();
  } else if (state == "error") {
    st.State = "error";
    st.Error = instErr;
  } else if (!LookTool("node")) {
    st.State = "unavailable";
    st.Reason = "no_node";
  } else {
    st.State = "not_installed";
  }
  return st;
}

SetupStatus Service::Install() {
  if (s_->managed) return Status();
  bool start = false;
  {
    std::lock_guard lock(s_->mu);
    start = !s_->closed && s_->state != "installing" && !Installed(s_->dir);
    if (start) {
      s_->state = "installing";
      s_->step = "Starting";
      s_->progress = 0;
      s_->instErr.clear();
    }
  }
  if (!start) return Status();
  const bool started = s_->spawn([s = s_.get()] {
    auto setStep = [s](std::string_view step, double fraction) {
      std::lock_guard lock(s->mu);
      s->step = step;
      s->progress = fraction;
    };
    base::Status st = s->install(s->dir, setStep, s->stop);
    std::lock_guard lock(s->mu);
    if (!st) {
      s->log.Warn("voice install failed", {{"err", st.error()}});
      s->state = "error";
      s->instErr = st.error().message();
    } else {
      s->log.Info("voice installed", {{"dir", s->dir}});
      s->state.clear();
    }
  });
  if (!started) {
    std::lock_guard lock(s_->mu);
    s_->state.clear();
  }
  return Status();
}

base::Status Service::Remove() {
  std::shared_ptr<Helper> h;
  {
    std::lock_guard lock(s_->mu);
    if (s_->state == "installing") return base::Fail("still downloading \u2014 try again when it finishes");
    h = s_->stopLocked();
    s_->state.clear();
    s_->instErr.clear();
  }
  if (h) h->Close();
  // Only what the set-up and the worker put there goes: the folder may be
  // one the user named, holding things of theirs.
  auto names = base::ListNames(s_->dir);
  if (!names) return base::Ok();  // no folder: nothing set up
  std::optional<base::Error> first;
  for (const auto& name : *names) {
    if (!s_->isKnownEntry(name)) continue;
    const std::string path = base::JoinPath(s_->dir, name);
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec && !first) first = base::PathError("remove", path, ec.value());
  }
  if (first) return base::Fail(*first);
  s_->log.Info("voice removed", {{"dir", s_->dir}});
  return base::Ok();
}

void Service::Close() {
  std::shared_ptr<Helper> h;
  {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return;
    s_->closed = true;
    h = s_->stopLocked();
  }
  s_->stop.Raise();
  if (h) h->Close();
  if (s_->idleTimer.joinable()) s_->idleTimer.join();
  s_->tasks.JoinAll();
}

base::Status Service::Warm(std::string_view what) {
  auto h = s_->ensureHelper();
  if (!h) return base::Fail(h.error());
  nlohmann::ordered_json req = {{"op", "warm"}, {"what", std::string(what)}};
  s_->spawn([s = s_.get(), h = *h, req = std::move(req)] {
    auto r = h->Call(s->stop, req, kWorkerCallLimit);
    if (!r) s->log.Debug("voice warm-up ended", {{"err", r.error()}});
  });
  return base::Ok();
}

base::Result<std::string> Service::AddAudio(const base::Stop& ctx, std::string_view session, int64_t sample_rate,
                                            std::string_view audio, bool final) {
  if (session.empty()) return base::Fail("missing session");
  // No audio is collected for speech that could not write it down.
  if (auto why = s_->unusable()) return base::Fail(std::string(*why));
  const int64_t rate = sample_rate <= 0 ? 16000 : sample_rate;
  std::string pcm;
  int64_t sessionRate;
  {
    std::lock_guard lock(s_->mu);
    const auto now = Clock::now();
    std::erase_if(s_->sessions, [&](const auto& kv) { return now - kv.second.updated > kMaxSessionAge; });
    auto it = s_->sessions.find(session);
    if (it == s_->sessions.end()) {
      if (s_->sessions.size() >= kMaxSessions) return base::Fail(std::string(kTooManySessions));
      it = s_->sessions.emplace(std::string(session), Session{}).first;
      it->second.sampleRate = rate;
    }
    Session& s = it->second;
    if (s.pcm.size() + audio.size() > kMaxAudioBytes) {
      s_->sessions.erase(it);
      return base::Fail("that was too long to write down in one go (two minutes at most)");
    }
    size_t held = 0;
    for (const auto& [id, other] : s_->sessions) held += other.pcm.size();
    if (held + audio.size() > kMaxListenBytes) {
      // The chunk is lost, so what the session holds could only be written
      // down with a gap in it.
      s_->sessions.erase(it);
      return base::Fail(std::string(kTooMuchAudio));
    }
    s.pcm.append(audio);
    s.updated = now;
    if (!final) return std::string();
    pcm = std::move(s.pcm);
    sessionRate = s.sampleRate;
    s_->sessions.erase(it);
  }
  // Less than a fifth of a second is a tap, not speech.
  if (pcm.size() < static_cast<size_t>(rate / 5) * 2) return std::string();
  auto h = s_->ensureHelper();
  if (!h) return base::Fail(h.error());
  auto in = TempFile::Create(s_->dir, "in-", ".pcm", pcm);
  if (!in) return base::Fail(in.error());
  nlohmann::ordered_json req = {{"op", "stt"}, {"in", in->path()}, {"sampleRate", sessionRate}};
  auto line = (*h)->Call(ctx, std::move(req), kWorkerCallLimit);
  if (!line) return base::Fail(line.error());
  auto j = base::ParseJSON(*line);
  return j ? base::GetString(*j, "text").value_or("") : std::string();
}

base::Result<std::string> Service::Speak(const base::Stop& ctx, std::string_view text, std::string_view voice,
                                         double speed) {
  auto h = s_->ensureHelper();
  if (!h) return base::Fail(h.error());
  auto out = TempFile::Create(s_->dir, "out-", ".wav", "");
  if (!out) return base::Fail(out.error());
  if (speed <= 0.5 || speed > 2) speed = 1;
  nlohmann::ordered_json req = {{"op", "tts"},
                                {"text", std::string(base::TruncateUTF8(text, kMaxSpeakBytes))},
                                {"out", out->path()},
                                {"voice", std::string(voice)},
                                {"speed", speed}};
  auto line = (*h)->Call(ctx, std::move(req), kWorkerCallLimit);
  if (!line) return base::Fail(line.error());
  return base::ReadFile(out->path(), 256u << 20);
}

base::Result<CallResult> Service::Call(const base::Stop& ctx, std::string_view op, std::string_view body,
                                       std::string_view audio) {
  auto b = parseBody(body);
  if (!b) return base::Fail(b.error());
  CallResult r;
  if (op == "status") {
    r.json = Status().JSON();
  } else if (op == "install") {
    r.json = Install().JSON();
  } else if (op == "remove") {
    if (auto st = Remove(); !st) return base::Fail(st.error());
    r.json = Status().JSON();
  } else if (op == "warm") {
    if (auto st = Warm(b->what); !st) return base::Fail(st.error());
    r.json = "{}";
  } else if (op == "listen") {
    auto text = AddAudio(ctx, b->session, b->sampleRate, audio, b->final);
    if (!text) return base::Fail(text.error());
    r.json = encode({{"text", *text}});
  } else if (op == "speak") {
    auto wav = Speak(ctx, b->text, b->voice, b->speed);
    if (!wav) return base::Fail(wav.error());
    r.json = "{}";
    r.audio = std::move(*wav);
  } else if (op == "speak_start") {
    auto wav = Speak(ctx, b->text, b->voice, b->speed);
    if (!wav) return base::Fail(wav.error());
    const size_t size = wav->size();
    std::string id;
    {
      std::lock_guard lock(s_->mu);
      const auto now = Clock::now();
      std::erase_if(s_->spoken, [&](const auto& kv) { return now - kv.second.created > kSpokenMaxAge; });
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::system_clock::now().time_since_epoch());
      id = std::to_string(ns.count()) + "-" + std::to_string(s_->spoken.size());
      s_->spoken[id] = SpokenAudio{std::move(*wav), now};
    }
    r.json = encode({{"id", id}, {"size", size}});
  } else if (op == "speak_part") {
    std::lock_guard lock(s_->mu);
    auto it = s_->spoken.find(b->id);
    if (it == s_->spoken.end()) return base::Fail("that speech is gone; ask for it again");
    const std::string& wav = it->second.wav;
    if (b->offset < 0 || static_cast<uint64_t>(b->offset) > wav.size()) return base::Fail("bad offset");
    const size_t from = static_cast<size_t>(b->offset);
    const size_t to = std::min(from + kMaxPart, wav.size());
    r.audio = wav.substr(from, to - from);
    const bool done = to == wav.size();
    r.json = encode({{"done", done}});
    if (done) s_->spoken.erase(it);
  } else {
    return base::Fail(base::Format("unknown voice op %q", op));
  }
  return r;
}

}  // namespace quenlor::voice
