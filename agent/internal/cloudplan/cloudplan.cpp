#include "agent/internal/cloudplan/cloudplan.h"

#include <atomic>

namespace quenlor::cloudplan {

namespace {
std::atomic<int64_t> storage_gb{0};
}  // namespace

void Set(const Plan& plan) { storage_gb.store(plan.storage_gb); }

int64_t StorageGB() { return storage_gb.load(); }

}  // namespace quenlor::cloudplan
