// Test helper: a real X11 client window of our own program x11_window, started
// on a test display, told what to do through its standard input.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/process.h"
#include "testsupport/line_reader.h"

namespace quenlor::testsupport {

/// A running x11_window. Its options (see x11_window_main.cpp): --title,
/// --legacy-title, --raw-title-hex, --string-net-name, --size WxH, --pos X,Y, --color RRGGBB,
/// --class, --type T, --net-pid N, --hidden, --iconic-state, --override,
/// --animate HZ. The window ends with the object (its input closes).
class X11Window {
 public:
  /// The built x11_window program.
  static std::string Program();

  /// Starts the program (program empty: Program()) on display with args and
  /// waits until it printed "ready <xid>".
  static base::Result<std::unique_ptr<X11Window>> Start(const std::string& display, std::vector<std::string> args,
                                                        const std::string& program = "");
  ~X11Window();

  /// The X window id.
  uint32_t id() const { return id_; }
  pid_t pid() const { return process_.pid(); }

  /// Sends one command line ("unmap", "map", "iconify", "resize W H",
  /// "flap N W1 H1 W2 H2", "move X Y", "color RRGGBB", "sync") and waits for the program's "ok"
  /// (the X server has seen it).
  base::Status Send(const std::string& line);
  /// Ends the program ("quit") and waits for it.
  base::Status Quit();

 private:
  X11Window(base::Process p, uint32_t id) : process_(std::move(p)), id_(id) {}
  base::Result<std::string> ReadLine(std::chrono::milliseconds deadline);
  base::Process process_;
  uint32_t id_;
  LineReader lines_{-1};
};

}  // namespace quenlor::testsupport
