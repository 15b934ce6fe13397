// A connection's collected output: Run on top of the connection's Stream.
#include <string>

#include "agent/internal/remote/remote.h"

namespace quenlor::remote {
namespace {

// The most a command's collected output keeps; the rest is read and dropped.
constexpr size_t kMaxOutput = 4u << 20;

}  // namespace

base::Result<Conn::Output> Conn::Run(std::string_view command, std::string_view input) {
  Output out;
  std::function<void(std::string_view)> sink = [&](std::string_view chunk) {
    if (out.text.size() < kMaxOutput) out.text.append(chunk.substr(0, kMaxOutput - out.text.size()));
  };
  auto code = Stream(command, input, sink);
  if (!code) return base::Fail(code.error());
  out.exit = *code;
  if (out.exit != 0) {
    std::string status =
        out.exit < 0 ? "the command ended without an exit status" : "exit status " + std::to_string(out.exit);
    return base::Fail(base::Error(status, base::Error(out.text)).WithCode(out.exit));
  }
  return out;
}

}  // namespace quenlor::remote
