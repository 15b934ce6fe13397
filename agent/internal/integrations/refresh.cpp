#include "agent/internal/integrations/refresh.h"

namespace quenlor::integrations {

std::mutex& RefreshMu() {
  static std::mutex mu;
  return mu;
}

bool BearerExpiring(const std::map<std::string, std::string>&, std::chrono::system_clock::time_point) { return false; }

base::Result<RefreshRun> RefreshExpiring(const base::Stop&, const std::string&, const std::string&,
                                         const std::string&, std::shared_ptr<httpc::Client>) {
  return RefreshRun{};
}

base::Result<std::map<std::string, std::string>> RefreshCred(const base::Stop&, httpc::Client*, const std::string&,
                                                             const std::string&, const std::string&,
                                                             const std::map<std::string, std::string>&) {
  return base::Fail("not built yet");
}

bool ApplyRefreshed(Providers&, const std::string&, const std::string&, const std::map<std::string, std::string>&) {
  return false;
}

}  // namespace quenlor::integrations
