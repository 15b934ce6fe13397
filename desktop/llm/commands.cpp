#include "desktop/llm/llm.h"

namespace quenlor::desktop::llm {

bool IsContextVariant(std::string_view) { return false; }
std::vector<records::LibraryModel> RecommendedModels() { return {}; }

Commands::Commands(Deps deps) : deps_(std::move(deps)) {}
Commands::~Commands() {
  stop_.Raise();
  runs_.JoinAll();
}
std::string Commands::Status() { return "{}"; }
base::Result<std::vector<records::InstalledModel>> Commands::Models() { return base::Fail("not built yet"); }
nlohmann::ordered_json Commands::Library(const std::string&) { return nlohmann::ordered_json::object(); }
base::Status Commands::StartServer() { return deps_.llm->Start(); }
void Commands::StopServer() { deps_.llm->Stop(); }
base::Status Commands::Delete(const std::string&) { return base::Fail("not built yet"); }
void Commands::Install() {}
void Commands::WaitIdle() { runs_.JoinAll(); }
void Commands::Run(std::function<void()> job) { runs_.Go(std::move(job)); }

}  // namespace quenlor::desktop::llm
