// (To be written.)
#include "agent/internal/appleid/appleid.h"

namespace quenlor::appleid {

struct Client::Impl {};

bool Session::IsAdmin() const {
  for (const auto& r : Roles)
    if (r == "ADMIN" || r == "ACCOUNT_HOLDER") return true;
  return false;
}

base::Error ErrWrongPassword() { return base::Error("That Apple ID or password didn't work.").WithKind(std::string(kWrongPassword)); }
base::Error ErrWrongCode() { return base::Error("That code didn't work. Check it and try again.").WithKind(std::string(kWrongCode)); }
base::Error ErrLocked() { return base::Error("not built yet").WithKind(std::string(kLocked)); }
base::Error ErrBusy() { return base::Error("not built yet").WithKind(std::string(kBusy)); }
base::Error ErrNeedsTerms() { return base::Error("not built yet").WithKind(std::string(kNeedsTerms)); }
base::Error ErrNoASC() {
  return base::Error("This Apple ID isn't part of a developer team yet. Join the Apple Developer Program, then try again.")
      .WithKind(std::string(kNoASC));
}

Client::Client(Hosts, base::Stop, HashcashLimits) : impl_(std::make_unique<Impl>()) {}
Client::~Client() = default;

using TP = std::chrono::steady_clock::time_point;
base::Result<std::optional<Challenge>> Client::SignIn(TP, const std::string&, const std::string&) { return base::Fail("not built yet"); }
base::Status Client::SendSMS(TP, const Phone&) { return base::Fail("not built yet"); }
base::Status Client::VerifyCode(TP, const std::string&) { return base::Fail("not built yet"); }
base::Result<Session> Client::GetSession(TP) { return base::Fail("not built yet"); }
base::Result<Session> Client::SwitchTeam(TP, int64_t) { return base::Fail("not built yet"); }
base::Result<Client::IrisAnswer> Client::Iris(TP, const std::string&, const std::string&, const std::string&) { return base::Fail("not built yet"); }
base::Result<std::string> Client::CreateAPIKey(TP, const std::string&, const std::vector<std::string>&) { return base::Fail("not built yet"); }
base::Result<std::string> Client::DownloadAPIKey(TP, const std::string&) { return base::Fail("not built yet"); }
void Client::RevokeAPIKey(TP, const std::string&) {}
base::Result<std::vector<APIKey>> Client::ListAPIKeys(TP) { return base::Fail("not built yet"); }
base::Result<std::string> Client::CreateApp(TP, const std::string&, const std::string&, const std::string&, const std::string&, const std::string&) { return base::Fail("not built yet"); }
base::Result<std::vector<PortalTeam>> Client::ListPortalTeams(TP) { return base::Fail("not built yet"); }

std::string APIErr(std::string_view body) { return std::string(body); }
base::Error ErrStatus(std::string_view op, int status, std::string_view body) {
  return base::Error(std::string(op) + ": " + std::to_string(status) + " " + APIErr(body));
}
base::Result<std::string> KeyToPEM(std::string_view) { return base::Fail("not built yet"); }

}  // namespace quenlor::appleid
