// The Settings view of the running application, pressed from its page's own
// script: the account after a code sign-in at the service's stand-in, the
// theme and a switch reaching their stores, the update check against the
// test's unreachable feed, the website changes group with this computer's
// approvals (automatic approval chosen in the application's own dialog opens
// the sign-in form), and the sign-out.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "desktop/cmd/quenlor/app.h"
#include "desktop/cmd/quenlor/app_folders_test.h"
#include "desktop/cmd/quenlor/keyring_desktop_test.h"
#include "desktop/cmd/quenlor/page_script_test.h"
#include "desktop/shell/shell.h"
#include "desktop/testing/session.h"
#include "pkg/base/file.h"
#include "pkg/base/on_exit.h"
#include "testsupport/account_service.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class SettingsPage : public PageDriver {
 public:
  using PageDriver::PageDriver;

  // Waits until script (the body of an async function) gives true.
  bool Until(const std::string& script, std::chrono::seconds wait = 30s) {
    return testsupport::WaitUntil([&] { return Run(script) == Json(true); }, wait);
  }

  // Clicks the element that selector names; false when there is none.
  bool Click(const std::string& selector) {
    return Run("const e = document.querySelector(" + Json(selector).dump() +
               "); if (!e) return false; e.click(); return true;") == Json(true);
  }

  // Whether an element matching selector shows the text exactly (or starting with it, when prefix).
  bool Shows(const std::string& selector, const std::string& text, bool prefix = false) {
    return Until(
        "return [...document.querySelectorAll(" + Json(selector).dump() + ")].some((e) => " +
        (prefix ? "e.textContent.startsWith(" + Json(text).dump() + ")" : "e.textContent === " + Json(text).dump()) +
        ");");
  }

  // The page's state as text, for failure messages.
  std::string View() {
    return Run("const v = document.querySelector('.view-settings'); return v ? v.innerText : '(no view)';").dump();
  }
};

// Presses the button of the shown dialog titled title that answers yes; false while there is none.
bool AnswerYes(shell::Shell& sh, const std::string& title) {
  auto done = std::make_shared<std::promise<bool>>();
  auto clicked = done->get_future();
  if (!sh.RunOnMain([done, title] {
        bool found = false;
        GList* all = gtk_window_list_toplevels();
        for (GList* w = all; w && !found; w = w->next) {
          if (!GTK_IS_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
          const char* t = gtk_window_get_title(GTK_WINDOW(w->data));
          if (!t || title != t) continue;
          GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(w->data), GTK_RESPONSE_OK);
          if (b && GTK_IS_BUTTON(b)) {
            gtk_button_clicked(GTK_BUTTON(b));
            found = true;
          }
        }
        g_list_free(all);
        done->set_value(found);
      })) {
    return false;
  }
  return clicked.wait_for(30s) == std::future_status::ready && clicked.get();
}

// Runs the application and, once its page is ready, drives the page from a
// thread of its own; the application exits when drive returns.
void DriveThePage(const std::function<void(SettingsPage* page)>& drive) {
  Options opts;
  std::thread driver;
  opts.after_setup = [&](shell::Shell& sh) {
    driver = std::thread([&, page = std::make_shared<SettingsPage>(sh)] {
      base::OnExit exit_at_end([&] { page->Exit(); });
      ASSERT_TRUE(page->Until(R"JS(return !!window.__QUENLOR__ && document.readyState === "complete" &&
                                  !!document.querySelector(".segmented[role=tablist]");)JS",
                              60s));
      drive(page.get());
    });
  };
  EXPECT_EQ(RunApp(std::move(opts)), 0);
  if (driver.joinable()) driver.join();
}

void SettingsThroughTheView() {
  auto desk = KeyringDesktop::Start();
  ASSERT_TRUE(desk) << desk.error().message();
  AppFolders& home = (*desk)->home;
  testsupport::ScopedEnv no_agent("QUENLOR_AGENT_PATH", home.dir.Join("no-agent"));
  testsupport::AccountService svc;
  const std::string& config = home.config_dir;
  ASSERT_TRUE(base::WriteFileAtomic(config + "/config.toml", "api_url = \"" + svc.URL() +
                                                                 "\"\ndevice_token = \"dt-1\"\n[files]\nroot = \"" +
                                                                 home.dir.Join("projects") + "\"\n"));
  ASSERT_TRUE(base::MkdirAll(home.dir.Join("projects")));
  const std::string settings_file = config + "/desktop-settings.json";
  ASSERT_TRUE(base::WriteFileAtomic(settings_file, R"({"theme": "light", "setupComplete": true})"));
  const std::string declutter_off = config + "/emulator-declutter-off";

  DriveThePage([&](SettingsPage* page) {
    // A code sign-in at the service, as the welcome screen would do it.
    ASSERT_EQ(page->Invoke("start_email_login", {{"email", "ada@example.com"}}), Json({{"ok", nullptr}}));
    const std::string code = svc.Code("ada@example.com").value_or("none");
    ASSERT_TRUE(page->Invoke("verify_email_login", {{"email", "ada@example.com"}, {"code", code}}).contains("ok"));

    ASSERT_TRUE(page->Click(".segmented[role=tablist] .segment:nth-child(3)"));
    ASSERT_TRUE(page->Shows(".view-settings [data-kind=account] .row-title", "ada@example.com")) << page->View();
    EXPECT_TRUE(page->Shows(".view-settings [data-kind=folder] .row-sub", home.dir.Join("projects"))) << page->View();
    // Back to the home folder: the agent's configuration loses its root and the view reads it again.
    ASSERT_TRUE(page->Click(".view-settings [data-kind=folder] .button.quiet"));
    EXPECT_TRUE(page->Shows(".view-settings [data-kind=folder] .row-sub", "Your home folder")) << page->View();
    EXPECT_EQ(base::ReadFile(config + "/config.toml").value_or("").find("projects"), std::string::npos);
    // Paired: the website changes group, with the approvals this computer has (none linked).
    EXPECT_TRUE(
        page->Until(R"JS(const s = document.querySelector('.view-settings select[aria-label="Approve changes"]');
                                return !!s && s.value === "phone";)JS"))
        << page->View();
    EXPECT_TRUE(page->Shows(".view-settings [data-kind=version] .row-title", "Quenlor ", true));

    // "Automatically" (input then change, as the select sends them) asks in the application's dialog; a yes
    // with no linked approvals opens the sign-in form, whose e-mail step reaches the service and brings the
    // code field, focused.
    ASSERT_EQ(page->Run(R"JS(const s = document.querySelector('.view-settings select[aria-label="Approve changes"]');
                             if (!s) return false;
                             s.value = "auto";
                             s.dispatchEvent(new Event("input", {bubbles: true}));
                             s.dispatchEvent(new Event("change", {bubbles: true}));
                             return true;)JS"),
              Json(true));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return AnswerYes(page->shell(), "Approve automatically?"); }, 30s));
    ASSERT_TRUE(
        page->Until(R"JS(const s = document.querySelector('.view-settings select[aria-label="Approve changes"]');
                                 return !!s && s.value === "auto" && !!document.querySelector(".settings-form input[type=email]");)JS"))
        << page->View();
    ASSERT_EQ(page->Run(R"JS(const e = document.querySelector(".settings-form input[type=email]");
                             e.value = " bea@example.com ";
                             e.dispatchEvent(new Event("input", {bubbles: true}));
                             return true;)JS"),
              Json(true));
    ASSERT_TRUE(
        page->Until(R"JS(const b = document.querySelector(".settings-form button[type=submit]:not([disabled])");
                                 if (!b) return false;
                                 b.click();
                                 return true;)JS"))
        << page->View();
    EXPECT_TRUE(page->Until(R"JS(const c = document.querySelector(".settings-form input[placeholder='123456']");
                                 return !!c && !c.disabled && document.activeElement === c;)JS"))
        << page->View();
    EXPECT_TRUE(svc.Code("bea@example.com").has_value());

    // The theme from the view reaches the page at once and the settings file.
    ASSERT_TRUE(page->Click(".view-settings .segmented[aria-label=Appearance] .segment:nth-child(3)"));
    EXPECT_TRUE(page->Until(R"JS(return document.documentElement.getAttribute("data-theme") === "dark";)JS"));
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
          auto text = base::ReadFile(settings_file);
          if (!text) return false;
          auto j = Json::parse(*text, nullptr, false);
          return j.is_object() && j.value("theme", "") == "dark" && j.value("setupComplete", false);
        },
        30s))
        << base::ReadFile(settings_file).value_or("(none)");

    // The emulator switch reaches its marker.
    EXPECT_FALSE(base::FileExists(declutter_off));
    ASSERT_TRUE(
        page->Click(".view-settings button[role=switch][aria-label=\"Turn off Google’s apps in the emulator\"]"));
    EXPECT_TRUE(testsupport::WaitUntil([&] { return base::FileExists(declutter_off); }, 30s));

    // "Never" from the drop-down (a change event, as the select sends it) reaches the settings file.
    ASSERT_EQ(
        page->Run(
            R"JS(const s = document.querySelector('.view-settings select[aria-label="Keep this computer awake"]');
                             if (!s) return false;
                             s.value = "off";
                             s.dispatchEvent(new Event("change", {bubbles: true}));
                             return true;)JS"),
        Json(true));
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
          auto j = Json::parse(base::ReadFile(settings_file).value_or(""), nullptr, false);
          return j.is_object() && j.value("keepAwake", "") == "off" && j.value("theme", "") == "dark";
        },
        30s))
        << base::ReadFile(settings_file).value_or("(none)");

    // No update is reachable: the check's sentence is the toast.
    ASSERT_TRUE(page->Click(".view-settings [data-kind=version] button"));
    EXPECT_TRUE(page->Shows(".toast", "Update check failed: ", true))
        << page->Run("const t = document.querySelector('.toast'); return t ? t.textContent : '(no toast)';").dump();

    auto shot = std::make_shared<std::promise<base::Status>>();
    auto shot_done = shot->get_future();
    shell::Shell* s = &page->shell();
    ASSERT_TRUE(s->RunOnMain([s, shot] {
      s->Snapshot("main", base::JoinPath(testing::ArtifactsDir(), "desktop-settings-view.png"),
                  [shot](base::Status st) { shot->set_value(std::move(st)); });
    }));
    ASSERT_EQ(shot_done.wait_for(30s), std::future_status::ready);
    base::Status st = shot_done.get();
    EXPECT_TRUE(st) << st.error().message();

    // Sign out: the account ends at the service, this computer is unpaired,
    // and the view shows the sign-in buttons without the website group.
    ASSERT_TRUE(page->Click(".view-settings [data-kind=account] button"));
    EXPECT_TRUE(page->Shows(".toast", "Signed out and disconnected this computer."));
    EXPECT_TRUE(
        page->Until(R"JS(return !!document.querySelector(".view-settings [data-kind=sign-in] .social-github") &&
                                !document.querySelector('.view-settings select[aria-label="Approve changes"]');)JS"))
        << page->View();
    EXPECT_EQ(svc.LoggedOut().size(), 1u);
    const std::string toml = base::ReadFile(config + "/config.toml").value_or("");
    EXPECT_EQ(toml.find("dt-1"), std::string::npos) << toml;
  });
}

TEST(DesktopSettingsView, TheViewChangesTheStoresAndTheAccount) { InOwnProcess(SettingsThroughTheView); }

// The agent keeps its default root, the home folder, in its configuration
// once it has saved it: the view still reads it as the home folder, with
// nothing to go back to.
void ARootThatIsTheHomeFolder() {
  auto gui = testing::GuiSession::Start();
  ASSERT_TRUE(gui) << gui.error().message();
  AppFolders home;
  NoOpener no_opener(home.dir);
  ASSERT_TRUE(no_opener.ok());
  const std::string user_home = home.dir.Join("ada");
  ASSERT_TRUE(base::MkdirAll(user_home));
  testsupport::ScopedEnv home_env("HOME", user_home);
  WaitingAgent agent(home, "[files]\nroot = \"" + user_home + "/\"\n");
  ASSERT_TRUE(agent.ok());
  ASSERT_TRUE(base::WriteFileAtomic(home.config_dir + "/desktop-settings.json", R"({"setupComplete": true})"));

  DriveThePage([&](SettingsPage* page) {
    ASSERT_TRUE(page->Click(".segmented[role=tablist] .segment:nth-child(3)"));
    ASSERT_TRUE(page->Shows(".view-settings [data-kind=folder] .row-sub", "Your home folder")) << page->View();
    EXPECT_EQ(page->Run(R"JS(return [...document.querySelectorAll(".view-settings [data-kind=folder] button")]
                                 .map((b) => b.textContent);)JS"),
              Json::array({"Choose…"}))
        << page->View();
  });
}

TEST(DesktopSettingsView, ARootThatIsTheHomeFolderOffersNoWayBackToIt) { InOwnProcess(ARootThatIsTheHomeFolder); }

}  // namespace
}  // namespace quenlor::desktop::app
