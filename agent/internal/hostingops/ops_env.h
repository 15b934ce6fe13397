// The values the website operations send without them passing through the
// assistant: a variable's value from the vault or the project's dotenv
// files, and the store reviewer's password from the vault.
#pragma once

#include <optional>
#include <string>

#include "agent/internal/hostingops/hostingops.h"

namespace quenlor::hostingops {

/// The value of "env_set" and whether it came from the vault or a dotenv
/// file (then it is stored as a secret).
struct EnvValue {
  std::string value;
  bool stored = false;
};

/// The value of "env_set": from_secret, from_dotenv or value, in that order
/// of precedence. A vault read needs the request's deploy ticket: without
/// one the call is refused before the vault is touched. Errors name the
/// secret or the key, never a value.
base::Result<EnvValue> ReadEnvValue(const Runner& r, const std::string& cwd, const Args& a);

/// The reviewer password of "store_reviewer": nullopt when none is sent
/// (no password_secret or no login). Needs the ticket as ReadEnvValue does.
base::Result<std::optional<std::string>> ReadReviewerPassword(const Runner& r, const Args& a);

/// The key's value in the project's dotenv files: the project folder
/// (cwd and sub), cwd, and their main checkouts, first folder that has it;
/// within one folder the later file of hosting::DotenvFiles wins.
base::Result<std::string> LookupDotenv(const std::string& cwd, const std::string& sub, const std::string& key);

/// The key's value in one dotenv file; nullopt when the file can't be
/// opened or has no such line. Reading stops at a line longer than 64 KiB.
std::optional<std::string> ReadDotenvKey(const std::string& path, const std::string& key);

}  // namespace quenlor::hostingops
