// A private desktop for one run of the application in the program's tests:
// the display and session bus, the Secret Service on that bus, and the run's
// folders with nothing to open files.
#pragma once

#include <memory>
#include <utility>

#include "desktop/cmd/quenlor/app_folders_test.h"
#include "desktop/testing/session.h"
#include "pkg/base/error.h"

namespace quenlor::desktop::app {

class KeyringDesktop {
 public:
  /// Starts the display and the bus, then the keyring on that bus, and only
  /// then points the folders at the test's own: the keyring keeps its files
  /// in a home of its own.
  static base::Result<std::unique_ptr<KeyringDesktop>> Start() {
    auto gui = testing::GuiSession::Start();
    if (!gui) return base::Fail(gui.error());
    auto keyring = testing::Keyring::Start((*gui)->private_bus());
    if (!keyring) return base::Fail(keyring.error());
    std::unique_ptr<KeyringDesktop> d(new KeyringDesktop(std::move(*gui), std::move(*keyring)));
    if (!d->no_opener.ok()) return base::Fail("lay out the shared data without its applications");
    return d;
  }

  const testing::GuiSession& gui() const { return *gui_; }

 private:
  KeyringDesktop(std::unique_ptr<testing::GuiSession> gui, std::unique_ptr<testing::Keyring> keyring)
      : gui_(std::move(gui)), keyring_(std::move(keyring)) {}
  // Declared first, so that they end after the folders.
  std::unique_ptr<testing::GuiSession> gui_;
  std::unique_ptr<testing::Keyring> keyring_;

 public:
  AppFolders home;
  NoOpener no_opener{home.dir};
};

}  // namespace quenlor::desktop::app
