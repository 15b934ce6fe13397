// The agent's request to approve hosting changes automatically, through the
// running application: the application's own dialog asks the user, and it
// goes away unanswered when the agent stops waiting, changing nothing.
#include <gtest/gtest.h>
#include <glib.h>
#include <gtk/gtk.h>

#include <chrono>
#include <string>

#include "desktop/cmd/quenlor/app.h"
#include "desktop/cmd/quenlor/app_folders_test.h"
#include "desktop/cmd/quenlor/keyring_desktop_test.h"
#include "desktop/cmd/quenlor/page_script_test.h"
#include "desktop/hosting/hosting.h"
#include "desktop/secure/secure.h"
#include "desktop/shell/shell.h"
#include "desktop/testing/session.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "testsupport/closed_port.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::app {
namespace {

using namespace std::chrono_literals;

// The store the application keeps its minter in (its identifier's).
constexpr const char* kMinterStore = "dev.quenlor.desktop.hosting";

// The dialog that asks about automatic approval while it shows, else null.
// Main thread only.
GtkDialog* Question() {
  GtkDialog* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w && !found; w = w->next) {
    if (!GTK_IS_MESSAGE_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
    gchar* text = nullptr;
    g_object_get(w->data, "text", &text, nullptr);
    if (text && std::string(text).find("Allow automatic approval?") != std::string::npos) found = GTK_DIALOG(w->data);
    g_free(text);
  }
  g_list_free(all);
  return found;
}

struct Case {
  const char* what;
  bool allow;          // the user presses "Allow" as soon as the question shows
  const char* answer;  // the line the agent gets
  bool stored;         // whether a minter is saved
};

void OneQuestion(const Case& c) {
  SCOPED_TRACE(c.what);
  auto desk = KeyringDesktop::Start();
  ASSERT_TRUE(desk) << desk.error().message();
  AppFolders& home = (*desk)->home;
  const std::string answers = home.dir.Join("answers");
  const std::string agent = home.dir.Join("asking-agent");
  ASSERT_TRUE(base::WriteFileAtomic(
      agent,
      "#!/bin/sh\n"
      "echo 'level=INFO msg=\"quenlor agent starting\"' >&2\n"
      "echo 'quenlor-desktop-ipc {\"t\":\"hosting_approvals_set\",\"id\":\"a1\",\"minter\":\"m1\","
      "\"auto_approve\":true}' >&\"$QUENLOR_DESKTOP_IPC_FD\"\n"
      "while IFS= read -r line; do printf '%s\\n' \"$line\" >> '" + answers + "'; done\n",
      0755));
  testsupport::ScopedEnv agent_path("QUENLOR_AGENT_PATH", agent);
  ASSERT_TRUE(base::MkdirAll(home.config_dir));
  testsupport::ClosedPort closed;
  ASSERT_TRUE(base::WriteFileAtomic(home.config_dir + "/config.toml",
                                    "api_url = \"" + closed.URL() + "\"\ndevice_token = \"t0k\"\n"));

  struct Watch {
    shell::Shell* sh;
    std::string answers;
    bool allow;
    bool shown = false, gone = false;
    gint64 deadline;
  };
  Options opts;
  opts.approvals_wait = 6s;
  Watch* watch = nullptr;
  opts.after_setup = [&](shell::Shell& sh) {
    watch = new Watch{&sh, answers, c.allow, false, false, g_get_monotonic_time() + 60 * G_USEC_PER_SEC};
    g_timeout_add(50, +[](gpointer p) -> gboolean {
      auto* w = static_cast<Watch*>(p);
      GtkDialog* question = Question();
      const bool shows = question != nullptr;
      if (shows && w->allow) {
        GtkWidget* b = gtk_dialog_get_widget_for_response(question, GTK_RESPONSE_ACCEPT);
        if (b && GTK_IS_BUTTON(b)) gtk_button_clicked(GTK_BUTTON(b));
      }
      w->shown = w->shown || shows;
      w->gone = w->shown && !shows;
      const bool answered = base::ReadFile(w->answers).value_or("").ends_with('\n');
      if ((!w->gone || !answered) && g_get_monotonic_time() < w->deadline) return G_SOURCE_CONTINUE;
      w->sh->Exit(0);
      return G_SOURCE_REMOVE;
    }, watch);
  };
  EXPECT_EQ(RunApp(std::move(opts)), 0);
  ASSERT_NE(watch, nullptr);
  const bool shown = watch->shown, gone = watch->gone;
  delete watch;
  EXPECT_TRUE(shown) << "the application asks the user";
  EXPECT_TRUE(gone) << "the question goes, answered or when the agent stops waiting";
  EXPECT_EQ(base::ReadFile(answers).value_or(""), std::string(c.answer) + "\n");
  const secure::SecureStore vault(kMinterStore);
  auto stored = vault.Get(hosting::kMinterKey);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->has_value(), c.stored);
}

const Case kCases[] = {
    {"allowed", true, R"({"t":"hosting_approvals","id":"a1","linked":true,"auto_approve":true})", true},
    // The settings as they were: nothing is saved.
    {"unanswered", false, R"({"t":"hosting_approvals","id":"a1","linked":false,"auto_approve":false})", false},
};

TEST(DesktopApprovals, AYesInTimeTurnsAutomaticApprovalOn) { InOwnProcess([] { OneQuestion(kCases[0]); }); }
TEST(DesktopApprovals, AnUnansweredQuestionEndsWhenTheAgentStopsWaiting) {
  InOwnProcess([] { OneQuestion(kCases[1]); });
}

}  // namespace
}  // namespace quenlor::desktop::app
