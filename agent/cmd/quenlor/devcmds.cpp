#include "agent/cmd/quenlor/devcmds.h"

#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cstdint>
#include <iostream>
#include <memory>
#include <thread>

#include "agent/cmd/quenlor/app.h"
#include "agent/internal/androidwarm/androidwarm.h"
#include "agent/internal/devwatch/devwatch.h"
#include "agent/internal/exec/toolchain.h"
#include "agent/internal/headless/headless.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace quenlor::cmd {
namespace {

using namespace std::chrono_literals;

void printLine(std::string_view line) {
  std::cout << line << '\n' << std::flush;
}

void addDevWatch(CLI::App& root) {
  auto o = std::make_shared<devwatch::Options>();
  CLI::App* cmd =
      root.add_subcommand("dev-watch", "Report when this computer's app dev server is ready (used by the Run button)");
  cmd->group("");
  cmd->add_option("--port", o->port, "the dev server's port")->capture_default_str();
  cmd->add_option("--platform", o->platform, "the phone's platform (ios | android): also build its app");
  cmd->add_flag("--website", o->website, "a website: report when the port answers any page");
  cmd->add_option("--parent", o->parent, "stop when this process ends (the start script's shell)")
      ->capture_default_str();
  cmd->add_flag("--live-reload", o->live_reload, "a website: then reload or restart it when its files change");
  cmd->add_option("--dir", o->dir, "the folder to watch for --live-reload")->capture_default_str();
  cmd->add_flag("--static", o->is_static, "a plain file server: changes only reload the page");
  cmd->add_option("--restart-flag", o->restart_flag, "the file the start script watches to restart the dev command");
  SetRun(cmd, [o]() -> base::Status {
    if (auto st = devwatch::Watch(G().stop, printLine, *o); !st) return base::Fail(exitCode(1));
    return base::Ok();
  });
}

// Points the Android user and virtual-device folders into the private
// toolchain when it holds an Android SDK (and they are not set already).
void applyAndroidEnv() {
  const std::string base = exec::ToolchainBase();
  struct stat st {};
  if (base.empty() || ::stat(base::JoinPath(base, "android-sdk").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  const std::string user = base::JoinPath(base, "android-user");
  if (base::Getenv("ANDROID_USER_HOME").empty()) ::setenv("ANDROID_USER_HOME", user.c_str(), 1);
  if (base::Getenv("ANDROID_AVD_HOME").empty()) ::setenv("ANDROID_AVD_HOME", base::JoinPath(user, "avd").c_str(), 1);
}

void addAndroidWarm(CLI::App& root) {
  auto force = std::make_shared<bool>(false);
  CLI::App* cmd =
      root.add_subcommand("android-warm", "Download the Android build tool and libraries a first build needs");
  cmd->group("");
  cmd->add_flag("--force", *force, "run even if it already ran for these versions");
  SetRun(cmd, [force]() -> base::Status {
    headless::ApplyAndroidEnv();
    applyAndroidEnv();
    base::DeadlineStop limited(G().stop, 45min);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env = mergeEnv(env, exec::ToolchainEnv());
    androidwarm::Options opts;
    opts.Env = std::move(env);
    opts.Force = *force;
    opts.Step = printLine;
    opts.LogFd = STDERR_FILENO;
    auto ran = androidwarm::Run(limited.stop(), opts);
    if (!ran) return base::Fail(ran.error());
    printLine(*ran ? "Android builds are ready." : "Android builds were already ready.");
    return base::Ok();
  });
}

}  // namespace

void addDevCommands(CLI::App& root) {
  addDevWatch(root);
  addMetroCommand(root);
  addAndroidWarm(root);
}

std::vector<std::string> mergeEnv(const std::vector<std::string>& base, const std::vector<std::string>& extra) {
  std::vector<std::string> out = base;
  auto keyOf = [](const std::string& kv) { return kv.substr(0, kv.find('=')); };
  for (const auto& kv : extra) {
    if (kv.find('=') == std::string::npos) continue;
    const std::string key = keyOf(kv);
    const std::string lower = base::ToLower(key);
    bool replaced = false;
    for (auto& have : out) {
      const std::string k = keyOf(have);
      if (k == key || base::ToLower(k) == lower) {
        have = kv;
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(kv);
  }
  return out;
}

}  // namespace quenlor::cmd
