#include "agent/internal/chats/toolscripts.h"

#include <sys/stat.h>

#include <filesystem>
#include <initializer_list>

#include "agent/internal/exec/toolchain.h"
#include "agent/internal/framework/framework.h"
#include "agent/internal/tasks/tasks.h"
#include "pkg/base/file.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"

namespace quenlor::chats {
namespace {

struct Script {
  const char* env;        // the override variable
  const char* folder;     // its resource folder
  const char* file;
  const char* label;      // the bridge folder's scripts only: they have the extra candidate
  const char* not_found;  // nullptr: silent
};

constexpr Script kClaudeBridge{"QUENLOR_CLAUDE_BRIDGE", "claude-bridge", "bridge.mjs", "claude bridge",
                               "claude bridge not found — set QUENLOR_CLAUDE_BRIDGE or bundle it"};
constexpr Script kPiAdapter{"QUENLOR_PI_ADAPTER", "claude-bridge", "pi-adapter.cjs", "pi adapter",
                            "pi adapter not found — set QUENLOR_PI_ADAPTER or bundle it"};
constexpr Script kPiLogin{"QUENLOR_PI_LOGIN", "claude-bridge", "pi-login.mjs", "pi login",
                          "pi login helper not found — set QUENLOR_PI_LOGIN or bundle it"};
constexpr Script kVerify{"QUENLOR_VERIFY", "quenlor-verify", "verify.mjs", nullptr,
                         "quenlor-verify not found — set QUENLOR_VERIFY or bundle it"};
constexpr Script kDriveAndRecord{"QUENLOR_DRIVE_AND_RECORD", "quenlor-drive-and-record", "drive-and-record.mjs",
                                 nullptr, nullptr};
constexpr Script kSecCheck{"QUENLOR_SECCHECK", "quenlor-seccheck", "seccheck.mjs", nullptr,
                           "quenlor-seccheck not found — set QUENLOR_SECCHECK or bundle it"};
constexpr Script kDocs{"QUENLOR_DOCS", "quenlor-docs", "docs.mjs", nullptr,
                       "quenlor-docs not found — set QUENLOR_DOCS or bundle it"};
constexpr Script kMemory{"QUENLOR_MEMORY", "quenlor-memory", "memory.mjs", nullptr,
                         "quenlor-memory not found — set QUENLOR_MEMORY or bundle it"};
constexpr Script kSkills{"QUENLOR_SKILLS", "quenlor-skills", "skills.mjs", nullptr,
                         "quenlor-skills not found — set QUENLOR_SKILLS or bundle it"};
constexpr Script kTasks{"QUENLOR_TASKS", "quenlor-tasks", "tasks.mjs", nullptr,
                        "quenlor-tasks not found — set QUENLOR_TASKS or bundle it"};
constexpr Script kBg{"QUENLOR_BG", "quenlor-bg", "bg.mjs", nullptr, "quenlor-bg not found — set QUENLOR_BG or bundle it"};
constexpr Script kScaffold{"QUENLOR_SCAFFOLD", "quenlor-scaffold", "scaffold.mjs", nullptr,
                           "quenlor-scaffold not found — set QUENLOR_SCAFFOLD or bundle it"};

std::string Joined(std::initializer_list<std::string_view> parts) {
  std::filesystem::path p;
  for (std::string_view part : parts) p /= std::filesystem::path(part);
  return p.lexically_normal().string();
}

std::string Locate(const Script& s, const base::Logger& log, const base::Result<std::string>& exe) {
  if (std::string value = base::Getenv(s.env); !value.empty()) {
    if (base::FileExists(value)) return value;
    log.Warn(std::string(s.env) + " is set but the file was not found", {{"path", value}});
  }
  if (!exe) {
    if (s.label) log.Warn(std::string(s.label) + ": cannot resolve executable path", {{"err", exe.error()}});
    return "";
  }
  const std::string exe_dir = std::filesystem::path(*exe).parent_path().string();

  std::vector<std::string> candidates = {
      Joined({exe_dir, s.folder, s.file}),
      Joined({exe_dir, "..", "Resources", "resources", s.folder, s.file}),
      Joined({exe_dir, "..", "Resources", s.folder, s.file}),
      Joined({exe_dir, "..", "resources", s.folder, s.file}),
  };
  // A development checkout keeps the bridge folder's scripts in the desktop folder itself.
  if (s.label) candidates.push_back(Joined({exe_dir, "..", "desktop", s.folder, s.file}));
  candidates.push_back(Joined({exe_dir, "..", "desktop", kDesktopAppFolder, "resources", s.folder, s.file}));
  for (auto& c : InResourceDirs(exe_dir, s.folder, s.file)) candidates.push_back(std::move(c));

  for (const auto& c : candidates)
    if (base::FileExists(c)) return c;

  if (s.label) {
    log.Warn(s.not_found, {{"exeDir", exe_dir}, {"checked", base::ListText(candidates)}});
  } else if (s.not_found) {
    log.Warn(s.not_found, {{"exeDir", exe_dir}});
  }
  return "";
}

}  // namespace

std::vector<std::string> InResourceDirs(std::string_view exe_dir, std::string_view folder, std::string_view file) {
  std::vector<std::string> out;
  if (std::string res = base::Getenv("QUENLOR_RESOURCES"); !res.empty()) out.push_back(Joined({res, folder, file}));
  out.push_back(Joined({exe_dir, "..", "lib", "Quenlor", folder, file}));
  return out;
}

std::string SiblingIfExists(std::string_view path, std::string_view name) {
  if (path.empty()) return "";
  std::string sibling = Joined({std::filesystem::path(path).parent_path().string(), name});
  return base::FileExists(sibling) ? sibling : "";
}

#define QUENLOR_LOCATOR(Name, script)                                                                 \
  std::string Name(const base::Logger& log) { return Locate(script, log, base::ExecutablePath()); }   \
  std::string Name(const base::Logger& log, const base::Result<std::string>& exe) {                   \
    return Locate(script, log, exe);                                                                  \
  }
QUENLOR_LOCATOR(ClaudeBridgePath, kClaudeBridge)
QUENLOR_LOCATOR(PiAdapterPath, kPiAdapter)
QUENLOR_LOCATOR(PiLoginPath, kPiLogin)
QUENLOR_LOCATOR(QuenlorVerifyPath, kVerify)
QUENLOR_LOCATOR(QuenlorDriveAndRecordPath, kDriveAndRecord)
QUENLOR_LOCATOR(QuenlorSecCheckPath, kSecCheck)
QUENLOR_LOCATOR(QuenlorDocsPath, kDocs)
QUENLOR_LOCATOR(QuenlorMemoryPath, kMemory)
QUENLOR_LOCATOR(QuenlorSkillsPath, kSkills)
QUENLOR_LOCATOR(QuenlorTasksPath, kTasks)
QUENLOR_LOCATOR(QuenlorBgPath, kBg)
QUENLOR_LOCATOR(QuenlorScaffoldPath, kScaffold)
#undef QUENLOR_LOCATOR

ToolScripts LocateToolScripts(const base::Logger& log) {
  ToolScripts s;
  s.ClaudeBridge = ClaudeBridgePath(log);
  s.PiAdapter = PiAdapterPath(log);
  s.PiLogin = PiLoginPath(log);
  s.Verify = QuenlorVerifyPath(log);
  s.Tasks = QuenlorTasksPath(log);
  s.SecCheck = QuenlorSecCheckPath(log);
  s.Docs = QuenlorDocsPath(log);
  s.Memory = QuenlorMemoryPath(log);
  s.Skills = QuenlorSkillsPath(log);
  s.Scaffold = QuenlorScaffoldPath(log);
  s.Bg = QuenlorBgPath(log);
  s.DriveAndRecord = QuenlorDriveAndRecordPath(log);
  return s;
}

std::vector<std::string> ToolScriptEnv(const base::Logger& log, const std::string& notify_socket,
                                       const framework::Guides* guides) {
  std::vector<std::string> env;
  auto add = [&](const char* key, const std::string& value) {
    if (!value.empty()) env.push_back(std::string(key) + "=" + value);
  };
  add("QUENLOR_VERIFY", QuenlorVerifyPath(log));
  add("QUENLOR_TASKS", QuenlorTasksPath(log));
  add("QUENLOR_SECCHECK", QuenlorSecCheckPath(log));
  add("QUENLOR_DOCS", QuenlorDocsPath(log));
  add("QUENLOR_MEMORY", QuenlorMemoryPath(log));
  add("QUENLOR_SKILLS", QuenlorSkillsPath(log));
  add("QUENLOR_SCAFFOLD", QuenlorScaffoldPath(log));
  add("QUENLOR_BG", QuenlorBgPath(log));
  if (auto exe = base::ExecutablePath(); exe) add("QUENLOR_ALERT", *exe);
  add("QUENLOR_DRIVE_AND_RECORD", QuenlorDriveAndRecordPath(log));
  if (guides) {
    for (auto& kv : guides->Env()) env.push_back(std::move(kv));
  }
  if (!notify_socket.empty()) {
    env.push_back("QUENLOR_NOTIFY_SOCKET=" + notify_socket);
    env.push_back("QUENLOR_USER_STORE=" + base::JoinPath(base::DirName(notify_socket), "user-store"));
  }
  return env;
}

std::vector<std::string> ChatToolEnv(const base::Logger& log, const std::string& notify_socket,
                                     const ChatEnvSources& sources) {
  std::vector<std::string> env = exec::ToolchainEnv();
  for (auto& kv : ToolScriptEnv(log, notify_socket, sources.Guides.get())) env.push_back(std::move(kv));
  if (sources.MCPEnv) {
    for (auto& kv : sources.MCPEnv()) env.push_back(std::move(kv));
  }
  return env;
}

tasks::Settings TaskSettings(const std::string& api_url, const base::Logger& log) {
  tasks::Settings s;
  std::string bridge = PiAdapterPath(log);
  if (bridge.empty()) bridge = ClaudeBridgePath(log);
  if (!bridge.empty()) s.ScriptDir = base::DirName(bridge);
  s.ControlAPI = api_url;
  s.Verify = [log] { return QuenlorVerifyPath(log); };
  return s;
}

}  // namespace quenlor::chats
