// The turn follower: one followed assistant session, texted to one peer.
// The session's output lines come in through the watch (onOut, onExit) and
// are read in order on the turn's run task; what needs the user is texted,
// the user's answers are written back into the session's input, and the
// final reply is texted with the files it names.
#include <utility>

#include "agent/internal/exec/sessions.h"
#include "agent/internal/textchat/internal.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::textchat {
namespace {

/// Runs of white space as single spaces.
std::string collapseSpace(std::string_view s) {
  std::string out;
  for (std::string_view w : base::Fields(s)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

/// The first max characters and "…" when the text is longer.
std::string cutWithEllipsis(const std::string& s, size_t max) {
  if (base::RuneCount(s) <= max) return s;
  return std::string(base::CutRunes(s, max)) + "…";
}

std::vector<question> readQuestions(const nlohmann::json& f) {
  std::vector<question> out;
  const nlohmann::json* qs = base::GetMember(f, "questions");
  if (!qs || !qs->is_array()) return out;
  for (const auto& q : *qs) {
    if (!q.is_object()) continue;
    question one;
    one.text = base::GetString(q, "question").value_or("");
    one.multiSelect = base::GetBool(q, "multiSelect").value_or(false);
    if (const nlohmann::json* opts = base::GetMember(q, "options"); opts && opts->is_array()) {
      for (const auto& o : *opts) one.options.push_back(base::GetString(o, "label").value_or(""));
    }
    out.push_back(std::move(one));
  }
  return out;
}

}  // namespace

void turn::push(inChunk c) {
  {
    std::unique_lock lock(inMu);
    if (c.kind == inChunk::Data) {
      // The output path waits for room rather than lose a line: a question,
      // a permission request or the final reply may be in any chunk. A
      // dropped turn takes nothing more.
      inCv.wait(lock, [&] { return in.size() < kInCap || inClosed || dropped.Raised(); });
      if (inClosed || dropped.Raised()) return;
    }
    in.push_back(std::move(c));
  }
  inCv.notify_all();
}

void turn::onOut(std::string_view chunk) { push({inChunk::Data, std::string(chunk)}); }

void turn::onExit() {
  {
    std::lock_guard lock(inMu);
    if (holdExit) {
      exitHeld = true;
      return;
    }
    inClosed = true;
  }
  inCv.notify_all();
}

void turn::run() {
  // The dropped signal (also raised when the service goes) wakes the wait.
  auto wake = dropped.OnRaise([this] {
    std::lock_guard lock(inMu);
    inCv.notify_all();
  });
  for (;;) {
    inChunk c;
    {
      std::unique_lock lock(inMu);
      inCv.wait(lock, [&] { return !in.empty() || inClosed || dropped.Raised(); });
      if (dropped.Raised()) break;
      if (in.empty()) {
        lock.unlock();
        bool over;
        {
          std::lock_guard tl(mu);
          over = ended;
        }
        if (!over) finish(finalText(true));
        return;
      }
      c = std::move(in.front());
      in.pop_front();
    }
    // Room for the output path, which may wait for it.
    inCv.notify_all();
    switch (c.kind) {
      case inChunk::ReplayEnd:
        endReplay();
        break;
      case inChunk::Data:
        handle(c.bytes);
        break;
    }
  }
  // Dropped, or the service goes: the watch is no use any more.
  std::function<void()> stopWatch;
  {
    std::lock_guard lock(mu);
    stopWatch = stop;
  }
  if (stopWatch) stopWatch();
}

void turn::keepAlive() {
  auto ch = s->channel(p->channel);
  if (!ch) return;
  const int n = ch->AckAfter();
  if (n == 0) ack();
  for (;;) {
    bool waits;
    {
      std::lock_guard lock(mu);
      waits = pending.has_value();
    }
    if (!waits) {
      base::DeadlineStop limit(done, std::chrono::seconds(5));
      ch->Typing(limit.stop(), p->to);
    }
    if (n > 0 && std::chrono::steady_clock::now() - started > std::chrono::seconds(n)) ack();
    if (done.WaitFor(s->d.Times.keepAliveTick)) return;
  }
}

void turn::ack() {
  {
    std::lock_guard lock(mu);
    if (acked || ended) return;
    acked = true;
  }
  s->reply(p, "Working on it…");
}

void turn::say(const std::string& text) {
  {
    std::lock_guard lock(mu);
    if (quiet) return;
  }
  s->reply(p, text);
}

void turn::endReplay() {
  std::string msg;
  {
    std::lock_guard lock(mu);
    quiet = false;
    if (pending) msg = pending->msg;
  }
  if (!msg.empty()) s->reply(p, msg);
}

void turn::setPrompt(std::optional<prompt> pr) {
  std::lock_guard lock(mu);
  pending = std::move(pr);
}

void turn::handle(std::string_view chunk) {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mu);
    line.append(chunk);
    size_t from = 0;
    for (size_t nl; (nl = line.find('\n', from)) != std::string::npos; from = nl + 1) {
      lines.push_back(line.substr(from, nl - from));
    }
    line.erase(0, from);
  }
  for (const auto& l : lines) frame(l);
}

void turn::frame(std::string_view raw) {
  const std::string_view text = base::TrimSpace(raw);
  if (text.empty() || text.front() != '{') return;
  auto parsed = base::ParseJSON(text);
  if (!parsed || !parsed->is_object()) return;
  const nlohmann::json& f = *parsed;
  {
    std::lock_guard lock(mu);
    if (ended) return;
  }
  const std::string t = base::GetString(f, "t").value_or("");
  auto str = [&](std::string_view key) { return base::GetString(f, key).value_or(""); };

  if (t == "text" || t == "tool") {
    std::lock_guard lock(mu);
    if (t == "text") {
      this->text += str("text");
    } else {
      this->text.clear();
    }
    if (quiet) pending.reset();
  } else if (t == "error") {
    if (const std::string m = str("message"); !m.empty()) {
      std::lock_guard lock(mu);
      errs.push_back(m);
    }
  } else if (t == "result") {
    const std::string m = str("message");
    if (base::GetBool(f, "is_error").value_or(false) && !m.empty()) {
      std::lock_guard lock(mu);
      errs.push_back(m);
    }
    finish(finalText(false));
  } else if (t == "question") {
    std::vector<question> qs = readQuestions(f);
    if (qs.empty()) return;
    prompt pr;
    pr.kind = "question";
    pr.id = str("id");
    pr.msg = questionText(qs.front());
    if (label) pr.msg = base::Format("“%s” asks: %s", chat.Title, pr.msg);
    pr.questions = std::move(qs);
    const std::string msg = pr.msg;
    setPrompt(std::move(pr));
    say(msg);
  } else if (t == "permission") {
    const nlohmann::json* input = base::GetMember(f, "input");
    const std::string summary =
        describeTool(str("name"), str("displayName"), str("title"), input ? *input : nlohmann::json::object());
    if (s->GetSettings().NoApprovals) {
      say(base::Format("“%s” wants to %s. Approvals by text are off: open Quenlor to answer.", chat.Title, summary));
      return;
    }
    prompt pr;
    pr.kind = "permission";
    pr.id = str("id");
    pr.summary = summary;
    pr.msg = base::Format("“%s” wants to %s. Reply yes, no or always.", chat.Title, summary);
    const std::string msg = pr.msg;
    setPrompt(std::move(pr));
    say(msg);
  } else if (t == "secret_request") {
    std::string what = str("label");
    if (what.empty()) what = str("name");
    if (what.empty()) what = "A key or password";
    say(base::Format(
        "“%s”: %s is needed. Open Quenlor on your phone to enter it: never send keys or passwords by text.",
        chat.Title, what));
  } else if (t == "automation_approval") {
    say("An automation is waiting for your approval. Open Quenlor to approve it.");
  }
}

std::string turn::promptText() {
  std::lock_guard lock(mu);
  if (!pending) return "";
  if (pending->kind == "question") {
    return pending->at < pending->questions.size() ? pending->questions[pending->at].text : "";
  }
  if (pending->kind == "permission") return "may it " + pending->summary + "?";
  return "";
}

bool turn::answerPrompt(const std::string& raw) {
  const std::string text(base::TrimSpace(raw));
  std::unique_lock lock(mu);
  if (!pending) return false;
  if (pending->kind == "question") {
    prompt& pr = *pending;
    if (pr.at >= pr.questions.size()) return false;
    const question& q = pr.questions[pr.at];
    pr.answers[q.text] = pickAnswer(q, text);
    pr.at++;
    if (pr.at < pr.questions.size()) {
      const std::string next = questionText(pr.questions[pr.at]);
      lock.unlock();
      s->reply(p, next);
      return true;
    }
    nlohmann::ordered_json answer = {{"t", "answer"}, {"id", pr.id}, {"answers", nlohmann::ordered_json::object()}};
    for (const auto& [k, v] : pr.answers) answer["answers"][k] = v;
    pending.reset();
    lock.unlock();
    write(base::EncodeJSON(answer));
    return true;
  }
  if (pending->kind != "permission") return false;
  const std::string id = pending->id;
  pending.reset();
  lock.unlock();

  const std::string cmd = normalizeCmd(text);
  bool allow = false, always = false;
  std::string message;
  static const std::vector<std::string_view> kNo = {"n", "no", "deny", "dont", "nope", "stop"};
  static const std::vector<std::string_view> kYes = {"y",    "ok",    "yep",   "yes",   "sure",
                                                     "okay", "yeah",  "allow", "do it", "go ahead"};
  static const std::vector<std::string_view> kAlways = {"always", "yes always", "always allow"};
  auto in = [&](const std::vector<std::string_view>& words) {
    for (auto w : words)
      if (cmd == w) return true;
    return false;
  };
  if (in(kNo)) {
    allow = false;
  } else if (in(kYes)) {
    allow = true;
  } else if (in(kAlways)) {
    allow = true;
    always = true;
  } else {
    message = "The user didn't allow this and replied by text: " + text;
  }
  nlohmann::ordered_json answer = {{"t", "permission"}, {"id", id}, {"allow", allow}};
  if (always) answer["always"] = true;
  if (!message.empty()) answer["message"] = message;
  if (write(base::EncodeJSON(answer)) && allow) s->reply(p, "OK.");
  return true;
}

bool turn::write(const std::string& json_line) {
  base::Status st = s->d.Sessions ? s->d.Sessions->WriteInput(sid, json_line) : base::Fail("no sessions");
  if (st) return true;
  s->reply(p, "That chat isn't waiting any more.");
  return false;
}

std::string turn::finalText(bool outputEnded) {
  std::string said;
  std::vector<std::string> errors;
  {
    std::lock_guard lock(mu);
    said = text;
    errors = errs;
  }
  std::vector<OutFile> named;
  const std::string out = plainText(s->outFiles(said, chat, &named));
  const bool any = !named.empty();
  {
    std::lock_guard lock(mu);
    files = std::move(named);
  }
  if (!base::TrimSpace(out).empty() || any) return out;
  if (!errors.empty()) return "Something went wrong: " + errors.back();
  if (bg) return "";
  if (outputEnded) return "The chat stopped without a reply. Open it in Quenlor to see what happened.";
  return "Done.";
}

void turn::finish(const std::string& reply) {
  std::vector<OutFile> send;
  {
    std::lock_guard lock(mu);
    if (ended) return;
    ended = true;
    pending.reset();
    send = std::move(files);
    files.clear();
  }
  done.Raise();
  std::string out = reply;
  if (label && !base::TrimSpace(out).empty()) out = base::Format("“%s”: %s", chat.Title, out);
  s->reply(p, out);
  if (!send.empty()) s->sendFiles(p, chat, send);
  s->turnEnded(p, shared_from_this());
}

void turn::drop() {
  std::function<void()> stopWatch;
  {
    std::lock_guard lock(mu);
    if (ended) return;
    ended = true;
    pending.reset();
    stopWatch = stop;
  }
  // Raised first: an output path that waits for room in the queue holds
  // the watch, and stops waiting on these.
  done.Raise();
  dropped.Raise();
  if (stopWatch) stopWatch();
  s->turnEnded(p, shared_from_this());
}

std::shared_ptr<turn> newTurn(engine& s, std::shared_ptr<peerState> p, const std::string& sid, const Chat& c) {
  auto t = std::make_shared<turn>();
  t->s = &s;
  t->p = std::move(p);
  t->sid = sid;
  t->chat = c;
  t->started = std::chrono::steady_clock::now();
  // Both end with the service too: its tasks must not outlive it.
  t->done = s.stop.Child();
  t->dropped = s.stop.Child();
  s.go([t] { t->run(); });
  return t;
}

std::string questionText(const question& q) {
  std::string out = q.text;
  for (size_t i = 0; i < q.options.size(); i++) out += base::Format("\n%d. %s", static_cast<int64_t>(i + 1), q.options[i]);
  if (!q.options.empty()) {
    out += q.multiSelect ? "\nReply with numbers (like 1, 3) or your own answer."
                         : "\nReply with a number or your own answer.";
  }
  return out;
}

std::string pickAnswer(const question& q, const std::string& raw) {
  const std::string text(base::TrimSpace(raw));
  std::vector<std::string> words;
  std::string cur;
  for (char ch : text + " ") {
    if (ch == ',' || ch == ' ' || ch == '&') {
      if (!cur.empty() && cur != "and") words.push_back(cur);
      cur.clear();
    } else {
      cur += ch;
    }
  }
  if (!words.empty() && !q.options.empty()) {
    std::vector<std::string> picked;
    for (const auto& w : words) {
      auto n = w.find_first_not_of("0123456789") == std::string::npos && w.size() <= 9 ? base::ParseInt(w)
                                                                                        : std::nullopt;
      if (!n || *n < 1 || *n > static_cast<long long>(q.options.size())) {
        picked.clear();
        break;
      }
      picked.push_back(q.options[*n - 1]);
    }
    if (!picked.empty()) {
      std::string out;
      for (const auto& l : picked) out += (out.empty() ? "" : ", ") + l;
      return out;
    }
  }
  for (const auto& o : q.options)
    if (base::EqualFold(o, text)) return o;
  return text;
}

std::string describeTool(std::string_view name, std::string_view displayName, std::string_view title,
                         const nlohmann::json& input) {
  auto field = [&](std::string_view key) { return std::string(base::TrimSpace(base::GetString(input, key).value_or(""))); };

  if (name == "Bash") {
    if (const std::string cmd = field("command"); !cmd.empty()) return "run: " + cutWithEllipsis(collapseSpace(cmd), 160);
  } else if (name == "Edit" || name == "Write" || name == "MultiEdit" || name == "NotebookEdit") {
    if (const std::string path = field("file_path"); !path.empty()) return "edit " + base::PathBase(path);
  } else if (name == "WebFetch") {
    if (const std::string url = field("url"); !url.empty()) return "open " + cutWithEllipsis(collapseSpace(url), 120);
  }
  if (!title.empty()) {
    std::string out = lowerFirst(title);
    if (!out.empty() && out.back() == '.') out.pop_back();
    return out;
  }
  std::string tool;
  if (!displayName.empty()) {
    tool = displayName;
  } else {
    const size_t sep = name.rfind("__");
    tool = sep == std::string_view::npos ? name : name.substr(sep + 2);
    if (base::HasPrefix(tool, "quenlor_")) tool.erase(0, 8);
    for (char& ch : tool)
      if (ch == '_') ch = ' ';
  }
  return "use " + tool;
}

std::string lowerFirst(std::string_view text) {
  if (text.empty()) return "";
  const size_t first = base::DecodeRune(text).second;
  if (first < text.size()) {
    const char second = text[first];
    if (second >= 'A' && second <= 'Z') return std::string(text);
  }
  std::string out(text);
  if (out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

void engine::follow(const std::shared_ptr<peerState>& p, const std::string& sid, bool bg, bool quiet, bool label,
                     bool away, const Chat& c) {
  auto t = newTurn(*this, p, sid, c);
  t->bg = bg;
  t->label = label;
  t->away = away;
  {
    std::lock_guard lock(t->mu);
    t->quiet = quiet;
  }
  bool already;
  {
    std::lock_guard lock(mu);
    already = !followed.add(sid, t);
    if (!already) p->extra.push_back(t);
  }
  if (already) {
    // The first follower stays; this turn's run task ends at once.
    t->dropped.Raise();
    return;
  }
  if (!d.Sessions) {
    log.Warn("couldn't follow a chat turn", {{"session", sid}, {"err", "no sessions"}});
    t->drop();
    return;
  }
  if (quiet) {
    std::lock_guard lock(t->inMu);
    t->holdExit = true;
  }
  std::weak_ptr<turn> weak = t;
  auto watch = d.Sessions->Watch(
      sid,
      [weak](std::string_view chunk) {
        if (auto t = weak.lock()) t->onOut(chunk);
      },
      [weak] {
        if (auto t = weak.lock()) t->onExit();
      });
  if (!watch) {
    log.Warn("couldn't follow a chat turn", {{"session", sid}, {"err", watch.error()}});
    t->drop();
    return;
  }
  bool over;
  {
    std::lock_guard lock(t->mu);
    t->stop = *watch;
    over = t->ended;
  }
  if (over) (*watch)();
  if (quiet) {
    // One section: an exit can't come between the end of the hold and the
    // marker, so the marker never lands after the end of the output.
    {
      std::lock_guard lock(t->inMu);
      t->holdExit = false;
      // A session that ended during the replay can't take an answer: its
      // final reply follows, and no prompt of it is texted.
      if (t->exitHeld) {
        t->inClosed = true;
      } else {
        t->in.push_back({turn::inChunk::ReplayEnd, {}});
      }
    }
    t->inCv.notify_all();
  }
}

std::shared_ptr<turn> engine::promptTurn(const std::shared_ptr<peerState>& p) {
  std::shared_ptr<turn> cur;
  std::vector<std::shared_ptr<turn>> extra;
  {
    std::lock_guard lock(mu);
    cur = p->current;
    extra = p->extra;
  }
  if (cur && !cur->promptText().empty()) return cur;
  for (auto it = extra.rbegin(); it != extra.rend(); ++it) {
    if (!(*it)->promptText().empty()) return *it;
  }
  return cur;
}

}  // namespace quenlor::textchat
