// Test helpers for peer sessions through the real agent program: the service
// stand-in with its signalling side and the real `quenlor-agent run` signed in
// to it, test phones signed in as the user's phones, and a client of the
// control channel.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "pkg/base/error.h"
#include "pkg/base/format.h"
#include "pkg/identity/identity.h"
#include "quenlor/v1/control.pb.h"
#include "testsupport/phone.h"
#include "testsupport/signalling.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::cmd {

using namespace std::chrono_literals;

/// The stand-in, its signalling service, and the real agent (device
/// "dev-agent") in a configuration folder of its own, signed in to it; env
/// and wrapper as AgentProcess takes them.
struct AgentWorld {
  testsupport::TempDir dir;
  identity::Identity agent_id;
  testsupport::StandIn server;
  testsupport::SignalService service{server};
  std::unique_ptr<AgentProcess> agent;

  explicit AgentWorld(std::vector<std::string> env = {}, std::vector<std::string> wrapper = {}) {
    auto id = identity::LoadOrCreate(dir.Join("identity.key"));
    EXPECT_TRUE(id) << id.error().message();
    if (id) agent_id = *id;
    service.AddDevice({"tok-agent", "dev-agent", v1::DEVICE_KIND_AGENT, agent_id.Public()});
    std::string config = dir.Write("config.toml", "log_level = \"info\"\ndevice_id = \"dev-agent\"\n"
                                                  "device_token = \"tok-agent\"\napi_url = \"" +
                                                      server.URL() + "\"\n");
    agent = std::make_unique<AgentProcess>(std::vector<std::string>{"--config", config, "run"}, std::move(env), false,
                                           std::move(wrapper));
    EXPECT_TRUE(service.WaitConnected("dev-agent", 30s)) << agent->err();
  }

  std::string Log() { return agent->err(); }

  /// Registers a phone device with a fresh identity and signs it in.
  std::unique_ptr<testsupport::TestPhone> Phone(const std::string& device, identity::Identity* identity_out = nullptr) {
    auto id = identity::Generate();
    EXPECT_TRUE(id);
    if (!id) return nullptr;
    service.AddDevice({"tok-" + device, device, v1::DEVICE_KIND_PHONE, id->Public()});
    testsupport::TestPhone::Options o;
    o.api_url = server.URL();
    o.token = "tok-" + device;
    o.identity = *id;
    o.agent = "dev-agent";
    o.agent_key = agent_id.Public();
    auto phone = testsupport::TestPhone::Start(o);
    EXPECT_TRUE(phone) << phone.error().message();
    if (!phone) return nullptr;
    if (identity_out) *identity_out = *id;
    return std::move(*phone);
  }

  /// The first session error the agent sent for the session (so far or within the wait).
  std::optional<v1::SessionError> RecordedError(const std::string& session_id, std::chrono::milliseconds wait = 20s) {
    auto env = service.WaitFor(
        "dev-agent", [&](const v1::Envelope& e) { return e.has_session_error() && e.session_error().session_id() == session_id; },
        wait);
    if (!env) return std::nullopt;
    return env->session_error();
  }
};

/// Requests on a "ctl" channel; answers are matched by req_id.
class CtlClient {
 public:
  explicit CtlClient(std::shared_ptr<rtc::DataChannel> ch) : ch_(std::move(ch)), box_(testsupport::ChannelInbox::Of(ch_)) {}

  base::Result<v1::CtlResponse> Call(v1::CtlRequest req, std::chrono::milliseconds wait = 20s) {
    const uint64_t id = ++next_;
    req.set_req_id(id);
    if (auto st = ch_->Send(req.SerializeAsString()); !st) return base::Fail(st.error());
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (auto it = early_.find(id); it != early_.end()) {
        v1::CtlResponse r = std::move(it->second);
        early_.erase(it);
        return r;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      auto m = left.count() > 0 ? box_->Next(left) : std::nullopt;
      if (!m) return base::Fail(base::Format("no answer to request %d within %s", id, base::FormatDuration(wait)));
      v1::CtlResponse r;
      if (!r.ParseFromString(*m)) return base::Fail("ctl: an answer that is not a CtlResponse");
      early_[r.req_id()] = std::move(r);
    }
  }

  /// A ping answered with ok.
  bool Ping() {
    v1::CtlRequest req;
    req.mutable_ping();
    auto r = Call(req);
    return r && r->has_ok();
  }

 private:
  std::shared_ptr<rtc::DataChannel> ch_;
  std::shared_ptr<testsupport::ChannelInbox> box_;
  uint64_t next_ = 0;
  std::map<uint64_t, v1::CtlResponse> early_;
};

}  // namespace quenlor::cmd
