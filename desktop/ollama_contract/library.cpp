#include "desktop/ollama_contract/library.h"

namespace quenlor::desktop::ollama_contract {

std::vector<records::LibraryModel> ParseLibraryPage(std::string_view) { return {}; }
std::string PercentEncode(std::string_view text) { return std::string(text); }
std::string DecodeEntities(std::string_view text) { return std::string(text); }

}  // namespace quenlor::desktop::ollama_contract
