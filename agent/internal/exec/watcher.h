// A follower of one background session's standard output (Sessions::Watch):
// fed each stored piece, told once of the end, silenced by its stop.
#pragma once

#include <functional>
#include <mutex>
#include <string_view>

namespace quenlor::exec {

struct Watcher {
  std::mutex mu;
  std::function<void(std::string_view)> on_out;
  std::function<void()> on_exit;
  bool ended = false;
  void Out(std::string_view p);
  void Exit();
  void Stop();
};

}  // namespace quenlor::exec
