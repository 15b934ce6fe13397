// The integrations group: the vault's credentials, the global MCP server
// file, the projects' trust records, the MCP OAuth sign-in and the guided
// command-line sign-ins. Local-file operations answer inline; the sign-ins,
// which reach the network or run an outside tool, answer from a task of
// their own within a deadline that does not depend on the channel.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "agent/internal/ctl/ctl.h"
#include "agent/internal/files/files.h"
#include "pkg/base/stop.h"
#include "quenlor/v1/control.pb.h"
#include "quenlor/v1/integrations.pb.h"

namespace quenlor::ctl {

using R = v1::CtlRequest;

namespace {

/// The code of an operation's failure where only the vault's own refusal of
/// its arguments counts as invalid: the error itself, not one it wraps.
int ruleACode(const base::Error& err) {
  return err.kind() == kIntegrationsInvalidArgKind ? kCodeInvalidArgument : kCodeInternal;
}

}  // namespace

bool Ctl::dispatchIntegrations(uint64_t id, const R& req) {
  switch (req.body_case()) {
    case R::kSetIntegrationCredential:
    case R::kListIntegrations:
    case R::kDeleteIntegration:
    case R::kTestIntegration:
    case R::kSetMcpTrust:
    case R::kRemoveMcpTrust:
    case R::kGetMcpTrust:
    case R::kGetGlobalMcp:
    case R::kSetGlobalMcp:
    case R::kMcpOauthStart:
    case R::kMcpOauthComplete:
    case R::kCliLoginStatus:
    case R::kCliLoginStart:
    case R::kCliLoginComplete:
    case R::kCliLoginCancel:
      integrationsGate(id, [&] { handleIntegrations(id, req); });
      return true;
    default:
      return false;
  }
}

std::string Ctl::mcpTrustKey(const std::string& project) {
  if (Files) {
    if (auto abs = Files->Locate(project)) return *abs;
  }
  return project;
}

void Ctl::handleIntegrations(uint64_t id, const R& req) {
  // The gate has checked that the service is there; tasks hold it themselves.
  std::shared_ptr<IntegrationsService> svc = Integrations;
  v1::CtlResponse resp;
  resp.set_req_id(id);
  auto ruleA = [this, id](const base::Error& err) { sendError(id, ruleACode(err), err.message()); };

  switch (req.body_case()) {
    case R::kSetIntegrationCredential: {
      auto st = svc->SetCredential(req.set_integration_credential());
      if (!st) return ruleA(st.error());
      resp.mutable_ok();
      return send(resp);
    }
    case R::kListIntegrations:
      *resp.mutable_list_integrations_result() = svc->List();
      return send(resp);
    case R::kDeleteIntegration:
      return okOrErr(id, svc->DeleteCredential(req.delete_integration().provider()));
    case R::kTestIntegration:
      *resp.mutable_test_integration_result() = svc->Test(req.test_integration().provider());
      return send(resp);
    case R::kSetMcpTrust: {
      const auto& r = req.set_mcp_trust();
      return okOrErr(id, svc->SetMcpTrust(mcpTrustKey(r.project()), r.name(), r.fingerprint()));
    }
    case R::kRemoveMcpTrust: {
      const auto& r = req.remove_mcp_trust();
      return okOrErr(id, svc->RemoveMcpTrust(mcpTrustKey(r.project()), r.name()));
    }
    case R::kGetMcpTrust: {
      auto* out = resp.mutable_get_mcp_trust_result()->mutable_servers();
      for (auto& [name, fingerprint] : svc->GetMcpTrust(mcpTrustKey(req.get_mcp_trust().project())))
        (*out)[name] = fingerprint;
      return send(resp);
    }
    case R::kGetGlobalMcp: {
      auto text = svc->GetGlobalMcp();
      if (!text) return okOrErr(id, base::Fail(text.error()));
      resp.mutable_get_global_mcp_result()->set_json(*text);
      return send(resp);
    }
    case R::kSetGlobalMcp:
      return okOrErr(id, svc->SetGlobalMcp(req.set_global_mcp().json()));
    case R::kCliLoginCancel: {
      const auto& r = req.cli_login_cancel();
      return okOrErr(id, svc->CliLoginCancel(r.provider(), r.session_id()));
    }
    default:
      break;
  }

  // The deadline kinds: each task makes its deadline from a fresh stop, so a
  // channel that closes meanwhile does not cut the sign-in short, and sends
  // exactly one answer before the deadline's timer goes.
  auto task = [this, id, svc, resp](std::chrono::milliseconds limit, auto body) mutable {
    go([this, id, svc, resp, limit, body = std::move(body)]() mutable {
      base::Stop fresh;
      base::DeadlineStop deadline(fresh, limit);
      body(deadline.stop(), *svc, resp, [this, id](const base::Error& err) {
        sendError(id, ruleACode(err), err.message());
      });
    });
  };
  using Fail = std::function<void(const base::Error&)>;
  switch (req.body_case()) {
    case R::kMcpOauthStart:
      task(SignIns.McpOAuth, [this, r = req.mcp_oauth_start()](const base::Stop& stop, IntegrationsService& s,
                                                              v1::CtlResponse& out, const Fail& fail) {
        auto started = s.McpOAuthStart(stop, r.provider(), r.label(), r.mcp_spec());
        if (!started) return fail(started.error());
        auto* res = out.mutable_mcp_oauth_start_result();
        res->set_authorization_url(started->authorization_url);
        res->set_state(started->state);
        send(out);
      });
      return;
    case R::kMcpOauthComplete:
      task(SignIns.McpOAuth, [this, id, r = req.mcp_oauth_complete()](const base::Stop& stop, IntegrationsService& s,
                                                                     v1::CtlResponse&, const Fail&) {
        okOrErr(id, s.McpOAuthComplete(stop, r.provider(), r.code(), r.state()));
      });
      return;
    case R::kCliLoginStatus:
      task(SignIns.CliStatus, [this, r = req.cli_login_status()](const base::Stop& stop, IntegrationsService& s,
                                                                   v1::CtlResponse& out, const Fail& fail) {
        auto got = s.CliLoginStatus(stop, r.provider());
        if (!got) return fail(got.error());
        *out.mutable_cli_login_status_result() = *got;
        send(out);
      });
      return;
    case R::kCliLoginStart:
      task(SignIns.CliStart, [this, r = req.cli_login_start()](const base::Stop& stop, IntegrationsService& s,
                                                                 v1::CtlResponse& out, const Fail& fail) {
        auto got = s.CliLoginStart(stop, r.provider());
        if (!got) return fail(got.error());
        *out.mutable_cli_login_start_result() = *got;
        send(out);
      });
      return;
    case R::kCliLoginComplete:
      task(SignIns.CliComplete, [this, r = req.cli_login_complete()](const base::Stop& stop, IntegrationsService& s,
                                                                       v1::CtlResponse& out, const Fail& fail) {
        auto got = s.CliLoginComplete(stop, r.provider(), r.session_id(), r.code());
        if (!got) return fail(got.error());
        *out.mutable_cli_login_complete_result() = *got;
        send(out);
      });
      return;
    default:
      unknownBody(id);
  }
}

}  // namespace quenlor::ctl
