// The helper tasks (local models, assistant providers, the project and the
// emulators), the chat terminals and desk chats, and the option checks they
// share. Private to the package.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "agent/internal/tasks/tasks.h"

namespace quenlor::tasks {

/// value when it is one of `allowed` (exact); `def` for an empty value when
/// def is not empty; else "<task>: <field> must be one of a, b (got "v")".
base::Result<std::string> oneOf(std::string_view task, std::string_view field, std::string_view value,
                                std::string_view def, const std::vector<std::string_view>& allowed);

/// The model name trimmed of surrounding white space; refused with
/// "<task>: "<name>" isn't a model name" when longer than 200 bytes, when it
/// begins with "-" or holds white space or an unprintable character. May be
/// empty.
base::Result<std::string> modelName(std::string_view task, std::string_view name);

/// A plan running the helper script (from the request's settings) under
/// node, with the options (when given) as one JSON argument;
/// ErrScriptMissing when the script is missing.
base::Result<Plan> nodeTask(const Request& req, std::string_view script,
                            const std::optional<nlohmann::ordered_json>& opts);

/// A keep-alive duration: an optionally negative number, an optional
/// fraction and an optional unit ms, s, m or h.
const RE2& keepAliveRE();
/// A chat session id: a letter or digit, then up to 127 letters, digits or hyphens.
const RE2& chatSessionRE();
/// A desk chat id: 1 to 128 letters, digits, dots, underscores or hyphens.
const RE2& deskChatIDRE();
/// The model providers a desk chat on the "code" runtime may use.
const std::vector<std::string_view>& deskProviders();

/// The longest library query passed on, in bytes.
inline constexpr size_t kLibraryQueryMax = 200;

/// The variables a Claude program inherits from an enclosing assistant
/// session, cleared before every Claude start.
inline constexpr std::string_view kClaudeClearList[] = {
    "CLAUDECODE",
    "CLAUDE_CODE_ENTRYPOINT",
    "CLAUDE_CODE_CHILD_SESSION",
    "CLAUDE_CODE_SESSION_ID",
    "CLAUDE_CODE_SESSION_ATTENDED",
    "CLAUDE_CODE_MESSAGING_SOCKET",
    "CLAUDE_CODE_MESSAGING_TOKEN",
    "CLAUDE_CODE_EXECPATH",
    "CLAUDE_PID",
};

base::Result<Plan> ollamaChatTask(const Request& req);
base::Result<Plan> ollamaPullTask(const Request& req);
base::Result<Plan> ollamaKeepAliveTask(const Request& req);
base::Result<Plan> ollamaLibraryTask(const Request& req);
base::Result<Plan> aiAuthStatusTask(const Request& req);
base::Result<Plan> providerSignoutTask(const Request& req);
base::Result<Plan> summarizeChangesTask(const Request& req);
base::Result<Plan> piPromptTask(const Request& req);
base::Result<Plan> cloudModelsCatalogTask(const Request& req);
base::Result<Plan> skillsTask(const Request& req);
base::Result<Plan> searchProjectTask(const Request& req);
base::Result<Plan> syncIncomingTask(const Request& req);
base::Result<Plan> emulatorLogsTask(const Request& req);
base::Result<Plan> androidLogcatStreamTask(const Request& req);

base::Result<Plan> chatTerminalTask(const Request& req);
base::Result<Plan> chatDeskTask(const Request& req);

}  // namespace quenlor::tasks
