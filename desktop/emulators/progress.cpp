#include "desktop/emulators/progress.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "desktop/store/store.h"
#include "desktop/textutil/textutil.h"
#include "pkg/base/format.h"
#include "pkg/base/lines.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"
#include "pkg/base/waiter.h"

namespace quenlor::desktop::emulators {

namespace {

constexpr const char* kEvent = "emu://progress";

// The lines of text split at line feeds, a carriage return before one removed.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::string Repeat(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

base::Command ToolCommand(const std::string& program, const std::vector<std::string>& args) {
  base::Command cmd;
  cmd.program = program;
  cmd.args = args;
  cmd.env = base::EnvironWith(store::ToolchainEnv());
  return cmd;
}

// Sends every byte to the socket, ignoring a reader that went away (no SIGPIPE).
void SendIgnoringErrors(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

nlohmann::ordered_json ToJSON(const EmuProgress& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["platform"] = p.platform;
  j["message"] = p.message;
  j["done"] = p.done;
  j["error"] = p.error ? nlohmann::ordered_json(*p.error) : nlohmann::ordered_json(nullptr);
  return j;
}

void EmitEmuStep(const EmitFn& emit, std::string_view platform, std::string_view message) {
  if (!emit) return;
  emit(kEvent, ToJSON(EmuProgress{std::string(platform), std::string(message), false, std::nullopt}));
}

void EmitEmuDone(const EmitFn& emit, std::string_view platform, const base::Status& outcome) {
  if (!emit) return;
  EmuProgress p{std::string(platform), "", true, std::nullopt};
  if (!outcome) p.error = outcome.error().message();
  emit(kEvent, ToJSON(p));
}

base::Status RunStreamed(const EmitFn& emit, std::string_view platform, const std::string& program,
                         const std::vector<std::string>& args, bool answer_yes, const base::Stop* stop) {
  base::Command cmd = ToolCommand(program, args);
  // The answers go through a socket, so that a tool that ends before
  // reading them costs us no SIGPIPE.
  int sv[2] = {-1, -1};
  if (answer_yes && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
    cmd.in = base::Stdio::Fd(sv[1]);
  }
  cmd.out = base::Stdio::Pipe();
  // Its error output is not used; it goes nowhere, so that a tool that
  // writes much there never stalls on a full pipe.
  cmd.err = base::Stdio::Null();
  auto proc = base::Process::Start(cmd);
  if (sv[1] >= 0) ::close(sv[1]);
  if (!proc) {
    if (sv[0] >= 0) ::close(sv[0]);
    return base::Fail(proc.error().Wrap("spawn " + program));
  }
  if (sv[0] >= 0) {
    SendIgnoringErrors(sv[0], Repeat("y\n", 50));
    ::close(sv[0]);
  }
  // The whole output is read, so that the tool never blocks on it; bytes
  // that are not UTF-8 are replaced in the lines passed on.
  auto pass = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string text = base::RepairUTF8(line);
    std::string_view trimmed = base::TrimSpace(text);
    if (!trimmed.empty()) EmitEmuStep(emit, platform, trimmed);
    return true;
  };
  // The pipe is watched together with the stop: a raised stop ends the
  // tool's whole group (a download it started included) at once.
  const base::Waiter waiter = stop ? base::Waiter(*stop) : base::Waiter();
  const bool stopped = base::StreamLines(*proc, waiter, pass) == base::Wake::kStopped;
  if (stopped || (stop && stop->Raised())) {
    proc->CloseFd(base::Process::Stream::kOut);
    (void)proc->Terminate(std::chrono::seconds(2));
    return base::Fail(base::Errorf("%q canceled", program).WithKind("canceled"));
  }
  proc->CloseFd(base::Process::Stream::kOut);
  auto status = proc->Wait();
  if (!status) return base::Fail(status.error());
  if (!status->ok()) return base::Fail(program + " exited with " + toolchain::ExitText(*status));
  return base::Ok();
}

base::Status RunAvdmanager(const std::string& program, const std::vector<std::string>& args, const base::Stop* stop) {
  const std::string answers = Repeat("no\n", 20);
  base::CaptureOptions opts;
  opts.input = answers;
  opts.stop = stop;
  auto out = base::RunCapture(ToolCommand(program, args), opts);
  if (!out && out.error().Is("canceled")) return base::Fail(out.error());
  if (!out) return base::Fail(out.error().Wrap("spawn " + program));
  if (out->status.ok()) return base::Ok();
  std::string text(base::TrimSpace(base::RepairUTF8(out->err)));
  if (text.empty()) text = std::string(base::TrimSpace(base::RepairUTF8(out->out)));
  auto lines = SplitLines(text);
  if (text.empty()) lines.clear();
  size_t from = lines.size() > 6 ? lines.size() - 6 : 0;
  std::string tail;
  for (size_t i = from; i < lines.size(); ++i) {
    if (i > from) tail += "\n";
    tail += lines[i];
  }
  if (tail.empty()) tail = "no output";
  return base::Fail("avdmanager failed (" + toolchain::ExitText(out->status) + "). " + tail);
}

base::Status RunNpm(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                    const base::Stop* stop) {
  base::Command cmd = ToolCommand(program, args);
  cmd.dir = dir;
  auto out = base::RunCapture(std::move(cmd), std::chrono::nanoseconds(0), stop);
  if (!out && out.error().Is("canceled")) return base::Fail(out.error());
  if (!out) return base::Fail(out.error().Wrap("run " + program));
  if (out->status.ok()) return base::Ok();
  std::string both = base::RepairUTF8(out->out);
  if (!both.empty() && both.back() != '\n') both += "\n";
  both += base::RepairUTF8(out->err);
  auto lines = textutil::CollectNonblankLines(both);
  size_t from = lines.size() > 15 ? lines.size() - 15 : 0;
  std::string tail;
  for (size_t i = from; i < lines.size(); ++i) {
    if (i > from) tail += "\n";
    tail += lines[i];
  }
  return base::Fail(program + " exited with " + toolchain::ExitText(out->status) + ":\n" + tail);
}

}  // namespace quenlor::desktop::emulators
