#include "agent/internal/hostingops/internal.h"

namespace quenlor::hostingops {

const std::vector<std::string> kOps = {
    "plan",          "sites",        "detect",        "deploy",         "deployments", "rollback",
    "promote",       "env_list",     "env_set",       "env_delete",     "db_status",   "db_usage",
    "db_tables",     "db_create",    "db_query",      "storage_status", "storage_enable", "domains",
    "domain_check",  "domain_attach", "logs",         "logs_enable",    "logs_disable", "store_reviewer"};

const char* const kTicketRefusal = "";

base::Result<Args> DecodeArgs(std::string_view) { return Args{}; }

CallResult<Value> Do(const Runner&, const base::Stop&, const std::string&, const std::string&,
                     const std::optional<Value>&, const std::string&) {
  return std::unexpected(Failure{base::Error("not built yet")});
}

base::Result<std::string> ProjectDir(const std::string&, const std::string&) { return base::Fail("not built yet"); }

bool SiteExists(const Runner&, const base::Stop&, const std::string&) { return true; }

base::Result<Value> Runner::Run(const base::Stop&, const std::string&, const std::string&, Args) const {
  return base::Fail("not built yet");
}

}  // namespace quenlor::hostingops
