#include "desktop/cmd/quenlor/app.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "desktop/cmd/quenlor/services.h"
#include "desktop/page/page.h"
#include "pkg/base/log.h"

namespace quenlor::desktop::app {

context::AppContext BuildContextOnBigStack() {
  struct Job {
    std::optional<context::AppContext> ctx;
    std::string error;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  auto body = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    pthread_setname_np(pthread_self(), "gen-context");
    try {
      auto r = context::GeneratedContext(page::EmbeddedAssets(),
                                         {.icon_size = 0, .log = base::DefaultLogger().Component("desktop")});
      if (r) {
        j->ctx = std::move(*r);
      } else {
        j->error = r.error().message();
      }
    } catch (const std::exception& e) {
      j->error = e.what();
    }
    return nullptr;
  };
  if (pthread_create(&thread, &attr, body, &job) != 0) {
    std::fputs("quenlor: unable to create thread with 8MiB stack\n", stderr);
    std::_Exit(101);
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!job.ctx) {
    std::fprintf(stderr, "quenlor: the generated application context panicked during its creation: %s\n",
                 job.error.c_str());
    std::_Exit(101);
  }
  return std::move(*job.ctx);
}

// Each step makes members of the record from those made before it
// (services.h says how the order of the members gives the order of the
// end); the record goes, member by member in the reverse order, once the
// shell's loop has ended.
int Run(int argc, char** argv, context::AppContext ctx, Options opts) {
  DesktopServices d;
  MakeReporting(d);
  MakeRuntimes(d);
  MakeShell(d, ctx, opts);
  MakeSignIn(d);
  MakeSupervisor(d, opts);
  MakeBusy(d);
  MakeHosting(d, ctx.config);
  MakeModelServer(d, opts);
  MakeToolchain(d, opts);
  MakeUpdates(d, ctx.config, opts);
  MakeSettings(d, ctx.config);
  MakeRecordings(d, ctx.config, opts);
  MakeAccount(d);
  MakeLocal(d);
  MakeCommands(d, ctx, opts);
  return d.shell->Run(argc, argv);
}

}  // namespace quenlor::desktop::app
