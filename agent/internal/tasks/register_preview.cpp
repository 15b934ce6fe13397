// The preview task area's registrations: the native and web previews and
// the Mac player preview.
#include "agent/internal/tasks/preview_tasks.h"

namespace quenlor::tasks {

void RegisterPreviewTasks(Tasks& t) {
  t.Register("preview-compat", previewCompat);
  t.Register("preview-native-probe", previewNativeProbe);
  t.Register("preview-native-find-server", previewNativeFindServer);
  t.Register("preview-native-server", previewNativeServer);
  t.Register("preview-expo-go-open", previewExpoGoOpen);
  t.Register("preview-web-server", previewWebServer);
  t.Register("preview-mac-build", previewMacBuild);
  t.Register("preview-mac-player", previewMacPlayer);
}

}  // namespace quenlor::tasks
