#include "desktop/busy/busy.h"

#include <utility>

namespace quenlor::desktop::busy {

Busy::Busy(Deps deps) : deps_(std::move(deps)) {}

Busy::Job::~Job() {
  if (owner_)
    owner_->jobs_.fetch_sub(1);
}

Busy::Job Busy::StartJob() {
  jobs_.fetch_add(1);
  return Job(this);
}

Clock::time_point Busy::Now() const {
  return deps_.now ? deps_.now() : Clock::now();
}

void Busy::Report(std::vector<std::string> reasons) {
  AgentReport r{Now(), std::move(reasons)};
  std::lock_guard lock(mu_);
  report_ = std::move(r);
}

std::optional<Busy::AgentReport> Busy::LastReport() const {
  std::lock_guard lock(mu_);
  return report_;
}

std::optional<Busy::AgentReport> Busy::FreshReport() const {
  const Clock::time_point now = Now();
  std::lock_guard lock(mu_);
  if (!report_)
    return std::nullopt;
  // Whole seconds: more than 89 of them have passed once 90 have.
  if (std::chrono::duration_cast<std::chrono::seconds>(
          now - report_->received_at) >= kReportLife)
    return std::nullopt;
  return report_;
}

bool Busy::IsBusy() const {
  if (jobs_.load() > 0)
    return true;
  if (deps_.sign_in_running && deps_.sign_in_running())
    return true;
  if (!deps_.agent_running || !deps_.agent_running())
    return false;
  const std::optional<AgentReport> report = FreshReport();
  return report && !report->reasons.empty();
}

} // namespace quenlor::desktop::busy
