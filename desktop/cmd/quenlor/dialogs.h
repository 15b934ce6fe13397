// The application's own native dialogs: a yes/no question the agent waits
// for, and the approval of a hosting change. Both are shown on the shell's
// main thread; nothing is shown once its loop has ended.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "desktop/hosting/hosting.h"
#include "desktop/shell/shell.h"

namespace quenlor::desktop::app {

/// Asks the question in a dialog on the main thread and waits for the
/// answer until the time; then the dialog closes unanswered and the answer
/// is false (as it is once the loop has ended). Not on the main thread.
bool AskOnMain(shell::Shell& sh, const std::string& question, std::chrono::steady_clock::time_point until);

/// The approval dialog of a hosting change, shown without waiting for it:
/// answer(true) for "Allow", answer(false) for "Deny" or any other close.
void ShowApproval(shell::Shell& sh, const hosting::PromptText& text, std::function<void(bool)> answer);

}  // namespace quenlor::desktop::app
