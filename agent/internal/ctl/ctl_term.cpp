// The terminal group of the control service: create, attach over a "term-"
// channel of its own, list, kill, resize and detach per screen, search, and
// showing a terminal on the computer's desktop.
#include "agent/internal/ctl/ctl_term.h"

#include <nlohmann/json.hpp>

#include <atomic>

#include <sys/stat.h>

#include "agent/internal/ctl/ctl.h"
#include "agent/internal/deskterm/deskterm.h"
#include "agent/internal/files/files.h"
#include "agent/internal/tasks/tasks.h"
#include "agent/internal/term/manager.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"
#include "quenlor/v1/control.pb.h"

namespace quenlor::ctl {

namespace {

using R = v1::CtlRequest;

/// The command line that stands for a task script (exact, case-sensitive).
constexpr std::string_view kTaskCommand = "@quenlor-task";
/// Session ids of the terminal-workspace tool's panes.
constexpr std::string_view kHerdrPrefix = "herdr.";
/// The client name of screens on the computer itself.
constexpr std::string_view kComputerClient = "computer";
constexpr std::string_view kWindowTitle = "Quenlor terminal";

/// A "term-" data channel seen as a screen of the terminal manager.
class DataTermChannel final : public term::Channel {
 public:
  explicit DataTermChannel(DataChannelPtr ch) : ch_(std::move(ch)) {}
  uint64_t BufferedAmount() override { return ch_->BufferedAmount(); }
  void OnBufferedAmountLow(uint64_t threshold, std::function<void()> cb) override {
    ch_->OnBufferedAmountLow(threshold, std::move(cb));
  }
  base::Status Send(std::string_view message) override { return ch_->Send(message); }
  base::Status Close() override { return ch_->Close(); }
  bool OnClose(std::function<void()> cb) override {
    ch_->OnClose(std::move(cb));
    return true;
  }
  // A data channel's Send queues the message (wire::Channel), on a peer
  // session and on the local socket alike.
  bool SendNeverWaits() const override { return true; }

 private:
  DataChannelPtr ch_;
};

}  // namespace

std::shared_ptr<term::Channel> TermChannel(DataChannelPtr ch) {
  return std::make_shared<DataTermChannel>(std::move(ch));
}

std::vector<std::string> AttachCommand(const std::string& program, const std::string& config_path,
                                       const std::string& session_id) {
  std::vector<std::string> args{program};
  if (!config_path.empty()) {
    args.emplace_back("--config");
    args.push_back(config_path);
  }
  args.emplace_back("attach");
  args.push_back(session_id);
  return args;
}

std::shared_ptr<term::Channel> Ctl::termChan(const std::string& session_id) {
  std::lock_guard lock(termMu_);
  auto it = termChans_.find(session_id);
  return it == termChans_.end() ? nullptr : it->second;
}

bool Ctl::termExists(TerminalService& svc, const std::string& session_id) {
  for (const auto& s : svc.List())
    if (s.session_id() == session_id) return true;
  return false;
}

void Ctl::handleTerminal(uint64_t id, const R& req) {
  auto* shared = dynamic_cast<sharedTerminals*>(Term.get());
  switch (req.body_case()) {
    case R::kTerminalCreate:
      return handleTerminalCreate(id, req.terminal_create());

    case R::kTerminalAttach: {
      const v1::TerminalAttach& a = req.terminal_attach();
      if (!base::HasPrefix(a.session_id(), kHerdrPrefix)) return handleTerminalAttach(id, a);
      // The tool's pane or terminal becomes a view session first (which may
      // wait for the watcher to know it); the ordinary attach then joins it.
      return go([this, id, a] {
        if (base::Status st = startHerdrAttach(a.session_id(), a); !st)
          return sendError(id, errCode(st.error()), st.error().message());
        handleTerminalAttach(id, a);
      });
    }

    case R::kTerminalList:
      // The tool's agents may need screen reads: off the channel's delivery.
      if (req.terminal_list().include_herdr() && Herdr) return queueHerdrList(id);
      return sendTerminalList(id, false);

    case R::kTerminalKill:
      return okOrErr(id, Term->Kill(req.terminal_kill().session_id()));

    case R::kTerminalResize: {
      const v1::TerminalResize& r = req.terminal_resize();
      auto ch = termChan(r.session_id());
      if (ch && shared) return okOrErr(id, shared->ResizeFrom(r.session_id(), ch.get(), r.cols(), r.rows()));
      return okOrErr(id, Term->Resize(r.session_id(), r.cols(), r.rows()));
    }

    case R::kTerminalDetach: {
      const std::string& sid = req.terminal_detach().session_id();
      auto ch = termChan(sid);
      if (ch && shared) return okOrErr(id, shared->DetachChannel(sid, ch.get()));
      return okOrErr(id, Term->Detach(sid));
    }

    case R::kTerminalSearch:
      return go([this, id, s = req.terminal_search()] {
        v1::CtlResponse resp;
        resp.set_req_id(id);
        auto* out = resp.mutable_terminal_search_result();
        if (auto* searcher = dynamic_cast<terminalSearcher*>(Term.get())) {
          std::vector<std::string> ids(s.session_ids().begin(), s.session_ids().end());
          for (auto& hit : searcher->Search(s.query(), ids, s.per_session())) *out->add_hits() = std::move(hit);
        }
        send(resp);
      });

    case R::kTerminalOpenOnComputer:
      return go([this, id, sid = req.terminal_open_on_computer().session_id()] {
        handleTerminalOpenOnComputer(id, sid);
      });

    case R::kHerdrAction:
      return go([this, id, a = req.herdr_action()] { handleHerdrAction(id, a); });

    default:
      return unknownBody(id);
  }
}

void Ctl::handleTerminalCreate(uint64_t id, const v1::TerminalCreate& req) {
  const bool task = req.command() == kTaskCommand;
  if (req.cwd().empty()) {
    if (task) return createTaskTerminal(id, req, "");
    return createTerminal(id, req);
  }
  if (!Features.Files || !Files) return sendError(id, kCodeInvalidArgument, "cwd requires the files feature");
  auto located = Files->Locate(req.cwd());
  if (task) {
    // A task runs where it was asked to or not at all.
    if (!located) return sendError(id, kCodeNotFound, located.error().message());
    if (!base::IsDir(*located))
      return sendError(id, kCodeNotFound, base::Format("the folder %s isn't on this computer", req.cwd()));
    return createTaskTerminal(id, req, *located);
  }
  // A plain terminal never fails for its folder: it starts in the files
  // root instead.
  std::string folder = located && base::IsDir(*located) ? *located : Files->Root();
  v1::TerminalCreate resolved;
  resolved.set_cols(req.cols());
  resolved.set_rows(req.rows());
  resolved.set_command(req.command());
  *resolved.mutable_args() = req.args();
  resolved.set_cwd(folder);
  createTerminal(id, resolved);
}

void Ctl::createTaskTerminal(uint64_t id, const v1::TerminalCreate& req, const std::string& folder) {
  std::vector<std::string> argv{std::string(kTaskCommand)};
  argv.insert(argv.end(), req.args().begin(), req.args().end());
  if (!TaskScripts) return sendError(id, kCodeInternal, "task scripts aren't set up on this agent");
  auto cmd = TaskScripts->Command(argv, folder, /*terminal=*/true);
  if (!cmd) return sendError(id, kCodeInvalidArgument, cmd.error().message());
  v1::TerminalCreate run;
  run.set_cols(req.cols());
  run.set_rows(req.rows());
  run.set_command(cmd->Program);
  for (const auto& a : cmd->Args) run.add_args(a);
  run.set_cwd(folder);
  auto* taskTerms = dynamic_cast<taskTerminals*>(Term.get());
  auto created = taskTerms ? taskTerms->CreateTask(run) : Term->Create(run);
  if (!created) return sendError(id, errCode(created.error()), created.error().message());
  v1::CtlResponse resp;
  resp.set_req_id(id);
  resp.mutable_terminal_created()->set_session_id(*created);
  send(resp);
}

void Ctl::createTerminal(uint64_t id, const v1::TerminalCreate& req) {
  auto created = Term->Create(req);
  if (!created) return sendError(id, errCode(created.error()), created.error().message());
  v1::CtlResponse resp;
  resp.set_req_id(id);
  resp.mutable_terminal_created()->set_session_id(*created);
  send(resp);
}

void Ctl::handleTerminalAttach(uint64_t id, const v1::TerminalAttach& req) {
  const std::string sid = req.session_id();
  if (!Opener) return sendError(id, kCodeInternal, "open term channel: no way back to this client");
  auto opened = Opener->OpenChannel("term-" + sid);
  if (!opened) return sendError(id, kCodeInternal, base::Format("open term channel: %v", opened.error()));
  DataChannelPtr dch = std::move(*opened);
  std::shared_ptr<term::Channel> screen = TermChannel(dch);
  {
    std::lock_guard lock(termMu_);
    termChans_[sid] = screen;
  }

  // Input may arrive while the replay is still going out. The callback holds
  // the screen by address only (the channel would otherwise keep itself).
  // Messages arrive one at a time on the channel's delivery task; a paste
  // into a program that stopped reading is refused message after message,
  // and one record says so for the whole run of refusals.
  // Keystrokes are mostly taken on the turn of the connection's reader,
  // which spares the hand-off to the delivery task; what would wait (a full
  // terminal, a change of control) goes the ordinary way, in order.
  auto refusing = std::make_shared<std::atomic<bool>>(false);
  if (auto* quick = dynamic_cast<quickTerminalInput*>(Term.get())) {
    dch->OnQuickMessage([svc = Term, quick, screen = static_cast<const term::Channel*>(screen.get()), sid,
                         refusing](std::string_view data) {
      if (!quick->TryInputFrom(sid, screen, data)) return false;
      refusing->store(false);
      return true;
    });
  }
  dch->OnMessage([svc = Term, screen = static_cast<const term::Channel*>(screen.get()), sid, log = Log,
                  refusing](std::string_view data) {
    auto* shared = dynamic_cast<sharedTerminals*>(svc.get());
    base::Status st = shared ? shared->InputFrom(sid, screen, data) : svc->Input(sid, data);
    if (st) {
      refusing->store(false);
    } else if (!refusing->exchange(true)) {
      log.Debug("terminal input dropped", {{"session_id", sid}, {"err", st.error()}});
    }
  });

  base::Result<uint64_t> replayed =
      [&]() -> base::Result<uint64_t> {
    if (auto* attacher = dynamic_cast<clientAttacher*>(Term.get()))
      return attacher->AttachClient(sid, screen, req.cols(), req.rows(), req.client(), req.passive());
    return Term->Attach(sid, screen, req.cols(), req.rows());
  }();
  if (!replayed) {
    (void)screen->Close();
    return sendError(id, errCode(replayed.error()), replayed.error().message());
  }
  v1::CtlResponse resp;
  resp.set_req_id(id);
  resp.mutable_terminal_attached()->set_session_id(sid);
  resp.mutable_terminal_attached()->set_replayed_bytes(*replayed);
  send(resp);
}

void Ctl::handleTerminalOpenOnComputer(uint64_t id, const std::string& session_id) {
  if (!termExists(*Term, session_id)) return sendError(id, kCodeNotFound, "that terminal has ended");
  auto* shared = dynamic_cast<sharedTerminals*>(Term.get());
  if (shared && shared->Activate(session_id, std::string(kComputerClient))) {
    if (Events) Events("terminalRaise", nlohmann::ordered_json{{"sessionId", session_id}});
    return okOrErr(id, base::Ok());
  }
  auto program = base::ExecutablePath();
  if (!program) return sendError(id, kCodeInternal, program.error().message());
  base::Status opened = deskterm::Open(AttachCommand(*program, ConfigPath, session_id), kWindowTitle);
  if (!opened) return sendError(id, kCodeInternal, opened.error().message());
  okOrErr(id, base::Ok());
}

}  // namespace quenlor::ctl
