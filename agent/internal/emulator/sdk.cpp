// Where the Android SDK is, its tools, and the environment of its processes.
// Nothing here keeps state: the disk and the environment are read anew on
// every call.
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "agent/internal/emulator/internal.h"
#include "agent/internal/exec/env.h"
#include "agent/internal/exec/toolchain.h"
#include "pkg/base/file.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"


namespace quenlor::emulator {
namespace {

constexpr char kPathSep = ':';

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out = out.empty() ? std::string(p) : base::JoinPath(out, p);
  return out;
}

/// Splits "name=value"; nullopt for an entry without "=" or with an empty name.
std::optional<std::pair<std::string, std::string>> SplitEntry(std::string_view e) {
  size_t eq = e.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  return std::make_pair(std::string(e.substr(0, eq)), std::string(e.substr(eq + 1)));
}

std::string Lookup(const std::vector<std::string>& env, std::string_view name) {
  std::string value;
  for (const auto& e : env) {
    auto kv = SplitEntry(e);
    if (kv && kv->first == name) value = kv->second;  // the last one, as EmuEnv keeps it
  }
  return value;
}


std::string HomeOf(const std::vector<std::string>& own) {
  for (const auto& e : own) {
    if (base::HasPrefix(e, "HOME=")) return e.substr(5);
  }
  auto home = base::HomeDir();
  return home ? *home : std::string();
}

/// The tool sub-folders of an SDK root, in the order they are searched.
const std::vector<std::vector<std::string_view>>& ToolFolders() {
  static const std::vector<std::vector<std::string_view>> folders = {
      {"emulator"}, {"platform-tools"}, {"cmdline-tools", "latest", "bin"}, {"tools", "bin"}};
  return folders;
}

std::string ToolIn(const std::vector<std::string>& roots, std::string_view name) {
  for (const auto& root : roots) {
    for (const auto& sub : ToolFolders()) {
      std::string p = root;
      for (auto part : sub) p = base::JoinPath(p, part);
      p = base::JoinPath(p, name);
      if (base::IsFile(p)) return p;
    }
  }
  return std::string(name);
}

}  // namespace

namespace internal {

std::vector<std::string> SdkRoots(const std::vector<std::string>& toolchain, std::string_view android_home,
                                  std::string_view android_sdk_root, std::string_view home) {
  std::vector<std::string> roots;
  auto add = [&](std::string_view r) {
    if (r.empty()) return;
    for (const auto& have : roots) {
      if (have == r) return;
    }
    roots.emplace_back(r);
  };
  for (const auto& e : toolchain) {
    if (base::HasPrefix(e, "ANDROID_HOME=")) add(std::string_view(e).substr(13));
    if (base::HasPrefix(e, "ANDROID_SDK_ROOT=")) add(std::string_view(e).substr(17));
  }
  add(android_home);
  add(android_sdk_root);
  if (!home.empty()) {
    add(Join({home, "Library", "Android", "sdk"}));
    add(Join({home, "Android", "Sdk"}));
  }
  return roots;
}

std::vector<std::string> EmuEnv(const std::vector<std::string>& own, const std::vector<std::string>& toolchain) {
  // The variables in the order first seen; values replaced in place.
  std::vector<std::pair<std::string, std::string>> vars;
  std::map<std::string, size_t, std::less<>> index;
  auto set = [&](const std::string& name, std::string value) {
    if (auto it = index.find(name); it != index.end()) {
      vars[it->second].second = std::move(value);
      return;
    }
    index.emplace(name, vars.size());
    vars.emplace_back(name, std::move(value));
  };
  auto get = [&](std::string_view name) -> const std::string* {
    auto it = index.find(name);
    return it == index.end() ? nullptr : &vars[it->second].second;
  };

  std::string inherited;
  for (const auto& e : own) {
    auto kv = SplitEntry(e);
    if (!kv) continue;
    if (kv->first == "PATH") inherited = kv->second;
    set(kv->first, kv->second);
  }

  std::vector<std::string> front;
  for (const auto& e : toolchain) {
    auto kv = SplitEntry(e);
    if (!kv) continue;
    if (kv->first != "PATH") {
      set(kv->first, kv->second);
      continue;
    }
    std::string_view v = kv->second;
    if (!inherited.empty() && base::HasSuffix(v, inherited)) v.remove_suffix(inherited.size());
    if (!v.empty() && v.back() == kPathSep) v.remove_suffix(1);
    // An empty piece would put the working folder on the search path.
    for (auto& piece : base::Split(v, kPathSep)) {
      if (!piece.empty()) front.push_back(std::move(piece));
    }
  }

  for (const auto& root :
       SdkRoots(toolchain, Lookup(own, "ANDROID_HOME"), Lookup(own, "ANDROID_SDK_ROOT"), HomeOf(own))) {
    if (!base::IsDir(root)) continue;
    if (!get("ANDROID_HOME")) {
      set("ANDROID_HOME", root);
      set("ANDROID_SDK_ROOT", root);
    }
    for (const auto& sub :
         {Join({root, "emulator"}), Join({root, "platform-tools"}), Join({root, "cmdline-tools", "latest", "bin"})}) {
      if (base::IsDir(sub)) front.push_back(sub);
    }
  }

  if (!front.empty()) {
    std::string path = base::Join(front, kPathSep);
    if (const std::string* p = get("PATH")) path += std::string(1, kPathSep) + *p;
    set("PATH", std::move(path));
  }

  std::vector<std::string> out;
  out.reserve(vars.size());
  for (auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

}  // namespace internal

std::vector<std::string> AndroidSdks() {
  auto own = exec::Environ();
  return internal::SdkRoots(exec::ToolchainEnv(), base::Getenv("ANDROID_HOME"), base::Getenv("ANDROID_SDK_ROOT"),
                            HomeOf(own));
}

std::string AndroidTool(std::string_view name) { return ToolIn(AndroidSdks(), name); }

std::vector<std::string> AndroidEnv() { return internal::EmuEnv(exec::Environ(), exec::ToolchainEnv()); }

base::Command SdkJavaCmd(std::string_view tool, const std::vector<std::string>& args) {
  base::Command cmd;
  cmd.env = AndroidEnv();
  const auto roots = AndroidSdks();

  std::string java;
  if (std::string jh = Lookup(*cmd.env, "JAVA_HOME"); !jh.empty()) {
    std::string p = Join({jh, "bin", "java"});
    if (base::IsFile(p)) java = p;
  }
  const bool avd = tool == "avdmanager";
  const std::string_view jar = avd ? "avdmanager-classpath.jar" : "sdkmanager-classpath.jar";
  const std::string_view prop = avd ? "com.android.sdkmanager.toolsdir" : "com.android.sdklib.toolsdir";
  const std::string_view main =
      avd ? "com.android.sdklib.tool.AvdManagerCli" : "com.android.sdklib.tool.sdkmanager.SdkManagerCli";

  if (!java.empty()) {
    for (const auto& root : roots) {
      std::string tools = Join({root, "cmdline-tools", "latest"});
      std::string cp = Join({tools, "lib", jar});
      if (!base::FileExists(cp)) continue;
      cmd.program = java;
      cmd.args = {"-D" + std::string(prop) + "=" + tools, "-classpath", cp, std::string(main)};
      cmd.args.insert(cmd.args.end(), args.begin(), args.end());
      return cmd;
    }
  }
  cmd.program = ToolIn(roots, tool);
  cmd.args = args;
  return cmd;
}

}  // namespace quenlor::emulator
