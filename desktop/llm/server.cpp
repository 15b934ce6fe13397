#include "desktop/llm/llm.h"

namespace quenlor::desktop::llm {

std::string BaseUrl(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }
uint32_t ReadLlmSettings(const std::string&) { return 1; }
std::string WriteLlmStatus(const LlmStatus&) { return "{}"; }
bool OllamaAlive(uint16_t) { return false; }

Llm::Llm(Deps deps) : deps_(std::move(deps)) {}
Llm::~Llm() { reapers_.JoinAll(); }
base::Status Llm::Start() { return base::Fail("not built yet"); }
base::Status Llm::SpawnServe() { return base::Fail("not built yet"); }
void Llm::Stop() {}
void Llm::StopAndWait() {}
void Llm::Restart() {}
bool Llm::HoldsRunning() { return false; }
int64_t Llm::HeldPid() { return 0; }

}  // namespace quenlor::desktop::llm
