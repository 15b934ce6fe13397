#include "testsupport/ollama_standin.h"

namespace quenlor::testsupport {

struct OllamaStandinServer::Impl {};
OllamaStandinServer::OllamaStandinServer(OllamaStandinSpec, std::string, uint16_t) : impl_(std::make_unique<Impl>()) {}
OllamaStandinServer::~OllamaStandinServer() = default;
bool OllamaStandinServer::ok() const { return false; }
uint16_t OllamaStandinServer::port() const { return 0; }
std::string OllamaStandinServer::base_url() const { return ""; }
std::vector<OllamaStandinServer::Seen> OllamaStandinServer::Requests() const { return {}; }
void OllamaStandinServer::RunForever() {}
void AddStoreModel(const std::string&, const std::string&, uint64_t) {}
std::string OllamaStandinProgram() { return QUENLOR_OLLAMA_STANDIN; }
void WriteOllamaFolder(const std::string&, const OllamaStandinSpec&) {}
std::string PackOllamaRelease(const std::string&, const OllamaStandinSpec&, bool) { return ""; }

struct OllamaReleaseHost::Impl {
  StandIn server;
};
OllamaReleaseHost::OllamaReleaseHost() : impl_(std::make_unique<Impl>()) {}
OllamaReleaseHost::~OllamaReleaseHost() = default;
std::string OllamaReleaseHost::base_url() const { return impl_->server.URL(); }
StandIn& OllamaReleaseHost::server() { return impl_->server; }
void OllamaReleaseHost::AddRelease(const std::string&, const OllamaStandinSpec&, bool, bool) {}
void OllamaReleaseHost::SetLatest(const Latest&) {}
void OllamaReleaseHost::SetCompat(std::optional<nlohmann::json>) {}
void OllamaReleaseHost::SetLibraryPage(const std::string&, const std::string&) {}

}  // namespace quenlor::testsupport
