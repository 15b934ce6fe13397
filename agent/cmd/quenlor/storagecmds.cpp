// The storage commands that reach more than the control pipe: package
// sharing on a managed cloud desktop, its self-test, and the leftovers of
// chats. They belong to the full command tree, so the short program (which
// holds `storage make-room`) passes such a line on.
#include "agent/cmd/quenlor/storagecmds.h"

#include <CLI/CLI.hpp>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>

#include "agent/cmd/quenlor/app.h"
#include "agent/cmd/quenlor/files_git.h"
#include "agent/internal/bgjobs/bgjobs.h"
#include "agent/internal/pkgshare/pkgshare.h"
#include "agent/internal/strays/strays.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/platform.h"

namespace quenlor::cmd {

void addStorageToolCommands(CLI::App& root) {
  CLI::App* storage = root.get_subcommand("storage");
  // The package sharer of a managed cloud desktop, as the daemon makes it
  // (without the list of folders: sharing one folder needs none; the
  // self-test makes its own over the test's folders).
  auto sharer = [](const std::string& home) {
    return std::make_unique<pkgshare::Sharer>(managedSharerDeps(home, std::nullopt));
  };
  auto phase = std::make_shared<std::string>("all");
  auto testDir = std::make_shared<std::string>();
  CLI::App* selftest = storage->add_subcommand(
      "selftest", "Check package sharing on this cloud desktop (phases: prepare, after-restart, cleanup, all)");
  selftest->group("");
  selftest->add_option("--phase", *phase, "prepare, after-restart, cleanup or all");
  selftest->add_option("--dir", *testDir, "the test folder (default ~/.quenlor-selftest)");
  SetRun(selftest, [phase, testDir]() -> base::Status {
    auto home = base::HomeDir();
    if (!home) return base::Fail(home.error());
    const std::string dir = testDir->empty() ? base::JoinPath(*home, ".quenlor-selftest") : *testDir;
    auto st = pkgshare::SelfTest(G().stop, managedSharerDeps(*home, std::nullopt), dir, *phase,
                                 [](const std::string& line) { std::cout << line << "\n" << std::flush; });
    if (!st) return st;
    std::cout << "PASS " << *phase << "\n" << std::flush;
    return base::Ok();
  });
  auto shareDir = std::make_shared<std::string>(".");
  CLI::App* share = storage->add_subcommand("share", "Share the cloud desktop's installed packages with a new project");
  share->group("");
  share->add_option("--dir", *shareDir, "the project folder");
  SetRun(share, [shareDir, sharer]() -> base::Status {
    auto home = base::HomeDir();
    if (!home) return base::Fail(home.error());
    std::error_code ec;
    std::string dir = std::filesystem::absolute(*shareDir, ec).string();
    if (ec) return base::Fail(base::Error(ec.message()));
    if (char* r = ::realpath(dir.c_str(), nullptr)) {
      dir = r;
      ::free(r);
    }
    auto shared = sharer(*home)->ShareDir(dir);
    if (!shared) return base::Fail(shared.error());
    if (*shared) std::cout << "Packages ready (shared with this cloud desktop's copy)\n" << std::flush;
    return base::Ok();
  });

  CLI::App* leftovers = storage->add_subcommand("leftovers", "List programs chats left running that are safe to close");
  leftovers->group("");
  SetRun(leftovers, []() -> base::Status {
    strays::Sweeper::Deps deps;
    deps.host = std::make_shared<strays::System>();
    deps.bgGroups = [] { return bgjobs::RunningGroups(); };
    strays::Sweeper sweeper(std::move(deps));
    for (const strays::Leftover& l : sweeper.Leftovers()) {
      const auto age = std::chrono::round<std::chrono::minutes>(l.proc.Age);
      std::cout << l.proc.PID << "\t" << l.proc.Chat << "\t" << l.Label << "\tage " << base::FormatDuration(age)
                << "\t" << l.proc.Exe << "\n";
    }
    std::cout << std::flush;
    return base::Ok();
  });
}

}  // namespace quenlor::cmd
