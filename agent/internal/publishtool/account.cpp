// The "apple_account" steps: Apple ID sign-in, the two-factor code, team
// choice, App Store Connect key and app set-up, the key list and revocation.
// The password never travels in a request: the request names the secret the
// user saved through the secure input, which is taken once from the vault.
#include <cstdint>
#include <limits>
#include <sstream>

#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "quenlor/v1/publish.pb.h"

#include "agent/internal/publishtool/internal.h"

namespace quenlor::publishtool::detail {

namespace {

using nlohmann::json;

// The value of an Apple account action.
struct AccountValue {
  std::string email;
  std::string password_secret;
  std::string password;
  std::string code;
  std::string code_secret;
  int32_t phone_id = 0;
  int64_t team_id = 0;
  std::string app_name;
  std::string version;
  std::string key_id;
  bool key_only = false;
};

// The first JSON value of the text.
base::Result<json> firstValue(const std::string& text) {
  auto whole = base::ParseJSON(text);
  if (whole) return std::move(*whole);
  // Text after the first value is not read.
  std::istringstream in(text);
  json j;
  try {
    in >> j;
  } catch (const std::exception&) {
    return base::Fail(JSONComplaint(whole.error().message()));
  }
  return j;
}

base::Result<AccountValue> decodeAccountValue(const std::string& text) {
  auto doc = firstValue(text);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) return base::Fail("the value must be a JSON object");
  AccountValue v;
  for (const auto& [key, item] : doc->items()) {
    if (item.is_null()) continue;
    std::string* text_field = nullptr;
    for (auto [name, field] : {std::pair{"email", &v.email}, std::pair{"password_secret", &v.password_secret},
                               std::pair{"password", &v.password}, std::pair{"code", &v.code},
                               std::pair{"code_secret", &v.code_secret}, std::pair{"app_name", &v.app_name},
                               std::pair{"version", &v.version}, std::pair{"key_id", &v.key_id}}) {
      if (key == name) text_field = field;
    }
    if (text_field) {
      if (!item.is_string()) return base::Fail(base::Format("%s must be a string", key));
      *text_field = item.get<std::string>();
    } else if (key == "key_only") {
      if (!item.is_boolean()) return base::Fail("key_only must be true or false");
      v.key_only = item.get<bool>();
    } else if (key == "phone_id" || key == "team_id") {
      auto n = base::GetInt(*doc, key);
      if (!n) return base::Fail(base::Format("%s must be a whole number", key));
      if (key == "team_id") {
        v.team_id = *n;
      } else {
        if (*n < std::numeric_limits<int32_t>::min() || *n > std::numeric_limits<int32_t>::max()) {
          return base::Fail("phone_id is out of range");
        }
        v.phone_id = static_cast<int32_t>(*n);
      }
    } else {
      return base::Fail(base::Format("unknown field %q", key));
    }
  }
  return v;
}

// The saved secret of that name, trimmed; word says what it is for.
base::Result<std::string> takeSecret(const TakeSecretFn& take, const std::string& name, std::string_view word) {
  if (!take) return base::Fail("the secure input isn't available on this computer's Quenlor");
  std::optional<std::string> secret = take(name);
  std::string_view value = secret ? base::TrimSpace(*secret) : std::string_view();
  if (value.empty()) {
    return base::Fail(base::Format(
        "no %s saved as %q: ask the user with request_user_secret first (it's deleted after one use)", word, name));
  }
  return std::string(value);
}

std::string withoutSpaces(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ') out += c;
  }
  return out;
}

}  // namespace

base::Result<std::string> Account(AccountService& account, const TakeSecretFn& take_secret, const std::string& cwd,
                                  const Args& args) {
  const std::string& action = args.action;
  AccountValue v;
  if (!NoValue(args.value)) {
    auto decoded = decodeAccountValue(args.value);
    if (!decoded) return base::Fail(base::Errorf("%s: %w", action, decoded.error()));
    v = std::move(*decoded);
  }
  if (!v.password.empty()) {
    return base::Fail(
        "never pass the password itself: ask for it with request_user_secret and pass password_secret (its name)");
  }

  if (action.empty()) {
    auto computer = Encode(account.AppleSetupCheck());
    if (!computer) return base::Fail(computer.error());
    auto sign_in = Encode(account.AppleSignIn(v1::PublishAppleSignIn()));
    if (!sign_in) return base::Fail(sign_in.error());
    // The keys in sorted order, each result as it was encoded.
    return "{\"computer\":" + *computer + ",\"sign_in\":" + *sign_in + "}";
  }
  if (action == "sign_in") {
    const std::string email(base::TrimSpace(v.email));
    if (email.empty() || base::TrimSpace(v.password_secret).empty()) {
      return base::Fail("sign_in takes email and password_secret");
    }
    auto password = takeSecret(take_secret, v.password_secret, "password");
    if (!password) return base::Fail(password.error());
    v1::PublishAppleSignIn req;
    req.set_email(email);
    req.set_password(*password);
    return Encode(account.AppleSignIn(req));
  }
  if (action == "code") {
    std::string code;
    if (!v.code_secret.empty()) {
      auto secret = takeSecret(take_secret, v.code_secret, "code");
      if (!secret) return base::Fail(secret.error());
      code = withoutSpaces(*secret);
    } else {
      code = withoutSpaces(base::TrimSpace(v.code));
    }
    if (code.empty()) return base::Fail("code takes code (or code_secret)");
    v1::PublishAppleSignIn req;
    req.set_code(code);
    return Encode(account.AppleSignIn(req));
  }
  if (action == "text_code") {
    if (v.phone_id == 0) return base::Fail("text_code takes phone_id (from phones)");
    v1::PublishAppleSignIn req;
    req.set_sms_phone_id(v.phone_id);
    return Encode(account.AppleSignIn(req));
  }
  if (action == "team") {
    if (v.team_id == 0) return base::Fail("team takes team_id (provider_id from teams)");
    v1::PublishAppleSignIn req;
    req.set_team_provider_id(v.team_id);
    return Encode(account.AppleSignIn(req));
  }
  if (action == "keys") return Encode(account.AppleKeys(v1::PublishAppleKeys()));
  if (action == "setup") {
    v1::PublishAppleSetup req;
    if (!v.key_only) {
      auto bundle = BundleFor(args.bundle_id, cwd);
      if (!bundle) return base::Fail(bundle.error());
      req.set_bundle_id(*bundle);
    }
    req.set_app_name(std::string(base::TrimSpace(v.app_name)));
    req.set_version(std::string(base::TrimSpace(v.version)));
    return Encode(account.AppleSetup(req));
  }
  if (action == "revoke_key") {
    const std::string key_id(base::TrimSpace(v.key_id));
    if (key_id.empty()) return base::Fail("revoke_key takes key_id (from keys)");
    v1::PublishAppleKeys req;
    req.set_revoke_key_id(key_id);
    return Encode(account.AppleKeys(req));
  }
  return base::Fail(base::Format("unknown apple_account action %q", action));
}

}  // namespace quenlor::publishtool::detail
