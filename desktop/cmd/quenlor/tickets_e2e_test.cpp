// Deploy tickets through the running application: the real agent, started
// by the supervisor, asks for one on its request pipe when an assistant's
// script asks it; the desktop approves automatically or through its real
// dialog, and mints the ticket with the service's stand-in.
#include <gtest/gtest.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "agent/cmd/quenlor/pipe_call_test.h"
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
#include "testsupport/scoped_env.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::app {
namespace {

using namespace std::chrono_literals;
using testsupport::StandIn;

// The store the application keeps its minter in (its identifier's).
constexpr const char* kMinterStore = "dev.quenlor.desktop.hosting";

// Clicks the button labelled label of the approval dialog once it shows
// (with an empty label, only finds it); false while there is none. Main
// thread only.
bool ClickApproval(const std::string& label) {
  bool clicked = false;
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w && !clicked; w = w->next) {
    if (!GTK_IS_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
    const char* title = gtk_window_get_title(GTK_WINDOW(w->data));
    if (!title || std::string(title) != "Allow this website change?") continue;
    if (label.empty()) {
      clicked = true;
      break;
    }
    for (int response : {GTK_RESPONSE_ACCEPT, GTK_RESPONSE_REJECT}) {
      GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(w->data), response);
      if (b && GTK_IS_BUTTON(b) && label == gtk_button_get_label(GTK_BUTTON(b))) {
        gtk_button_clicked(GTK_BUTTON(b));
        clicked = true;
        break;
      }
    }
  }
  g_list_free(all);
  return clicked;
}

// The flags of the request pipe's end in the agent this process started
// ("flags:" of /proc/<pid>/fdinfo/3), and what fd 3 is; empty when no such
// agent runs.
std::string Link(const std::string& path) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(path, ec);
  return ec ? "" : target.string();
}

std::pair<std::string, std::string> AgentsRequestFd() {
  DIR* d = opendir("/proc");
  if (!d) return {};
  std::pair<std::string, std::string> out;
  while (dirent* e = readdir(d)) {
    const std::string pid = e->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = base::ReadFile("/proc/" + pid + "/stat").value_or("");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid != getpid()) continue;
    std::string exe = Link("/proc/" + pid + "/exe");
    if (exe.find("quenlor-agent") == std::string::npos) continue;
    std::string info = base::ReadFile("/proc/" + pid + "/fdinfo/3").value_or("");
    size_t at = info.find("flags:");
    if (at != std::string::npos) out.first = base::TrimSpace(info.substr(at + 6, info.find('\n', at) - at - 6));
    out.second = Link("/proc/" + pid + "/fd/3");
  }
  closedir(d);
  return out;
}

struct Case {
  const char* what;
  bool auto_approve;
  const char* click;  // the dialog's button, or nullptr when none shows; "": the application exits then
  int mint_status;
  const char* mint_body;
  nlohmann::json answer;  // the members the assistant's script gets
  int mints;              // the minting calls the service sees
};

// One ticket request from an assistant's script to the running agent.
void OneTicket(const Case& c) {
  SCOPED_TRACE(c.what);
  auto desk = KeyringDesktop::Start();
  ASSERT_TRUE(desk) << desk.error().message();
  AppFolders& home = (*desk)->home;
  StandIn service;
  service.Route("POST", "/v1/hosting/deploy-tickets/desktop", [&c](const StandIn::Request&) {
    return StandIn::Reply::JSON(c.mint_status, c.mint_body);
  });
  ASSERT_TRUE(base::MkdirAll(home.config_dir));
  ASSERT_TRUE(base::WriteFileAtomic(home.config_dir + "/config.toml",
                                    "api_url = \"" + service.URL() +
                                        "\"\ndevice_id = \"dev1\"\ndevice_token = \"t0k\"\n"));
  ::chmod((home.config_dir + "/config.toml").c_str(), 0600);
  const secure::SecureStore vault(kMinterStore);
  ASSERT_TRUE(vault.Set(hosting::kMinterKey, hosting::EncodeStored({"m1", service.URL(), c.auto_approve})));
  testsupport::ScopedEnv agent_path("QUENLOR_AGENT_PATH", QUENLOR_AGENT_BIN);

  nlohmann::json answer;
  std::thread asker;
  std::atomic<bool> answered{false}, app_gone{false};
  bool clicked = false;
  std::pair<std::string, std::string> request_fd;
  Options opts;
  opts.after_setup = [&](shell::Shell& sh) {
    asker = std::thread([&] {
      const std::string sock = home.config_dir + "/agent.sock";
      std::string got;
      // Empty until the agent listens on its pipe.
      testsupport::WaitUntil([&] {
        got = cmd::PipeCall(sock, R"({"type":"hosting_ticket","slug":"site","chatTitle":"Landing page"})");
        return !got.empty() || app_gone;
      }, 90s);
      answer = cmd::ParsedJSON(got);
      request_fd = AgentsRequestFd();
      answered = true;
      if (!app_gone) sh.RunOnMain([&sh] { sh.Exit(0); });
    });
    struct Poll {
      const Case* c;
      bool* clicked;
      std::atomic<bool>* answered;
      shell::Shell* sh;
    };
    g_timeout_add(50, +[](gpointer p) -> gboolean {
      auto* poll = static_cast<Poll*>(p);
      if (poll->answered->load()) {
        delete poll;
        return G_SOURCE_REMOVE;
      }
      if (poll->c->click && !*poll->clicked) {
        *poll->clicked = ClickApproval(poll->c->click);
        if (*poll->clicked && !*poll->c->click) {
          // The application goes while the user has not answered.
          poll->sh->Exit(0);
          delete poll;
          return G_SOURCE_REMOVE;
        }
      }
      return G_SOURCE_CONTINUE;
    }, new Poll{&c, &clicked, &answered, &sh});
  };
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(RunApp(std::move(opts)), 0);
  app_gone = true;
  if (asker.joinable()) asker.join();
  EXPECT_EQ(clicked, c.click != nullptr);
  if (c.click && !*c.click) {
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s) << "an open prompt does not hold the exit";
    // The agent goes with the application; a reply that still reached it
    // says nobody answered.
    EXPECT_TRUE(answer.is_null() || answer.value("error", "") == "nobody answered on this computer in time")
        << answer.dump();
  } else {
    // The agent asked on its request pipe, which nothing it starts inherits.
    EXPECT_TRUE(request_fd.second.starts_with("pipe:")) << request_fd.second;
    ASSERT_FALSE(request_fd.first.empty());
    EXPECT_NE(std::stoul(request_fd.first, nullptr, 8) & O_CLOEXEC, 0u) << request_fd.first;
  }
  for (const auto& [key, value] : c.answer.items()) EXPECT_EQ(answer.value(key, nlohmann::json()), value) << answer.dump();
  auto mints = service.RequestsTo("POST", "/v1/hosting/deploy-tickets/desktop");
  ASSERT_EQ(mints.size(), static_cast<size_t>(c.mints));
  if (!mints.empty()) {
    EXPECT_EQ(mints[0].Header("Authorization"), "Bearer m1");
    EXPECT_EQ(mints[0].body, R"({"slug":"site"})");
  }
  const std::string log = base::ReadFile(home.dir.Join("data/dev.quenlor.desktop/logs/agent.log")).value_or("");
  EXPECT_NE(log.find("quenlor-desktop-ipc hosting_ticket_request t"), std::string::npos) << log;
  EXPECT_EQ(log.find("Landing page"), std::string::npos) << "the request's body is not logged";
  if (c.mint_status == 401) {
    auto left = vault.Get(hosting::kMinterKey);
    ASSERT_TRUE(left);
    EXPECT_FALSE(*left) << "a minter the service no longer takes is deleted";
  }
}

const Case kCases[] = {
    {"approved automatically", true, nullptr, 200, R"({"ticket":"tk-1","expires_at":"2030-01-01T00:00:00Z"})",
     {{"ok", true}, {"ticket", "tk-1"}, {"expires_at", "2030-01-01T00:00:00Z"}}, 1},
    {"allowed in the dialog", false, "Allow", 200, R"({"ticket":"tk-2","expires_at":"e"})",
     {{"ok", true}, {"ticket", "tk-2"}}, 1},
    {"denied in the dialog", false, "Deny", 200, "{}",
     {{"ok", false}, {"error", "the user declined this change on their computer"}}, 0},
    {"the minter was revoked", true, nullptr, 401, "{}",
     {{"ok", false},
      {"error", "this computer's hosting approvals were turned off; sign in again in the Quenlor desktop app"}},
     1},
    {"the service refuses", true, nullptr, 403, R"({"error":"this site is locked"})",
     {{"ok", false}, {"error", "this site is locked"}}, 1},
    {"the application exits while asking", false, "", 200, "{}", nlohmann::json::object(), 0},
};

TEST(DesktopTickets, ApprovedAutomatically) { InOwnProcess([] { OneTicket(kCases[0]); }); }
TEST(DesktopTickets, AllowedInTheDialog) { InOwnProcess([] { OneTicket(kCases[1]); }); }
TEST(DesktopTickets, DeniedInTheDialog) { InOwnProcess([] { OneTicket(kCases[2]); }); }
TEST(DesktopTickets, RevokedMinter) { InOwnProcess([] { OneTicket(kCases[3]); }); }
TEST(DesktopTickets, RefusedByTheService) { InOwnProcess([] { OneTicket(kCases[4]); }); }
TEST(DesktopTickets, AnOpenPromptDoesNotHoldTheExit) { InOwnProcess([] { OneTicket(kCases[5]); }); }

// The page's approval commands in one script: the answer or error of each.
void PageCommands() {
  auto desk = KeyringDesktop::Start();
  ASSERT_TRUE(desk) << desk.error().message();
  AppFolders& home = (*desk)->home;
  StandIn service;
  service.Route("DELETE", "/v1/hosting/ticket-minters/*", [](const StandIn::Request&) { return StandIn::Reply(204); });
  ASSERT_TRUE(base::MkdirAll(home.config_dir));
  ASSERT_TRUE(base::WriteFileAtomic(home.config_dir + "/config.toml",
                                    "api_url = \"" + service.URL() + "\"\n"));
  const nlohmann::json calls = nlohmann::json::parse(R"([
    ["hosting_approvals_get", {}],
    ["hosting_approvals_set_auto", {"enabled": true}],
    ["hosting_approvals_link", {"minter": "   "}],
    ["hosting_approvals_link", {"minter": " m9 "}],
    ["hosting_approvals_set_auto", {"enabled": true}],
    ["hosting_approvals_get", {}],
    ["hosting_pending", {}],
    ["hosting_answer", {"id": "t1", "allow": true}],
    ["hosting_answer", {"id": "t1"}],
    ["hosting_approvals_disable", {}],
    ["hosting_approvals_get", {}]
  ])");
  const std::string script = std::string(R"JS(
    const Q = window.__QUENLOR__;
    if (!Q || document.readyState !== "complete") return null;
    const out = [];
    for (const [cmd, args] of )JS") + calls.dump() + R"JS() {
      try { out.push({ok: await Q.invoke(cmd, args)}); } catch (e) { out.push({err: String(e)}); }
    }
    return out;)JS";
  nlohmann::json answers;
  Options opts;
  opts.after_setup = [&](shell::Shell& sh) {
    Await(sh, script, [&](const nlohmann::json& r) {
      answers = r;
      sh.Exit(0);
    });
  };
  ASSERT_EQ(RunApp(std::move(opts)), 0);
  const nlohmann::json unlinked = {{"linked", false}, {"autoApprove", false}, {"error", nullptr}};
  const nlohmann::json want = {
      {{"ok", unlinked}},
      {{"err", "set up hosting approvals on this computer first"}},
      {{"err", "no minter"}},
      {{"ok", nullptr}},
      {{"ok", nullptr}},
      {{"ok", {{"linked", true}, {"autoApprove", true}, {"error", nullptr}}}},
      {{"ok", nlohmann::json::array()}},
      {{"err", "that change was already answered"}},
      {{"err", "invalid args `allow` for command `hosting_answer`: command hosting_answer missing required key allow"}},
      {{"ok", nullptr}},
      {{"ok", unlinked}},
  };
  EXPECT_EQ(answers, want);
  const secure::SecureStore vault(kMinterStore);
  auto left = vault.Get(hosting::kMinterKey);
  ASSERT_TRUE(left);
  EXPECT_FALSE(*left);
  EXPECT_TRUE(service.RequestsTo("DELETE", "/v1/hosting/ticket-minters/*").empty()) << "not paired: nothing is sent";
}

TEST(DesktopTickets, ThePagesApprovalCommands) { InOwnProcess(PageCommands); }

}  // namespace
}  // namespace quenlor::desktop::app
