#include "testsupport/x11_window.h"

#include <unistd.h>

#include "pkg/base/strings.h"

namespace quenlor::testsupport {

std::string X11Window::Program() { return QUENLOR_X11_WINDOW; }

base::Result<std::unique_ptr<X11Window>> X11Window::Start(const std::string& display, std::vector<std::string> args,
                                                          const std::string& program) {
  base::Command cmd;
  cmd.program = program.empty() ? Program() : program;
  cmd.args = {"--display", display};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.in = base::Stdio::Pipe();
  cmd.out = base::Stdio::Pipe();
  cmd.err = base::Stdio::Inherit();
  auto p = base::Process::Start(cmd);
  if (!p) return base::Fail(p.error().Wrap("start x11_window"));
  std::unique_ptr<X11Window> w(new X11Window(std::move(*p), 0));
  w->lines_ = LineReader(w->process_.fd(base::Process::Stream::kOut));
  auto line = w->ReadLine(std::chrono::seconds(30));
  if (!line) return base::Fail(line.error().Wrap("x11_window"));
  if (!base::HasPrefix(*line, "ready ")) return base::Fail("x11_window printed \"" + *line + "\"");
  auto id = base::ParseUint(line->substr(6));
  if (!id) return base::Fail("x11_window printed \"" + *line + "\"");
  w->id_ = static_cast<uint32_t>(*id);
  return w;
}

X11Window::~X11Window() {
  process_.CloseFd(base::Process::Stream::kIn);
  if (!process_.WaitFor(std::chrono::seconds(10))) process_.Terminate(std::chrono::seconds(1));
}

base::Result<std::string> X11Window::ReadLine(std::chrono::milliseconds deadline) { return lines_.Next(deadline); }

base::Status X11Window::Send(const std::string& line) {
  const std::string msg = line + "\n";
  const int fd = process_.fd(base::Process::Stream::kIn);
  if (fd < 0 || write(fd, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size()))
    return base::Fail("x11_window: couldn't send \"" + line + "\"");
  auto got = ReadLine(std::chrono::seconds(30));
  if (!got) return base::Fail(got.error().Wrap("x11_window " + line));
  if (*got != "ok " + line) return base::Fail("x11_window answered \"" + *got + "\"");
  return base::Ok();
}

base::Status X11Window::Quit() {
  auto st = Send("quit");
  process_.CloseFd(base::Process::Stream::kIn);
  process_.Wait();
  return st;
}

}  // namespace quenlor::testsupport
