// Test helper: headless Chromium as the user's phone. It loads
// testdata/phone.html from the service stand-in, which signs in on the
// stand-in's websocket as a phone, offers a signed WebRTC session to the
// agent and runs the page's steps; the page's report comes back as JSON.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "pkg/base/file.h"
#include "pkg/base/hex.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/identity/identity.h"
#include "testsupport/signalling.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::cmd {

/// The PKCS #8 form of an Ed25519 private key (RFC 8410): a fixed prefix and the seed.
inline std::string Pkcs8Hex(const identity::Identity& id) {
  return "302e020100300506032b657004220420" + base::HexEncode(id.Seed());
}

/// Chromium's path on PATH, or "".
inline std::string FindChromium() {
  for (std::string_view dir : base::Split(base::Getenv("PATH"), ':')) {
    for (const char* name : {"chromium", "chromium-browser"}) {
      std::string p = std::string(dir) + "/" + name;
      if (::access(p.c_str(), X_OK) == 0) return p;
    }
  }
  return "";
}

/// Runs the page in Chromium as the phone "dev-phone" (registered at the
/// service with a fresh key) against the agent "dev-agent", with the page's
/// configuration `cfg` (ws, token, agent and key are filled in). Chromium is
/// killed outright once the page has reported, as a phone that loses its
/// network says nothing either. The report is {"ok", "why", "steps",
/// "facts"}; nullopt when Chromium is missing or the page reported nothing
/// within the wait (a test failure is recorded then).
inline std::optional<nlohmann::json> RunBrowserPhone(testsupport::StandIn& server, testsupport::SignalService& service,
                                                     nlohmann::json cfg,
                                                     std::chrono::seconds wait = std::chrono::seconds(60)) {
  const std::string chromium = FindChromium();
  if (chromium.empty()) {
    ADD_FAILURE() << "chromium is not on PATH (scripts/install-deps installs it)";
    return std::nullopt;
  }
  auto phoneID = identity::Generate();
  if (!phoneID) {
    ADD_FAILURE() << "no phone key";
    return std::nullopt;
  }
  service.AddDevice({"tok-phone", "dev-phone", v1::DEVICE_KIND_PHONE, phoneID->Public()});

  auto page = base::ReadFile(std::string(QUENLOR_TESTDATA) + "/phone.html");
  if (!page) {
    ADD_FAILURE() << page.error().message();
    return std::nullopt;
  }
  server.Route("GET", "/phone.html", [page = *page](const testsupport::StandIn::Request&) {
    return testsupport::StandIn::Reply(200, page, {{"Content-Type", "text/html; charset=utf-8"}});
  });
  struct Result {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> body;
  };
  auto result = std::make_shared<Result>();
  server.Route("POST", "/result", [result](const testsupport::StandIn::Request& r) {
    std::lock_guard lock(result->mu);
    if (!result->body) result->body = r.body;
    result->cv.notify_all();
    return testsupport::StandIn::Reply(204);
  });

  cfg["ws"] = server.WebsocketURL() + "/v1/ws";
  cfg["token"] = "tok-phone";
  cfg["agent"] = "dev-agent";
  cfg["key"] = Pkcs8Hex(*phoneID);
  testsupport::TempDir profile;
  base::Command cmd;
  cmd.program = chromium;
  cmd.args = {"--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
              "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile.path(),
              // Host candidates as addresses, not mDNS names that the agent cannot resolve.
              "--disable-features=WebRtcHideLocalIpsWithMdns"};
  if (::geteuid() == 0) cmd.args.push_back("--no-sandbox");  // Chromium refuses to start as root otherwise
  // Its own temporary files (the folder of its single-instance socket, left
  // behind when it is killed) go with the profile.
  cmd.env = AgentEnv({"TMPDIR=" + profile.path()});
  cmd.args.push_back(server.URL() + "/phone.html#" + base::PercentEncode(cfg.dump()));
  auto browser = base::Process::Start(cmd);
  if (!browser) {
    ADD_FAILURE() << browser.error().message();
    return std::nullopt;
  }

  std::unique_lock lock(result->mu);
  bool got = result->cv.wait_for(lock, wait, [&] { return result->body.has_value(); });
  std::string body = got ? *result->body : "";
  lock.unlock();
  browser->Signal(SIGKILL);
  browser->Terminate(std::chrono::seconds(2));
  if (!got) {
    ADD_FAILURE() << "the page reported nothing";
    return std::nullopt;
  }
  auto report = nlohmann::json::parse(body, nullptr, false);
  if (!report.is_object()) {
    ADD_FAILURE() << "the page's report is not a JSON object: " << body;
    return std::nullopt;
  }
  return report;
}

}  // namespace quenlor::cmd
