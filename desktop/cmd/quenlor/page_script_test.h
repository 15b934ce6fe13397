// Running the application in the program's tests and driving it from its
// page's own script.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "desktop/cmd/quenlor/app.h"
#include "desktop/cmd/quenlor/app_folders_test.h"
#include "desktop/shell/shell.h"
#include "desktop/testing/own_process.h"

namespace quenlor::desktop::app {

/// Calls script in the main window's page every 100 ms until it gives a value
/// other than null (the page has loaded and the script saw what it waits
/// for), then hands that value to then(); exits with status 1 after 60 s.
inline void Await(shell::Shell& sh, std::string script, std::function<void(const nlohmann::json&)> then) {
  struct Call {
    shell::Shell* sh;
    std::string script;
    std::function<void(const nlohmann::json&)> then;
    gint64 deadline;
    bool busy = false, done = false;
  };
  auto* c = new Call{&sh, std::move(script), std::move(then), g_get_monotonic_time() + 60 * G_USEC_PER_SEC};
  g_timeout_add(
      100,
      +[](gpointer p) -> gboolean {
        auto* c = static_cast<Call*>(p);
        if (c->done || g_get_monotonic_time() > c->deadline) {
          if (!c->done) {
            ADD_FAILURE() << "the page never gave an answer";
            c->sh->Exit(1);
          }
          delete c;
          return G_SOURCE_REMOVE;
        }
        if (c->busy) return G_SOURCE_CONTINUE;
        c->busy = true;
        c->sh->CallPageFunction("main", c->script, [c](base::Result<nlohmann::json> r) {
          c->busy = false;
          if (!r || r->is_null() || c->done) return;
          c->done = true;
          c->then(*r);
        });
        return G_SOURCE_CONTINUE;
      },
      c);
}

/// Runs the application without its tray icon until it exits; its status.
inline int RunApp(Options opts) {
  char name[] = "quenlor";
  char* argv[] = {name, nullptr};
  opts.tray = false;
  if (!opts.first_launch_setup) opts.first_launch_setup = false;
  // No update reaches the public feed, the test program's own folder or a
  // restart of the test process unless the test is about it.
  if (!opts.update_loop) opts.update_loop = false;
  if (!opts.program_path) opts.program_path = "/nonexistent/quenlor-test/quenlor";
  NoPublicHosts(opts);
  if (!opts.restart_into) opts.restart_into = [](const std::string& p) { ADD_FAILURE() << "restart into " << p; };
  return Run(1, argv, BuildContextOnBigStack(), std::move(opts));
}

/// Runs the application until script gives a value (as Await calls it) and
/// gives that value; the application must end with status 0.
inline nlohmann::json RunUntilAnswer(const std::string& script) {
  nlohmann::json answer;
  Options opts;
  opts.after_setup = [&](shell::Shell& sh) {
    Await(sh, script, [&](const nlohmann::json& r) {
      answer = r;
      sh.Exit(0);
    });
  };
  EXPECT_EQ(RunApp(std::move(opts)), 0);
  return answer;
}

/// Drives the running application's page from a thread of the test.
class PageDriver {
 public:
  explicit PageDriver(shell::Shell& sh, std::chrono::seconds wait = std::chrono::seconds(30)) : sh_(sh), wait_(wait) {}

  /// Runs the body of an async function in the main window's page; its
  /// value, or null when the page could not run it in time.
  nlohmann::json Run(const std::string& body) {
    auto done = std::make_shared<std::promise<nlohmann::json>>();
    auto got = done->get_future();
    shell::Shell* sh = &sh_;  // the shell outlives every task of its main queue
    const bool posted = sh_.RunOnMain([sh, body, done] {
      sh->CallPageFunction(
          "main", body, [done](base::Result<nlohmann::json> r) { done->set_value(r ? *r : nlohmann::json(nullptr)); });
    });
    if (!posted || got.wait_for(wait_) != std::future_status::ready) return nullptr;
    return got.get();
  }

  /// Invokes a command as the page does: {"ok": answer} or {"err": text}.
  nlohmann::json Invoke(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    return Run("const Q = window.__QUENLOR__; try { return {ok: await Q.invoke(" + nlohmann::json(command).dump() +
               ", " + args.dump() + ")}; } catch (e) { return {err: String(e)}; }");
  }

  /// Ends the application.
  void Exit() {
    shell::Shell* sh = &sh_;
    sh_.RunOnMain([sh] { sh->Exit(0); });
  }

  shell::Shell& shell() { return sh_; }

 private:
  shell::Shell& sh_;
  std::chrono::seconds wait_;
};

using testing::InOwnProcess;

}  // namespace quenlor::desktop::app
