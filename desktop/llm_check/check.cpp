#include "desktop/llm_check/llm_check.h"

namespace quenlor::desktop::llm_check {

int64_t DaysSinceEpoch() { return 0; }
std::optional<std::string> OllamaVersion() { return std::nullopt; }
bool OllamaVersionRejected(std::string_view, int64_t) { return false; }

std::string Outcome::Text() const {
  switch (kind) {
    case Kind::kUpToDate:
      return "UpToDate";
    case Kind::kBusy:
      return "Busy";
    case Kind::kUpdated:
      return "Updated(\"" + version + "\")";
  }
  return "";
}

struct Updater::Impl {
  Deps deps;
};

Updater::Updater(Deps deps) : impl_(std::make_unique<Impl>()) { impl_->deps = std::move(deps); }
Updater::~Updater() { Stop(); }
base::Result<Outcome> Updater::Check(bool) { return base::Fail("not built yet"); }
void Updater::StartLoop() {}
void Updater::Stop() {}
void Updater::UpdateOnRequest() {}
void Updater::AutoStart() {}

}  // namespace quenlor::desktop::llm_check
