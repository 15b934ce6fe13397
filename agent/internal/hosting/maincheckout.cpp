#include "agent/internal/hosting/hosting.h"
#include "agent/internal/hosting/maincheckout.h"

namespace quenlor::hosting {

const std::vector<std::string> DotenvFiles = {".env", ".env.local", ".env.production", ".env.production.local"};
std::string MainCheckoutDir(const std::string&) { return ""; }
std::vector<std::string> BorrowMainDotenv(const std::string&) { return {}; }

}  // namespace quenlor::hosting
