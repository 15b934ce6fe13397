// The naming of POSIX programs and the "-c" rewrite, the same everywhere.
#include <vector>

#include "agent/internal/posixsh/internal.h"
#include "agent/internal/posixsh/posixsh.h"
#include "pkg/base/strings.h"

namespace quenlor::posixsh {

std::optional<std::string> ToolName(std::string_view program) {
  for (std::string_view shell : {"sh", "bash"}) {
    if (program == shell || (base::HasPrefix(program, shell) && program.substr(shell.size()) == ".exe")) {
      return std::string(shell);
    }
  }
  for (std::string_view dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
    if (!base::HasPrefix(program, dir)) continue;
    std::string_view rest = program.substr(dir.size());
    if (rest.empty() || rest.find('/') != std::string_view::npos) return std::nullopt;
    return std::string(rest);
  }
  return std::nullopt;
}

std::optional<MovedScript> ScriptViaEnv(const std::vector<std::string>& args) {
  bool has_c = false;
  size_t script = args.size();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--" || a == "-") {
      // Both end the options; the script is the next argument.
      script = i + 1;
      break;
    }
    if (base::HasPrefix(a, "--")) continue;  // a long option such as --login
    if (a.empty() || (a[0] != '-' && a[0] != '+')) {
      script = i;
      break;
    }
    if (a[0] == '-' && a.find('c', 1) != std::string::npos) has_c = true;
    if (a == "-o" || a == "+o" || a == "-O" || a == "+O") ++i;  // skip the option's value
  }
  if (!has_c || script >= args.size()) return std::nullopt;
  MovedScript out{args, args[script]};
  out.args[script] = std::string(kEvalScript);
  return out;
}

namespace internal {

Mapped Finish(std::string_view tool, std::string path, const std::vector<std::string>& args,
              std::vector<std::string> env) {
  Mapped m{std::move(path), args, std::move(env)};
  if (tool == "sh" || tool == "bash") {
    if (auto moved = ScriptViaEnv(args)) {
      // An inherited value must not stand in for ours: drop it first.
      const std::string key = std::string(kScriptEnv) + "=";
      std::erase_if(m.env, [&](const std::string& kv) { return base::HasPrefix(kv, key); });
      m.env.push_back(std::string(kScriptEnv) + "=" + moved->script);
      m.args = std::move(moved->args);
    }
  }
  return m;
}

}  // namespace internal
}  // namespace quenlor::posixsh
