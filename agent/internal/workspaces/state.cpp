#include "agent/internal/workspaces/workspaces.h"

namespace quenlor::workspaces {

const NameSet buildNames = {"node_modules", "target", "build", "build_sim", "dist", ".next", ".nuxt",
                            ".svelte-kit", ".expo", ".turbo", ".parcel-cache", ".cache", ".output",
                            ".wrangler", ".angular", "Pods", "DerivedData", ".gradle", ".cxx",
                            ".externalNativeBuild", "__pycache__", ".pytest_cache", ".mypy_cache",
                            ".ruff_cache", ".venv", "venv", "coverage", ".build", "out", "obj", "bin",
                            ".quenlor-export", ".astro"};
const NameSet looseNames = {"bin", "out", "obj", "coverage"};
const NameSet mediaNames = {"recordings"};
const NameSet managedFiles = {"AGENTS.md", "CLAUDE.md", "QUENLOR.md", "QUENLOR-APP-GUIDE.md"};
const NameSet generatedFiles = {"next-env.d.ts", "expo-env.d.ts", ".DS_Store"};

std::function<void(std::chrono::milliseconds)> OnRegret = [](std::chrono::milliseconds) {};

std::string EncodeState(const State&) { return "{}"; }
base::Result<State> DecodeState(std::string_view) { return State{}; }
nlohmann::ordered_json ToJSON(const Workspace&) { return nlohmann::ordered_json::object(); }
nlohmann::ordered_json ToJSON(const std::vector<Workspace>&) { return nlohmann::ordered_json::array(); }
nlohmann::ordered_json ToJSON(const AutoResult&) { return nlohmann::ordered_json::object(); }
nlohmann::ordered_json ToJSON(const std::vector<AutoResult>&) { return nlohmann::ordered_json::array(); }
nlohmann::ordered_json ToJSON(const ProjectSize&) { return nlohmann::ordered_json::object(); }
nlohmann::ordered_json ToJSON(const std::vector<ProjectSize>&) { return nlohmann::ordered_json::array(); }

}  // namespace quenlor::workspaces
