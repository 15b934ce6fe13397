// Build options and env files. (Not built yet.)
#include "agent/internal/publish/ios.h"

namespace quenlor::publish {

const char* const kReservedOptionNames[22] = {
    "PATH", "HOME",   "USER",        "SHELL",        "TMPDIR",        "LANG",   "LC_ALL", "CI",
    "NODE_ENV", "NODE_OPTIONS", "DEVELOPER_DIR", "EXTRA_PACKAGER_ARGS", "IOSDIR", "BUILD", "REL", "TEAM",
    "OUT",  "ARCHIVE", "SCHEME",     "FLAG",         "NAME",          "NEWV"};
const char* const kServerDirs[9] = {"server", "backend", "functions", "supabase", "convex",
                                    "netlify", "vercel", "worker", "workers"};

std::string findBuildOptions(const std::string&, const std::string&) { return ""; }
base::Result<std::vector<v1::BuildOption>> loadBuildOptions(const std::string&) { return {}; }
base::Result<std::vector<v1::BuildOption>> buildOptionsFor(const State&, const std::string&) { return {}; }
void projectOptionsInto(const State&, const std::string&, v1::PublishTestFlightResult&) {}
base::Result<std::string> rawOptionValue(std::string_view) { return std::string(); }
base::Result<std::string> checkOptionValue(const v1::BuildOption&, const std::string& v) { return v; }
bool secretLikeOption(const v1::BuildOption&) { return false; }
base::Result<OptionEnv> buildOptionEnv(const std::vector<v1::BuildOption>&, bool,
                                       const std::map<std::string, std::string>&) {
  return OptionEnv{};
}
std::string optionsScript(const std::vector<std::string>&, const std::string&) { return ""; }
bool isEnvFile(std::string_view) { return false; }
std::vector<std::string> withEnvFiles(const std::string&, const std::string&, std::vector<std::string> files) {
  return files;
}
EnvPack envForBuild(const std::string&, const std::string&, const std::vector<std::string>&,
                    const std::vector<std::string>&) {
  return {};
}
std::vector<EnvLine> parseEnvFile(std::string_view) { return {}; }
std::set<std::string> namesInAppCode(const std::string&, const std::string&, const std::vector<std::string>&,
                                     const std::set<std::string>&) {
  return {};
}
bool inServerDir(std::string_view) { return false; }
bool excludedPath(std::string_view) { return false; }
bool secretKeyFile(std::string_view, const std::string&) { return false; }
PackCheck packCheck(std::string_view, std::string_view, const std::vector<std::string>&) { return {}; }

}  // namespace quenlor::publish
