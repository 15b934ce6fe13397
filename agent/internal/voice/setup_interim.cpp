// Interim stand-ins for the set-up functions of setup.h, enough for the
// speech service and its worker link to be built and tested: the voice
// folder, the completeness check and the tool search. The set-up itself is
// not here; this file goes when setup.cpp carries the real ones.
#include <sys/stat.h>
#include <unistd.h>

#include "agent/internal/voice/setup.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"

extern char** environ;

namespace quenlor::voice {

std::vector<ModelPack> Packs() {
  return {
      {"kokoro", "", "", 349886476, "kokoro-multi-lang-v1_0/",
       {"model.onnx", "voices.bin", "tokens.txt", "lexicon-us-en.txt", "LICENSE"}},
      {"parakeet", "", "", 487211443, "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8/",
       {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"}},
  };
}

int64_t DownloadBytes() {
  int64_t n = kEngineBytes;
  for (const auto& p : Packs()) n += p.size;
  return n;
}

std::string DefaultDir() {
  std::string v = base::Getenv("QUENLOR_VOICE_DIR");
  if (!v.empty()) return v;
  auto cfg = base::UserConfigDir();
  return base::JoinPath(base::JoinPath(base::JoinPath(cfg ? *cfg : ".", "quenlor"), "toolchain"), "voice");
}

bool Installed(const std::string& dir) {
  auto marker = base::ReadFile(base::JoinPath(dir, "installed.json"));
  if (!marker) return false;
  auto j = base::ParseJSON(*marker);
  if (!j || base::GetInt(*j, "version") != kInstallVersion) return false;
  for (const auto& p : Packs())
    for (const auto& f : p.files)
      if (!base::FileExists(base::JoinPath(base::JoinPath(dir, p.name), f))) return false;
  return base::FileExists(base::JoinPath(dir, "node_modules/sherpa-onnx-node/package.json"));
}

base::Result<std::string> LookTool(std::string_view name, std::vector<std::string>* env) {
  std::vector<std::string> list;
  for (char** e = environ; *e; ++e) list.emplace_back(*e);
  std::string path;
  for (const auto& kv : list)
    if (kv.starts_with("PATH=")) path = kv.substr(5);
  if (env) *env = list;
  for (const auto& folder : base::Split(path, ':')) {
    if (folder.empty()) continue;
    std::string candidate = base::JoinPath(folder, name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return candidate;
  }
  return base::Fail(base::Format("%s isn't installed on this computer", name));
}

base::Status RunInstall(const std::string&, const StepFn&, const base::Stop&) {
  return base::Fail("the speech set-up isn't part of this build yet");
}

}  // namespace quenlor::voice
