// External commands and media.
#include "tools/brindlecast/media.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "pkg/base/fd.h"
#include "pkg/base/file.h"
#include "pkg/base/platform.h"
#include "pkg/base/process.h"
#include "pkg/base/retry.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"
#include "tools/brindlecast/pace.h"

namespace quenlor::brindlecast {
namespace {

// Enough for any screenshot or listing a tool prints; more is a fault of
// the tool, reported as a failure rather than passed on cut.
constexpr size_t kMaxOutput = 256u << 20;
// What is kept of a tool's complaint on standard error.
constexpr size_t kMaxErrWords = 1u << 20;

// The prepared child: idb alone gets the developer folder in its environment.
base::Command MakeCommand(const RunContext& ctx, const std::string& name, const Args& args) {
  base::Command cmd;
  cmd.program = name;
  cmd.args = args;
  if (name == "idb") {
    if (std::string dir = ctx.DeveloperDir(); !dir.empty()) cmd.env = base::EnvironWith({{"DEVELOPER_DIR", dir}});
  }
  return cmd;
}

}  // namespace

base::Error CommandError(const std::string& name, const Args& args, const base::Error& cause, std::string_view words) {
  return base::Errorf("%s %v: %w: %s", name, base::ListText(args), cause, words);
}

namespace {

base::Error ExitError(const base::ExitStatus& st) {
  base::Error e(st.ToString());
  if (st.code > 0) e.WithCode(st.code);
  return e;
}

struct Captured {
  std::string out;  // standard output, or both streams when merged
  std::string err;
  std::optional<base::Error> failure;  // the cause, when the program did not end well
};

// Runs the command with the options (their partial is its own). A program
// that ended well but printed more than max_output fails, unless only its
// standard error was read (keep_out), which is then kept cut.
Captured CaptureWith(base::Command cmd, base::CaptureOptions opts) {
  base::Output partial;
  opts.partial = &partial;
  auto r = base::RunCapture(std::move(cmd), opts);
  if (!r) return {std::move(partial.out), std::move(partial.err), r.error()};
  Captured c{std::move(r->out), std::move(r->err), std::nullopt};
  if (!r->status.ok()) {
    c.failure = ExitError(r->status);
  } else if (r->truncated && !opts.keep_out) {
    c.failure = base::Error(base::Format("output over %d bytes", opts.max_output));
  }
  return c;
}

Captured Capture(const RunContext& ctx, const std::string& name, const Args& args, std::chrono::nanoseconds limit,
                 bool merge) {
  base::CaptureOptions opts;
  opts.timeout = limit;
  opts.max_output = kMaxOutput;
  opts.merge_stderr = merge;
  return CaptureWith(MakeCommand(ctx, name, args), opts);
}

CommandOutput OutputOnce(const RunContext& ctx, const std::string& name, const Args& args,
                         std::chrono::nanoseconds limit) {
  Captured c = Capture(ctx, name, args, limit, false);
  if (!c.failure) return {std::move(c.out), base::Ok()};
  return {std::move(c.out), base::Fail(CommandError(name, args, *c.failure, c.err))};
}

}  // namespace

CommandOutput OutputKeep(const RunContext& ctx, const std::string& name, const Args& args,
                         std::chrono::nanoseconds limit) {
  return base::RetryWithPause(
      {.attempts = 2}, NoPause, [&] { return OutputOnce(ctx, name, args, limit); },
      [&](const CommandOutput& r) { return !r.status && RetryIdb(ctx, name, r.status.error().message()); });
}

base::Result<std::string> Output(const RunContext& ctx, const std::string& name, const Args& args,
                                 std::chrono::nanoseconds limit) {
  CommandOutput r = OutputKeep(ctx, name, args, limit);
  if (!r.status) return base::Fail(r.status.error());
  return std::move(r.out);
}

base::Result<std::string> Output(const RunContext& ctx, const std::string& name, const Args& args) {
  return Output(ctx, name, args, kCommandLimit);
}

base::Status Run(const RunContext& ctx, const std::string& name, const Args& args, std::chrono::nanoseconds limit) {
  Captured c = base::RetryWithPause(
      {.attempts = 2}, NoPause, [&] { return Capture(ctx, name, args, limit, true); },
      [&](const Captured& r) { return r.failure && RetryIdb(ctx, name, r.out); });
  if (!c.failure) return base::Ok();
  return base::Fail(CommandError(name, args, *c.failure, base::TrimSpaceRunes(c.out)));
}

base::Status Run(const RunContext& ctx, const std::string& name, const Args& args) {
  return Run(ctx, name, args, kCommandLimit);
}

base::Status CaptureTo(const RunContext& ctx, const std::string& path, const std::string& name, const Args& args,
                       std::chrono::nanoseconds limit) {
  base::Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file.valid()) return base::Fail(base::PathError("open", path, errno));
  base::Command cmd = MakeCommand(ctx, name, args);
  cmd.out = base::Stdio::Fd(file.get());
  base::CaptureOptions opts;
  opts.timeout = limit;
  opts.max_output = kMaxErrWords;
  opts.keep_out = true;
  Captured c = CaptureWith(std::move(cmd), opts);
  if (!c.failure) return base::Ok();
  return base::Fail(CommandError(name, args, *c.failure, c.err));
}

base::Status CaptureTo(const RunContext& ctx, const std::string& path, const std::string& name, const Args& args) {
  return CaptureTo(ctx, path, name, args, kCommandLimit);
}

bool RetryIdb(const RunContext& ctx, const std::string& name, const std::string& text) {
  if (name != "idb" || text.find("SimulatorKit is required") == std::string::npos || ctx.DeveloperDir().empty()) {
    return false;
  }
  (void)base::RunCapture(MakeCommand(ctx, "idb", {"kill"}), kCommandLimit);
  return true;
}

base::Result<base::Process> StartCommand(const RunContext& ctx, const std::string& name, const Args& args,
                                         bool new_group) {
  base::Command cmd = MakeCommand(ctx, name, args);
  cmd.new_group = new_group;
  return base::Process::Start(cmd);
}

bool FileNonEmpty(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

bool HaveFFmpeg() { return base::LookPath("ffmpeg", base::Getenv("PATH")).has_value(); }

base::Status ToGIF(const RunContext& ctx, const std::string& mp4, const std::string& gif) {
  if (!HaveFFmpeg()) return base::Fail("ffmpeg not found on PATH");
  if (!FileNonEmpty(mp4)) return base::Fail(base::Format("no source video to convert (%s)", mp4));
  return Run(ctx, "ffmpeg",
             {"-y", "-i", mp4, "-vf",
              "fps=15,scale=640:-1:flags=lanczos,split[s0][s1];[s0]palettegen[p];[s1][p]paletteuse", gif});
}

base::Result<std::string> MakeTempDir(const std::string& prefix) {
  std::string templ = base::JoinPath(base::TempDir(), prefix + "XXXXXX");
  if (!::mkdtemp(templ.data())) return base::Fail(base::PathError("mkdtemp", templ, errno));
  return templ;
}

void RemoveTree(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

void KillGroup(base::Process& p) {
  // A child we started leads a group of its own: what it started goes too.
  (void)p.Signal(SIGKILL);
}

std::string FirstLine(std::string_view text) {
  const size_t nl = text.find_first_of("\r\n");
  return std::string(base::TrimSpace(nl == std::string_view::npos ? text : text.substr(0, nl)));
}

}  // namespace quenlor::brindlecast
