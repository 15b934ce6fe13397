#include "agent/internal/gradleinit/gradleinit.h"

#include "pkg/base/file.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"

namespace quenlor::gradleinit {

const std::string_view kScript =
    R"(// Written by the Quenlor agent (package gradleinit); only active in builds the Quenlor agent starts.
// On Windows it pins a CMake whose ninja handles paths over 260 characters.
def quenlorCMake = System.getenv("QUENLOR_ANDROID_CMAKE")
if (quenlorCMake && System.getProperty("os.name").toLowerCase().contains("windows")) {
    beforeProject { project ->
        ["com.android.application", "com.android.library", "com.android.dynamic-feature", "com.android.test"].each { pluginId ->
            project.plugins.withId(pluginId) {
                project.android.externalNativeBuild.cmake.version = quenlorCMake
            }
        }
    }
}
)";

std::string Home(const std::vector<std::string>& env) {
  constexpr std::string_view kKey = "GRADLE_USER_HOME=";
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (base::HasPrefix(*it, kKey) && it->size() > kKey.size()) return it->substr(kKey.size());
  }
  if (auto own = base::Getenv("GRADLE_USER_HOME"); !own.empty()) return own;
  auto home = base::HomeDir();
  if (!home || home->empty()) return "";
  return base::JoinPath(*home, ".gradle");
}

std::string ScriptPath(std::string_view gradle_home) {
  return base::JoinPath(base::JoinPath(gradle_home, "init.d"), kScriptName);
}

base::Status Ensure(std::string_view gradle_home) {
  if (gradle_home.empty()) return base::Ok();
  const std::string path = ScriptPath(gradle_home);
  if (auto cur = base::ReadFile(path, kScript.size() + 1); cur && *cur == kScript) return base::Ok();
  if (auto st = base::MkdirAll(base::DirName(path), 0755); !st) return st;
  return base::WriteFileAtomic(path, kScript, 0644);
}

}  // namespace quenlor::gradleinit
