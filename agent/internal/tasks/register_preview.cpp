// The preview task area's registrations: the native and web previews and
// the Mac player preview.
#include "agent/internal/tasks/preview_tasks.h"

namespace quenlor::tasks {

void RegisterPreviewTasks() {
  Register("preview-compat", previewCompat);
  Register("preview-native-probe", previewNativeProbe);
  Register("preview-native-find-server", previewNativeFindServer);
  Register("preview-native-server", previewNativeServer);
  Register("preview-expo-go-open", previewExpoGoOpen);
  Register("preview-web-server", previewWebServer);
  Register("preview-mac-build", previewMacBuild);
  Register("preview-mac-player", previewMacPlayer);
}

}  // namespace quenlor::tasks
