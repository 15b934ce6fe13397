// The service account as the running application serves it to the page's
// own script, against the loopback stand-in of the service reached through
// the configuration's api_url.
#include <gtest/gtest.h>
#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>

#include "desktop/cmd/quenlor/app.h"
#include "desktop/cmd/quenlor/app_folders_test.h"
#include "desktop/cmd/quenlor/page_script_test.h"
#include "desktop/shell/shell.h"
#include "desktop/testing/session.h"
#include "pkg/base/file.h"
#include "testsupport/account_service.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::app {
namespace {

using testing::GuiSession;

// The page's invocations in order, each answer as {ok} or {err}.
std::string Invocations(const nlohmann::json& calls) {
  std::string script = R"JS(
    const Q = window.__QUENLOR__;
    if (!Q || document.readyState !== "complete") return null;
    const out = [];
    for (const [cmd, args] of CALLS) {
      try { out.push({ok: await Q.invoke(cmd, args)}); } catch (e) { out.push({err: e}); }
    }
    return out;)JS";
  script.replace(script.find("CALLS"), 5, calls.dump());
  return script;
}

void SignInByCode() {
  auto gui = GuiSession::Start();
  ASSERT_TRUE(gui) << gui.error().message();
  AppFolders home;
  NoOpener no_opener(home.dir);
  ASSERT_TRUE(no_opener.ok());
  testsupport::ScopedEnv no_agent("QUENLOR_AGENT_PATH", home.dir.Join("no-agent"));  // never paired: never started
  testsupport::AccountService svc;
  const std::string account_json = home.config_dir + "/account.json";
  ASSERT_TRUE(base::WriteFileAtomic(home.config_dir + "/config.toml", "api_url = \"" + svc.URL() + "\"\n"));
  // An older record with the tokens of an earlier sign-in: start-up keeps
  // them in memory only.
  ASSERT_TRUE(base::WriteFileAtomic(account_json,
                                    R"({"email":"old@example.com","access_token":"a0","refresh_token":"r0"})"));

  using J = nlohmann::json;
  J before, after;
  std::string file_at_start, file_signed_in;
  mode_t mode = 0;
  Options opts;
  opts.after_setup = [&](shell::Shell& sh) {
    file_at_start = base::ReadFile(account_json).value_or("");
    J first = J::array({J::array({"account_get", J::object()}),
                        J::array({"start_email_login", {{"email", "ada@example.com"}}})});
    Await(sh, Invocations(first), [&](const J& r) {
      before = r;
      const std::string code = svc.Code("ada@example.com").value_or("none");
      J second = J::array({J::array({"verify_email_login", {{"email", "ada@example.com"}, {"code", "0"}}}),
                           J::array({"verify_email_login", {{"email", "ada@example.com"}, {"code", code}}}),
                           J::array({"account_get", J::object()})});
      Await(sh, Invocations(second), [&](const J& r2) {
        after = r2;
        file_signed_in = base::ReadFile(account_json).value_or("");
        struct stat st {};
        if (::stat(account_json.c_str(), &st) == 0) mode = st.st_mode & 0777;
        Await(sh, Invocations(J::array({J::array({"account_sign_out", J::object()}),
                                        J::array({"account_get", J::object()})})),
              [&](const J& r3) {
                after.insert(after.end(), r3.begin(), r3.end());
                sh.Exit(0);
              });
      });
    });
  };
  ASSERT_EQ(RunApp(std::move(opts)), 0);

  EXPECT_EQ(file_at_start, "{\n  \"email\": \"old@example.com\"\n}");
  ASSERT_EQ(before.size(), 2u) << before.dump();
  // The stored tokens count as a sign-in: no new one is needed to pair.
  EXPECT_EQ(before[0], J::parse(R"({"ok": {"email": "old@example.com", "needsSignIn": false}})"));
  EXPECT_EQ(before[1], J::parse(R"({"ok": null})"));
  ASSERT_EQ(after.size(), 5u) << after.dump();
  EXPECT_EQ(after[0], J::parse(R"({"err": "That code didn't work. Check it and try again."})"));
  EXPECT_EQ(after[1], J::parse(R"({"ok": {"email": "ada@example.com", "needsSignIn": false}})"));
  EXPECT_EQ(after[2], after[1]);
  EXPECT_EQ(file_signed_in, "{\n  \"email\": \"ada@example.com\"\n}");
  EXPECT_EQ(mode, 0600u);
  EXPECT_EQ(after[3], J::parse(R"({"ok": null})"));
  EXPECT_EQ(after[4], J::parse(R"({"ok": null})"));
  EXPECT_FALSE(base::FileExists(account_json));
  // The replaced session from the file (in the background) and the
  // signed-out one both ended at the service.
  auto out = svc.LoggedOut();
  std::sort(out.begin(), out.end());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], "r0");
  EXPECT_TRUE(out[1].starts_with("refresh-"));
}

TEST(DesktopAccount, ThePageSignsInByCodeAndSeesTheAccountChange) { InOwnProcess(SignInByCode); }

void SignInThroughTheBrowser() {
  auto gui = GuiSession::Start();
  ASSERT_TRUE(gui) << gui.error().message();
  AppFolders home;
  NoOpener no_opener(home.dir);
  ASSERT_TRUE(no_opener.ok());
  testsupport::ScopedEnv no_agent("QUENLOR_AGENT_PATH", home.dir.Join("no-agent"));
  testsupport::AccountService svc;
  svc.AddProvider("github", "gh@example.com");
  ASSERT_TRUE(base::WriteFileAtomic(home.config_dir + "/config.toml", "api_url = \"" + svc.URL() + "\"\n"));
  // The desktop's default handler of web addresses is a script that notes
  // the address it was given.
  const std::string opened = home.dir.Join("opened.txt");
  const std::string browser = home.dir.Join("browser.sh");
  ASSERT_TRUE(base::WriteFileAtomic(browser, "#!/bin/sh\nprintf '%s' \"$1\" > " + opened + "\n", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(home.dir.Join("data/applications/test-browser.desktop"),
                                    "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=" + browser +
                                        " %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n"));
  ASSERT_TRUE(base::WriteFileAtomic(home.dir.Join("xdg/mimeapps.list"),
                                    "[Default Applications]\nx-scheme-handler/https=test-browser.desktop\n"));

  using J = nlohmann::json;
  J answers;
  std::thread user;
  Options opts;
  opts.after_setup = [&](shell::Shell& sh) {
    // The user signs in once the browser has the address.
    user = std::thread([&] {
      if (testsupport::WaitUntil([&] { return base::FileExists(opened); }, std::chrono::seconds(60))) {
        svc.FinishBrowser(svc.States().at(0));
      }
    });
    Await(sh, Invocations(J::array({J::array({"social_sign_in", {{"provider", "nowhere"}}}),
                                    J::array({"social_sign_in", {{"provider", "github"}}}),
                                    J::array({"account_get", J::object()})})),
          [&](const J& r) {
            answers = r;
            sh.Exit(0);
          });
  };
  ASSERT_EQ(RunApp(std::move(opts)), 0);
  if (user.joinable()) user.join();
  ASSERT_EQ(answers.size(), 3u) << answers.dump();
  EXPECT_EQ(answers[0], J::parse(R"({"err": "sign-in is not configured for this provider"})"));
  EXPECT_EQ(answers[1], J::parse(R"({"ok": {"email": "gh@example.com", "needsSignIn": false}})"));
  EXPECT_EQ(answers[2], answers[1]);
  const std::string url = base::ReadFile(opened).value_or("");
  EXPECT_TRUE(url.starts_with("https://sign-in.test/github?state=")) << url;
  EXPECT_EQ(svc.server().RequestsTo("POST", "/v1/auth/github/exchange").size(), 1u);
}

TEST(DesktopAccount, ThePageSignsInThroughTheBrowser) { InOwnProcess(SignInThroughTheBrowser); }

}  // namespace
}  // namespace quenlor::desktop::app
