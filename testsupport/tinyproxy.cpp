#include "testsupport/tinyproxy.h"

#include <unistd.h>

#include <chrono>
#include <optional>

#include "pkg/base/dial.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "testsupport/closed_port.h"

namespace quenlor::testsupport {

namespace {

std::optional<std::string> FindProgram() {
  for (const char* p : {"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy", "/usr/local/bin/tinyproxy"}) {
    if (::access(p, X_OK) == 0) return std::string(p);
  }
  return std::nullopt;
}

}  // namespace

struct Tinyproxy::Impl {
  HeldPort held;
  std::optional<base::Process> proc;
};

Tinyproxy::Tinyproxy() : impl_(std::make_unique<Impl>()) {
  auto program = FindProgram();
  if (!program) {
    problem_ = "tinyproxy is not installed";
    return;
  }
  port_ = impl_->held.Port();
  const std::string conf = dir_.Write("tinyproxy.conf", "Port " + std::to_string(port_) +
                                                            "\n"
                                                            "Listen 127.0.0.1\n"
                                                            "Timeout 60\n"
                                                            "MaxClients 20\n"
                                                            "Allow 127.0.0.1\n"
                                                            "LogLevel Info\n"
                                                            "LogFile \"" +
                                                            dir_.Join("tinyproxy.log") + "\"\n");
  base::Command cmd;
  cmd.program = *program;
  cmd.args = {"-d", "-c", conf};
  cmd.err = base::Stdio::Null();
  cmd.out = base::Stdio::Null();
  auto p = base::Process::Start(cmd);
  if (!p) {
    problem_ = p.error().message();
    return;
  }
  impl_->proc.emplace(std::move(*p));
  bool ended = false;
  ok_ = WaitUntil([&] {
          if (base::DialTCP("127.0.0.1", port_)) return true;
          ended = impl_->proc->TryWait().has_value();
          return ended;
        }) &&
        !ended;
  if (!ok_) problem_ = "tinyproxy did not start: " + Log();
}

Tinyproxy::~Tinyproxy() {
  if (impl_->proc) impl_->proc->Terminate(std::chrono::seconds(5));
}

std::string Tinyproxy::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string Tinyproxy::Log() const {
  auto s = base::ReadFile(dir_.Join("tinyproxy.log"));
  return s ? *s : "";
}

}  // namespace quenlor::testsupport
