// The voice-pack table: the toolkit's published model archives, and the
// per-pack overrides that QUENLOR_VOICE_PACKS points at.
#include <string>
#include <vector>

#include "agent/internal/voice/setup.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"

namespace quenlor::voice {

namespace {

constexpr const char* kReleases = "https://github.com/k2-fsa/sherpa-onnx/releases/download/";

std::vector<ModelPack> BuiltIn() {
  return {
      {"kokoro",
       std::string(kReleases) + "tts-models/kokoro-multi-lang-v1_0.tar.bz2",
       "60703707bc05ccd48d60e1eb723f38b07d6e474795a0b6a588d7220400e0f7a4",
       349886476,
       "kokoro-multi-lang-v1_0/",
       {"model.onnx", "voices.bin", "tokens.txt", "lexicon-us-en.txt", "LICENSE"}},
      {"parakeet",
       std::string(kReleases) + "asr-models/sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8.tar.bz2",
       "1495e91b59d7fc53ddca91f3431758ec99f8fa253fdb0e1e851be0f72b14b0f9",
       487211443,
       "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8/",
       {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"}},
  };
}

bool IsDigest(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

base::Status Apply(const nlohmann::json& doc, std::vector<ModelPack>& packs) {
  if (!doc.is_object()) return base::Fail("it isn't a JSON object");
  for (const auto& [name, o] : doc.items()) {
    ModelPack* pack = nullptr;
    for (ModelPack& p : packs)
      if (p.name == name) pack = &p;
    if (!pack) return base::Fail(base::Errorf("unknown pack %q", name));
    if (!o.is_object()) return base::Fail(base::Errorf("%s: not a JSON object", name));
    if (base::GetMember(o, "url")) {
      auto url = base::GetString(o, "url");
      if (!url || !(base::HasPrefix(*url, "http://") || base::HasPrefix(*url, "https://")))
        return base::Fail(base::Errorf("%s: url must be an http or https address", name));
      pack->url = *url;
    }
    if (base::GetMember(o, "sha256")) {
      auto sum = base::GetString(o, "sha256");
      if (!sum || !(sum->empty() || IsDigest(*sum)))
        return base::Fail(base::Errorf("%s: sha256 must be 64 lower-case hexadecimal digits or empty", name));
      pack->sha256 = *sum;
    }
    if (base::GetMember(o, "size")) {
      auto size = base::GetInt(o, "size");
      if (!size || *size < 0) return base::Fail(base::Errorf("%s: size must be a whole number of bytes", name));
      pack->size = *size;
    }
  }
  return base::Ok();
}

}  // namespace

base::Result<std::vector<ModelPack>> LoadPacks() {
  std::vector<ModelPack> packs = BuiltIn();
  const std::string path = base::Getenv("QUENLOR_VOICE_PACKS");
  if (path.empty()) return packs;
  auto fail = [&](const base::Error& e) { return base::Fail(base::Errorf("voice packs file %s: %w", path, e)); };
  auto text = base::ReadFile(path, 1u << 20);
  if (!text) return fail(text.error());
  auto doc = base::ParseJSON(*text);
  if (!doc) return fail(doc.error());
  if (auto ok = Apply(*doc, packs); !ok) return fail(ok.error());
  return packs;
}

std::vector<ModelPack> Packs() {
  auto packs = LoadPacks();
  return packs ? std::move(*packs) : BuiltIn();
}

int64_t DownloadBytes() {
  int64_t n = kEngineBytes;
  for (const ModelPack& p : Packs()) n += p.size;
  return n;
}

}  // namespace quenlor::voice
