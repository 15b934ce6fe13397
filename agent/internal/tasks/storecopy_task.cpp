// The store-copy task: checks the request and plans a run of the agent's own
// hidden store-copy command, which downloads and unpacks the copy.
#include <string>

#include "agent/internal/storecopy/storecopy.h"
#include "agent/internal/tasks/store_tasks.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"

namespace quenlor::tasks {

void RegisterStoreCopyTask(Tasks& t) {
  t.Register("store-copy", [](const Request& req) -> base::Result<Plan> {
    std::string url, name;
    if (auto s = Decode(req, {{"download_url", &url}, {"name", &name}}); !s) return base::Fail(s.error());
    const std::string& api = req.settings().ControlAPI;
    if (auto link = storecopy::ValidateURL(url, api); !link) return base::Fail(link.error());
    std::string trimmed(base::TrimSpace(name));
    if (trimmed.size() > 200 || trimmed.find('\0') != std::string::npos)
      return base::Fail("that app name is too long");
    if (req.Dir.empty()) return base::Fail("couldn't find the projects folder on this computer");
    auto self = base::ExecutablePath();
    if (!self || self->empty())
      return base::Fail("couldn't find Quenlor on this computer — update the Quenlor desktop app");
    Plan plan;
    plan.Argv = {*self, "store-copy", "--api=" + api, "--name=" + trimmed, "--into=" + req.Dir, "--url=" + url};
    return plan;
  });
}

}  // namespace quenlor::tasks
