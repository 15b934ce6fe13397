#include "desktop/updates/records.h"

#include "pkg/base/file.h"

namespace quenlor::desktop::updates {

std::string PendingJSON(const Pending &) { return "{}"; }
std::string RelaunchJSON(const Relaunch &) { return "{}"; }
std::string OutcomeJSON(const Outcome &) { return "{}"; }
std::optional<Pending> ParsePending(std::string_view) { return std::nullopt; }
std::optional<Outcome> ParseOutcome(std::string_view) { return std::nullopt; }
std::optional<Relaunch> ParseRelaunch(std::string_view) { return std::nullopt; }
std::optional<Pending> ReadPending(const std::string &) { return std::nullopt; }
std::optional<Outcome> ReadOutcome(const std::string &) { return std::nullopt; }
base::Status WritePending(const std::string &, const Pending &) {
  return base::Fail("not built yet");
}
base::Status WriteOutcome(const std::string &, const Outcome &) {
  return base::Fail("not built yet");
}
void RecordInstallFailure(const std::string &, Pending, const std::string &) {}
std::string SanitizeScriptValue(std::string_view text, size_t) {
  return std::string(text);
}
void RemovePath(const std::string &) {}
base::Status CopyDir(const std::string &, const std::string &) {
  return base::Fail("not built yet");
}
uint64_t NowMillis() { return 0; }
std::string UpdateFile(const std::string &config_dir, const char *name) {
  return base::JoinPath(config_dir, name);
}

} // namespace quenlor::desktop::updates
