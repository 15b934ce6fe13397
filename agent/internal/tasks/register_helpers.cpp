// The helper task area's registrations: helper tasks, chat terminals and
// desk chats.
#include "agent/internal/tasks/helper_tasks.h"

namespace quenlor::tasks {

void RegisterHelperTasks() {
  Register("ollama-chat", ollamaChatTask);
  Register("ollama-pull", ollamaPullTask);
  Register("ollama-keepalive", ollamaKeepAliveTask);
  Register("ollama-library", ollamaLibraryTask);
  Register("ai-auth-status", aiAuthStatusTask);
  Register("provider-signout", providerSignoutTask);
  Register("summarize-changes", summarizeChangesTask);
  Register("pi-prompt", piPromptTask);
  Register("cloud-models-catalog", cloudModelsCatalogTask);
  Register("skills", skillsTask);
  Register("search-project", searchProjectTask);
  Register("sync-incoming", syncIncomingTask);
  Register("emulator-logs", emulatorLogsTask);
  Register("android-logcat-stream", androidLogcatStreamTask);
  Register("chat-terminal", chatTerminalTask);
  Register("chat-desk", chatDeskTask);
}

}  // namespace quenlor::tasks
