// A loopback stand-in of the maker's account and ticket API for tests, on
// top of StandIn. It keeps a little state and answers:
//   POST   /v1/auth/magic-link              {"email"}: 200; a new code for the address (Code())
//   POST   /v1/auth/verify                  {"email", "code"}: 200 {"access_token", "refresh_token",
//                                           "user": {"email"}} for the address's code, else 401
//   GET    /v1/auth/<provider>/start        {"authUrl", "state"} for a provider of AddProvider, else 404
//   GET    /v1/auth/pending?state=<state>   {"code": ""} until FinishBrowser(state), then {"code"}
//   POST   /v1/auth/<provider>/exchange     {"code", "state"}: 200 {"access_token", "refresh_token",
//                                           "email"} for the finished sign-in's code, else 400
//                                           {"error": "invalid sign-in code"}
//   POST   /v1/auth/logout                  {"refresh_token"}: 200 {}
//   DELETE /v1/devices/<id>                 200 {}
//   POST   /v1/hosting/ticket-minters       {"device_id"} with a bearer token of a sign-in: 200 {"minter"},
//                                           else 401
//   DELETE /v1/hosting/ticket-minters/<id>  200 {}; the device's minters stop being valid
//   POST   /v1/hosting/deploy-tickets/desktop {"slug"} with a bearer minter it issued: 200 {"ticket",
//                                           "expires_at"}; another minter: 401
// Tokens are "access-<n>" and "refresh-<n>", minters "minter-<n>", tickets
// "ticket-<n>". Every request is recorded (server().RequestsTo(...)); any
// answer can be scripted over these with server().Script(method, path, ...)
// on the paths above ("/v1/auth/*" for the provider routes,
// "/v1/devices/*", "/v1/hosting/ticket-minters/*"), e.g. a 403 {"error"} of
// the deploy-ticket route, or a Reply delayed past a caller's time limit.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testsupport/standin.h"

namespace quenlor::testsupport {

class AccountService {
 public:
  AccountService();
  ~AccountService();
  AccountService(const AccountService&) = delete;
  AccountService& operator=(const AccountService&) = delete;

  /// The API address to give as the desktop's api_url.
  std::string URL() const { return server_.URL(); }
  StandIn& server() { return server_; }

  /// The last code sent to the address, nullopt when none was asked for.
  std::optional<std::string> Code(const std::string& email) const;
  /// The e-mail address the service answers for the address (its own
  /// spelling, e.g. another case); by default the address as sent.
  void SetAccountEmail(const std::string& sent, const std::string& known);

  /// A provider whose start answers; its sign-ins are for this address.
  void AddProvider(const std::string& provider, const std::string& email);
  /// The states of the provider sign-ins started so far, in order.
  std::vector<std::string> States() const;
  /// The browser finished the sign-in of this state: its polls answer a code.
  /// False for a state the service never gave out.
  bool FinishBrowser(const std::string& state);

  /// The refresh tokens sent to logout so far, in order.
  std::vector<std::string> LoggedOut() const;
  /// The minters issued so far and still valid.
  std::set<std::string> Minters() const;
  /// Ends a minter: deploy tickets asked for with it get 401 from now on.
  void Revoke(const std::string& minter);

 private:
  StandIn::Reply Handle(const StandIn::Request& req);

  mutable std::mutex mu_;
  int next_ = 1;
  std::map<std::string, std::string> codes_;     // address -> code
  std::map<std::string, std::string> known_;     // address sent -> address answered
  std::map<std::string, std::string> providers_; // provider -> address
  struct Pending {
    std::string provider;
    std::string code;  // "" until the browser finished
  };
  std::map<std::string, Pending> states_;
  std::vector<std::string> order_;
  std::set<std::string> access_;   // tokens issued
  std::vector<std::string> logged_out_;
  std::map<std::string, std::string> minters_;  // minter -> device id
  StandIn server_;  // last: stopped first, while the state above still lives
};

}  // namespace quenlor::testsupport
