// The desk chat operations of the workspaces call ("desk_chat_start",
// "desk_chat_status", "desk_chat_answer", "desk_chat_stop"). A chat runs as
// a task terminal of the "chat-desk" task in the chat's folder and is shown
// in the first way that works: a herdr workspace whose pane runs this
// program's attach, a herdr-core terminal running it with a window on that
// terminal, or a plain terminal window running the attach. The chat's
// scripts talk to the phone through files in the desk folder: requests in
// <id>.frames.jsonl, the phone's answers appended to <id>.answers.jsonl,
// and an end record in <id>.ended.json.
#include "agent/internal/ctl/ctl_desk_chats.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/internal/chats/deskchats.h"
#include "agent/internal/ctl/ctl.h"
#include "agent/internal/ctl/ctl_term.h"
#include "agent/internal/deskterm/deskterm.h"
#include "agent/internal/files/files.h"
#include "agent/internal/herdr/herdr.h"
#include "agent/internal/tasks/tasks.h"
#include "agent/internal/term/manager.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/stop.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"
#include "quenlor/v1/control.pb.h"

namespace quenlor::ctl {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr uint32_t kDeskCols = 120;
constexpr uint32_t kDeskRows = 36;
constexpr const char* kDefaultTitle = "Quenlor chat";
/// How long one operation's calls to herdr and herdr-core may take.
constexpr auto kDeskDeadline = std::chrono::seconds(20);
/// The herdr-core session that desk chats use: empty, herdr-core's "default".
constexpr const char* kDeskCoreSession = "";

/// One running desk chat. Its fields change under the registry's mutex.
struct deskChat {
  std::string terminal;  ///< the task terminal session that runs the chat
  /// How it is shown: "herdr", "herdr-core", "window", or empty.
  std::string where;
  std::string socket, space;         ///< the herdr socket and workspace showing it
  std::string coreSocket, coreAddr;  ///< the herdr-core socket and terminal showing it
  /// The id under which the watcher lists that herdr-core terminal.
  std::string coreID;
};

}  // namespace

struct DeskChatRegistry::Tables {
  std::mutex mu;  // never held across a call to the terminal service or the task scripts
  std::map<std::string, std::shared_ptr<deskChat>> byChat;
  /// Terminals of chats whose start is under way: their program may ring
  /// the bell before the chat is in byChat.
  std::set<std::string> starting;
  std::map<std::string, std::weak_ptr<std::mutex>> busy;
};

namespace {

using deskChats = DeskChatRegistry::Tables;

std::shared_ptr<std::mutex> chatLock(deskChats& reg, const std::string& chat) {
  std::lock_guard lk(reg.mu);
  for (auto it = reg.busy.begin(); it != reg.busy.end();) {
    if (it->second.expired() && it->first != chat)
      it = reg.busy.erase(it);
    else
      ++it;
  }
  std::shared_ptr<std::mutex> m = reg.busy[chat].lock();
  if (!m) {
    m = std::make_shared<std::mutex>();
    reg.busy[chat] = m;
  }
  return m;
}

struct DeskReq {
  std::string chatId, sessionId, cwd, title, runtime, provider, model;
  std::vector<std::string> allowedTools;
  int64_t context = 0;
  std::string answer;  ///< the "answer" member as JSON text; empty when absent
};

base::Status wrongKind(std::string_view key, const json& v, std::string_view want) {
  return base::Fail("invalid JSON: \"" + std::string(key) + "\" must be " + std::string(want) + ", not " +
                    v.type_name());
}

base::Result<DeskReq> parseDeskReq(std::string_view body) {
  DeskReq r;
  if (base::TrimSpace(body).empty()) return r;
  auto j = base::ParseJSON(body);
  if (!j) return base::Fail(j.error());
  if (j->is_null()) return r;
  if (!j->is_object()) return base::Fail(std::string("invalid JSON: cannot read ") + j->type_name() + " as an object");
  auto present = [&](std::string_view key) -> const json* {
    const json* m = base::GetMember(*j, key);
    return m && !m->is_null() ? m : nullptr;
  };
  const std::pair<const char*, std::string*> texts[] = {
      {"chatId", &r.chatId},   {"sessionId", &r.sessionId}, {"cwd", &r.cwd},    {"title", &r.title},
      {"runtime", &r.runtime}, {"provider", &r.provider},   {"model", &r.model}};
  for (const auto& [key, out] : texts) {
    const json* m = present(key);
    if (!m) continue;
    if (!m->is_string()) return base::Fail(wrongKind(key, *m, "text").error());
    *out = m->get_ref<const std::string&>();
  }
  if (const json* m = present("allowedTools")) {
    if (!m->is_array()) return base::Fail(wrongKind("allowedTools", *m, "a list of text").error());
    for (const json& e : *m) {
      if (!e.is_string()) return base::Fail(wrongKind("allowedTools", e, "a list of text").error());
      r.allowedTools.push_back(e.get_ref<const std::string&>());
    }
  }
  if (const json* m = present("context")) {
    auto v = base::GetInt(*j, "context");
    if (!v) return base::Fail(wrongKind("context", *m, "a whole number").error());
    r.context = *v;
  }
  if (const json* m = base::GetMember(*j, "answer")) r.answer = m->dump();
  return r;
}

std::string chatFile(const std::string& dir, const std::string& chat, std::string_view suffix) {
  return base::JoinPath(dir, chat + std::string(suffix));
}

std::string encode(const ordered_json& j) { return base::EncodeJSON(j, {.escape_html = false}); }

/// Closes what showed a chat that is gone: its herdr workspace and its
/// herdr-core terminal; failures are ignored.
void closeDeskShown(const base::Stop& stop, deskChats& reg, const std::shared_ptr<deskChat>& rec) {
  std::string socket, space, coreSocket, coreAddr;
  {
    std::lock_guard lk(reg.mu);
    socket = rec->socket;
    space = rec->space;
    coreSocket = rec->coreSocket;
    coreAddr = rec->coreAddr;
  }
  if (!space.empty()) herdr::CloseWorkspace(stop, socket, space);
  if (!coreAddr.empty()) (void)herdr::CoreCall(stop, coreSocket, "terminal.kill", base::EncodeJSON(json{{"terminal", coreAddr}}));
}

/// The record of a chat whose terminal still runs, else nullptr; a record
/// whose terminal has gone is dropped, and what showed it closed.
std::shared_ptr<deskChat> deskChatCheck(const base::Stop& stop, deskChats& reg, TerminalService* terms,
                                        const std::string& chat) {
  std::shared_ptr<deskChat> rec;
  std::string terminal;
  {
    std::lock_guard lk(reg.mu);
    auto it = reg.byChat.find(chat);
    if (it == reg.byChat.end()) return nullptr;
    rec = it->second;
    terminal = rec->terminal;
  }
  if (terms && Ctl::termExists(*terms, terminal)) return rec;
  bool dropped = false;
  {
    std::lock_guard lk(reg.mu);
    auto it = reg.byChat.find(chat);
    if (it != reg.byChat.end() && it->second == rec) {
      reg.byChat.erase(it);
      dropped = true;
    }
  }
  if (dropped) closeDeskShown(stop, reg, rec);
  return nullptr;
}

std::string runningStatus(deskChats& reg, const std::shared_ptr<deskChat>& rec) {
  ordered_json j = ordered_json::object();
  std::lock_guard lk(reg.mu);
  j["running"] = true;
  j["where"] = rec->where;
  j["terminal"] = rec->terminal;
  return encode(j);
}

/// Opens a terminal window titled title on the herdr-core terminal at
/// address; nothing when herdr-core's program is missing.
void deskOpenCoreWindow(const Ctl& c, const std::string& address, const std::string& title) {
  auto program = herdr::CoreBinary();
  if (!program) return;
  if (auto st = deskterm::Open({*program, "attach", address}, title); !st)
    c.Log.Warn("desk chat window not opened", {{"terminal", address}, {"err", st.error()}});
}

/// Shows the chat on the computer, in the first way that works: focusing
/// the herdr workspace that already shows it, a new window on the herdr-core
/// terminal that already shows it, then (with a folder) a new herdr
/// workspace or a new herdr-core terminal running the attach command, and
/// last a plain terminal window running it.
void deskShow(const base::Stop& stop, const Ctl& c, deskChats& reg, const std::shared_ptr<deskChat>& rec,
              const std::string& title, const std::string& folder) {
  deskChat now;
  {
    std::lock_guard lk(reg.mu);
    now = *rec;
  }
  if (!now.space.empty()) {
    if (herdr::FocusWorkspace(stop, now.socket, now.space)) return;
    // The workspace is gone (the user closed it, or herdr restarted and the
    // id may now name someone else's): the chat is no longer shown there.
    std::lock_guard lk(reg.mu);
    if (rec->socket == now.socket && rec->space == now.space) {
      rec->socket.clear();
      rec->space.clear();
      if (rec->where == "herdr") rec->where.clear();
    }
  }
  if (!now.coreAddr.empty()) {
    deskOpenCoreWindow(c, now.coreAddr, title);
    return;
  }
  auto exe = c.DeskExe.empty() ? base::ExecutablePath() : base::Result<std::string>(c.DeskExe);
  if (!exe) {
    c.Log.Warn("desk chat not shown", {{"err", exe.error()}});
    return;
  }
  const std::vector<std::string> attach = AttachCommand(*exe, c.ConfigPath, now.terminal);
  if (!folder.empty() && c.Herdr) {
    if (std::string socket = c.Herdr->DefaultSocket(); !socket.empty()) {
      auto space = herdr::OpenWorkspace(stop, socket, title, folder, deskAttachLine(attach));
      if (space) {
        std::lock_guard lk(reg.mu);
        rec->where = "herdr";
        rec->socket = socket;
        rec->space = *space;
        return;
      }
      c.Log.Warn("desk chat not shown in herdr", {{"terminal", now.terminal}, {"err", space.error()}});
    }
  }
  if (!folder.empty() && c.Herdr) {
    if (auto socket = c.Herdr->CoreSocket(kDeskCoreSession)) {
      auto address = herdr::CoreRun(stop, *socket, folder, attach);
      if (address) {
        const json label = {{"terminal", *address}, {"labels", {{"quenlor.title", title}}}};
        (void)herdr::CoreCall(stop, *socket, "terminal.label", base::EncodeJSON(label));
        const std::string session = *kDeskCoreSession ? kDeskCoreSession : "default";
        {
          std::lock_guard lk(reg.mu);
          rec->where = "herdr-core";
          rec->coreSocket = *socket;
          rec->coreAddr = *address;
          rec->coreID = "herdr.hc~" + session + "." + *address;
        }
        deskOpenCoreWindow(c, *address, title);
        return;
      }
      c.Log.Warn("desk chat not shown in herdr-core", {{"terminal", now.terminal}, {"err", address.error()}});
    }
  }
  if (auto st = deskterm::Open(attach, title); !st) {
    c.Log.Warn("desk chat not shown", {{"terminal", now.terminal}, {"err", st.error()}});
    return;
  }
  std::lock_guard lk(reg.mu);
  rec->where = "window";
}

}  // namespace

DeskChatRegistry::DeskChatRegistry() : tables_(std::make_unique<Tables>()) {}
DeskChatRegistry::~DeskChatRegistry() = default;

bool DeskChatRegistry::IsDeskWorkspace(const std::string& socket, const std::string& id) const {
  if (id.empty()) return false;
  deskChats& reg = *tables_;
  std::lock_guard lk(reg.mu);
  return std::any_of(reg.byChat.begin(), reg.byChat.end(), [&](const auto& kv) {
    const deskChat& d = *kv.second;
    return (d.socket == socket && d.space == id) || (d.coreSocket == socket && d.coreID == id);
  });
}

std::string deskAttachLine(const std::vector<std::string>& args) {
  std::vector<std::string> quoted;
  quoted.reserve(args.size());
  for (const auto& a : args) quoted.push_back(base::ShellQuote(a));
  return "clear; " + base::Join(quoted, ' ') + "; exit";
}

bool DeskChatRegistry::IsDeskChatTerminal(const std::string& terminal_id) const {
  if (terminal_id.empty()) return false;
  deskChats& reg = *tables_;
  std::lock_guard lk(reg.mu);
  if (reg.starting.contains(terminal_id)) return true;
  return std::any_of(reg.byChat.begin(), reg.byChat.end(),
                     [&](const auto& kv) { return kv.second->terminal == terminal_id; });
}

std::string deskTitle(std::string_view title) {
  std::string_view t = base::TrimSpace(title);
  if (t.empty()) return kDefaultTitle;
  return std::string(base::TruncateUTF8(t, kMaxDeskTitle));
}

std::vector<std::string> deskLines(const std::string& file) {
  std::vector<std::string> lines;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return lines;
  struct stat st {};
  std::string data;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const off_t window = static_cast<off_t>(kDeskLinesWindow);
    const off_t from = st.st_size > window ? st.st_size - window : 0;
    data.resize(static_cast<size_t>(st.st_size - from));
    size_t got = 0;
    while (got < data.size()) {
      ssize_t n = ::pread(fd, data.data() + got, data.size() - got, from + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    data.resize(got);
  }
  ::close(fd);
  size_t start = 0;
  bool first = true;
  while (start <= data.size()) {
    size_t end = data.find('\n', start);
    if (end == std::string::npos) end = data.size();
    std::string_view line = base::TrimSpace(std::string_view(data).substr(start, end - start));
    if (!line.empty()) {
      if (!first || line.front() == '{') lines.emplace_back(line);
      first = false;
    }
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> deskRequests(const std::string& frames_file, const std::string& answers_file) {
  std::set<std::string> answered;
  for (const std::string& line : deskLines(answers_file)) {
    auto j = base::ParseJSON(line);
    if (!j || !j->is_object()) continue;
    if (auto id = base::GetString(*j, "id"); id && !id->empty()) answered.insert(*id);
  }
  std::vector<std::string> pending;
  for (std::string& line : deskLines(frames_file)) {
    auto j = base::ParseJSON(line);
    if (!j || !j->is_object()) continue;
    auto t = base::GetString(*j, "t");
    auto id = base::GetString(*j, "id");
    if (!t || t->empty() || !id || id->empty() || answered.count(*id)) continue;
    pending.push_back(std::move(line));
  }
  return pending;
}

base::Result<std::string> Ctl::deskChatOp(std::string_view op, std::string_view body) {
  auto req = parseDeskReq(body);
  if (!req) return base::Fail(req.error());
  if (!chats::IsDeskChatID(req->chatId)) return base::Fail("that isn't a chat id");
  const std::string& chat = req->chatId;
  if (op != "desk_chat_start" && op != "desk_chat_status" && op != "desk_chat_answer" && op != "desk_chat_stop")
    return base::Fail("unknown op " + std::string(op));
  if (!DeskChats) return base::Fail("desk chats aren't available on this agent");
  const std::string& dir = DeskDir;
  deskChats& reg = DeskChats->tables();
  // The calls to herdr and herdr-core that this operation makes.
  const base::Stop caller;
  const base::DeadlineStop deadline(caller, kDeskDeadline);
  const base::Stop& stop = deadline.stop();

  if (op == "desk_chat_start") {
    std::shared_ptr<std::mutex> lock = chatLock(reg, chat);
    std::lock_guard started(*lock);
    const std::string title = deskTitle(req->title);
    if (auto rec = deskChatCheck(stop, reg, Term.get(), chat)) {
      deskShow(stop, *this, reg, rec, title, "");
      return runningStatus(reg, rec);
    }
    if (!Files || !Features.Files) return base::Fail("this computer doesn't share its files");
    auto folder = Files->Locate(req->cwd);
    if (!folder) return base::Fail(folder.error());
    if (!base::IsDir(*folder)) return base::Fail(base::Format("the chat's folder %s isn't on this computer", req->cwd));
    auto* tasksTerm = dynamic_cast<taskTerminals*>(Term.get());
    if (!tasksTerm) return base::Fail("this computer can't open terminals");
    ordered_json opts = ordered_json::object();
    opts["chatId"] = req->chatId;
    opts["sessionId"] = req->sessionId;
    opts["runtime"] = req->runtime;
    opts["provider"] = req->provider;
    opts["model"] = req->model;
    opts["allowedTools"] = req->allowedTools;
    opts["context"] = req->context;
    if (!TaskScripts) return base::Fail("task scripts aren't set up on this agent");
    auto cmd = TaskScripts->Command({"@quenlor-task", "chat-desk", encode(opts)}, *folder, /*terminal=*/true);
    if (!cmd) return base::Fail(cmd.error());
    if (!dir.empty()) {
      // The chat runs without these; a failure only costs the scripts' view.
      (void)base::MkdirAll(dir, 0700);
      ::unlink(chatFile(dir, chat, ".ended.json").c_str());
      (void)chats::writeJSON(chatFile(dir, chat, ".json"), json{{"title", title}});
    }
    v1::TerminalCreate run;
    run.set_cols(kDeskCols);
    run.set_rows(kDeskRows);
    run.set_command(cmd->Program);
    for (const auto& a : cmd->Args) run.add_args(a);
    run.set_cwd(*folder);
    auto id = term::NewSessionID();
    if (!id) return base::Fail(id.error());
    {
      std::lock_guard lk(reg.mu);
      reg.starting.insert(*id);
    }
    auto created = tasksTerm->CreateTaskID(*id, run);
    auto rec = std::make_shared<deskChat>();
    rec->terminal = *id;
    {
      std::lock_guard lk(reg.mu);
      reg.starting.erase(*id);
      if (created) reg.byChat[chat] = rec;
    }
    if (!created) return base::Fail(created.error());
    Log.Info("desk chat started", {{"chat", chat}, {"terminal", *id}});
    deskShow(stop, *this, reg, rec, title, *folder);
    return runningStatus(reg, rec);
  }

  if (op == "desk_chat_status") {
    if (auto rec = deskChatCheck(stop, reg, Term.get(), chat)) {
      std::string out = runningStatus(reg, rec);
      out.pop_back();  // the closing brace: the requests go in as their own lines stand
      out += ",\"requests\":[";
      if (!dir.empty()) {
        auto pending = deskRequests(chatFile(dir, chat, ".frames.jsonl"), chatFile(dir, chat, ".answers.jsonl"));
        for (size_t i = 0; i < pending.size(); ++i) out += (i ? "," : "") + pending[i];
      }
      return out + "]}";
    }
    ordered_json j = ordered_json::object();
    j["running"] = false;
    if (!dir.empty()) {
      auto raw = base::ReadFile(chatFile(dir, chat, ".ended.json"), kMaxDeskEnded);
      auto ended = raw ? base::ParseJSON(*raw) : base::Result<json>(base::Fail("no end record"));
      if (ended && ended->is_object()) {
        auto code = base::GetInt(*ended, "code");
        if (code && *code != 0) {
          ordered_json e = ordered_json::object();
          e["code"] = *code;
          e["message"] = base::GetString(*ended, "message").value_or("");
          j["ended"] = std::move(e);
        }
      }
    }
    return encode(j);
  }

  if (op == "desk_chat_answer") {
    if (!deskChatCheck(stop, reg, Term.get(), chat)) return base::Fail("the chat isn't on the computer any more");
    const base::Error notAnswer("that isn't an answer");
    if (dir.empty() || req->answer.empty() || req->answer.size() > kMaxDeskAnswer) return base::Fail(notAnswer);
    auto j = base::ParseJSON(req->answer);
    if (!j || !j->is_object()) return base::Fail(notAnswer);
    auto t = base::GetString(*j, "t");
    auto id = base::GetString(*j, "id");
    if (!t || t->empty() || !id || id->empty()) return base::Fail(notAnswer);
    const std::string line = base::EncodeJSON(*j, {.escape_html = false}) + "\n";
    const std::string file = chatFile(dir, chat, ".answers.jsonl");
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return base::Fail(base::PathError("open", file, errno));
    const bool wrote = base::WriteFull(fd, line);
    const int werr = errno;
    ::close(fd);
    if (!wrote) return base::Fail(base::PathError("write", file, werr));
    return std::string(R"({"ok":true})");
  }

  if (op == "desk_chat_stop") {
    std::shared_ptr<std::mutex> lock = chatLock(reg, chat);
    std::lock_guard stopping(*lock);
    std::shared_ptr<deskChat> rec;
    {
      std::lock_guard lk(reg.mu);
      auto it = reg.byChat.find(chat);
      if (it != reg.byChat.end()) {
        rec = std::move(it->second);
        reg.byChat.erase(it);
      }
    }
    if (rec) {
      if (Term) (void)Term->Kill(rec->terminal);
      closeDeskShown(stop, reg, rec);
    }
    return std::string(R"({"running":false})");
  }

  return base::Fail("unknown op " + std::string(op));
}

}  // namespace quenlor::ctl
