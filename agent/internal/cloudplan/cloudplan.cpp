#include "agent/internal/cloudplan/cloudplan.h"

#include <nlohmann/json.hpp>

#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"

namespace quenlor::cloudplan {

namespace {

constexpr size_t kMaxRecordBytes = 1 << 20;

}  // namespace

std::string DefaultPath() {
  auto home = base::HomeDir();
  return home ? base::JoinPath(base::JoinPath(*home, ".quenlor"), "cloud-plan.json") : "";
}

void Store::LoadLocked() {
  if (loaded_) return;
  loaded_ = true;
  if (path_.empty()) return;
  auto text = base::ReadFile(path_, kMaxRecordBytes);
  if (!text) return;
  auto j = base::ParseJSON(*text);
  if (!j) return;
  current_.storage_gb = base::GetInt(*j, "storage_gb").value_or(0);
}

void Store::Set(int64_t storage_gb) {
  std::lock_guard l(mu_);
  LoadLocked();
  Plan next = current_;
  if (storage_gb > 0) next.storage_gb = storage_gb;
  if (next == current_) return;
  current_ = next;
  if (path_.empty()) return;
  nlohmann::ordered_json j;
  j["storage_gb"] = current_.storage_gb;
  if (!base::MkdirAll(base::DirName(path_), 0755)) return;
  (void)base::WriteFileAtomic(path_, base::EncodeJSON(j), 0644);
}

Plan Store::Current() {
  std::lock_guard l(mu_);
  LoadLocked();
  return current_;
}

}  // namespace quenlor::cloudplan
