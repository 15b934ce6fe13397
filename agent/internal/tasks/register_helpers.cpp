// The helper task area's registrations: helper tasks, chat terminals and
// desk chats.
#include "agent/internal/tasks/helper_tasks.h"

namespace quenlor::tasks {

void RegisterHelperTasks(Tasks& t) {
  t.Register("ollama-chat", ollamaChatTask);
  t.Register("ollama-pull", ollamaPullTask);
  t.Register("ollama-keepalive", ollamaKeepAliveTask);
  t.Register("ollama-library", ollamaLibraryTask);
  t.Register("ai-auth-status", aiAuthStatusTask);
  t.Register("provider-signout", providerSignoutTask);
  t.Register("summarize-changes", summarizeChangesTask);
  t.Register("pi-prompt", piPromptTask);
  t.Register("cloud-models-catalog", cloudModelsCatalogTask);
  t.Register("skills", skillsTask);
  t.Register("search-project", searchProjectTask);
  t.Register("sync-incoming", syncIncomingTask);
  t.Register("emulator-logs", emulatorLogsTask);
  t.Register("android-logcat-stream", androidLogcatStreamTask);
  t.Register("chat-terminal", chatTerminalTask);
  t.Register("chat-desk", chatDeskTask);
}

}  // namespace quenlor::tasks
