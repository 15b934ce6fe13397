// A loopback file server in a process of its own (python3's http.server),
// so that its memory is not counted as the benchmark's.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "pkg/base/dial.h"
#include "pkg/base/process.h"
#include "testsupport/closed_port.h"
#include "testsupport/tempdir.h"

namespace quenlor::benchsupport {

class FileServer {
 public:
  FileServer() = default;
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;
  ~FileServer() {
    if (server_) server_->Terminate(std::chrono::seconds(2));
  }

  /// The port, held for the run: python's server binds it beside our socket.
  uint16_t port() const { return port_; }

  /// Serves the folder on 127.0.0.1 and waits until it answers; aborts when it can't.
  void Serve(const std::string& root) {
    base::Command c;
    c.program = "python3";
    c.args = {"-m", "http.server", "--bind", "127.0.0.1", "--directory", root, std::to_string(port_)};
    auto p = base::Process::Start(c);
    if (!p) std::abort();
    server_.emplace(std::move(*p));
    if (!testsupport::WaitUntil([&] { return base::DialTCP("127.0.0.1", port_).has_value(); })) std::abort();
  }

 private:
  testsupport::HeldPort held_;
  uint16_t port_ = held_.Port();
  std::optional<base::Process> server_;
};

}  // namespace quenlor::benchsupport
