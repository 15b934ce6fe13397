#include "desktop/dispatch/request.h"

#include <utility>

namespace quenlor::desktop::dispatch {

void CommandResponder::Resolve(Json value) {
  if (!fn_) return;
  auto fn = std::exchange(fn_, nullptr);
  fn(std::move(value));
}

void CommandResponder::Reject(std::string sentence) {
  if (!fn_) return;
  auto fn = std::exchange(fn_, nullptr);
  fn(base::Fail(std::move(sentence)));
}

std::string CommandNotFound(const std::string& name) { return "Command " + name + " not found"; }

}  // namespace quenlor::desktop::dispatch
