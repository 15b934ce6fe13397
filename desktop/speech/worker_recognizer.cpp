#include "desktop/speech/worker_recognizer.h"

#include <pocketsphinx.h>

#include <string_view>
#include <vector>

#include "pkg/base/file.h"
#include "pkg/base/strings.h"

namespace quenlor::desktop::speech::worker {
namespace {

// VAD frames are 10 ms.
constexpr int kFrameMs = 10;

std::string_view Language(std::string_view tag) { return tag.substr(0, tag.find('-')); }

// The first name in folder that passes want, joined to it; empty when none.
template <typename F>
std::string FirstIn(const std::string& folder, F want) {
  for (const auto& name : base::ListNames(folder).value_or(std::vector<std::string>{})) {
    const std::string path = base::JoinPath(folder, name);
    if (want(name, path)) return path;
  }
  return "";
}

}  // namespace

std::optional<std::string> ChooseModel(const std::string& models, const std::string& locale) {
  std::vector<std::string> names;
  for (const auto& name : base::ListNames(models).value_or(std::vector<std::string>{})) {
    if (base::IsDir(base::JoinPath(models, name))) names.push_back(name);
  }
  if (names.empty()) return std::nullopt;
  for (const auto& name : names) {
    if (base::EqualFold(name, locale)) return base::JoinPath(models, name);
  }
  if (!locale.empty()) {
    for (const auto& name : names) {
      if (base::EqualFold(Language(name), Language(locale))) return base::JoinPath(models, name);
    }
  }
  return base::JoinPath(models, names.front());
}

struct Recognizer::Impl {
  cmd_ln_t* config = nullptr;
  ps_decoder_t* ps = nullptr;
  ~Impl() {
    if (ps) ps_free(ps);
    if (config) cmd_ln_free_r(config);
  }
};

Recognizer::Recognizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Recognizer::~Recognizer() = default;

base::Result<std::unique_ptr<Recognizer>> Recognizer::Open(const std::string& folder, int end_silence_ms) {
  const std::string name = base::PathBase(folder);
  // The acoustic model is the folder holding "mdef" (the folder itself, or
  // one inside it); the language model and the dictionary lie beside it.
  std::string hmm = base::FileExists(base::JoinPath(folder, "mdef")) ? folder : "";
  if (hmm.empty()) {
    hmm = FirstIn(folder, [](const std::string&, const std::string& p) {
      return base::IsDir(p) && base::FileExists(base::JoinPath(p, "mdef"));
    });
  }
  std::string lm = base::JoinPath(folder, name + ".lm.bin");
  if (!base::FileExists(lm)) {
    lm = FirstIn(folder, [](const std::string& n, const std::string&) {
      return (base::HasSuffix(n, ".lm.bin") || base::HasSuffix(n, ".lm")) && n.find("-phone") == std::string::npos;
    });
  }
  std::string dict = base::JoinPath(folder, "cmudict-" + name + ".dict");
  if (!base::FileExists(dict)) {
    dict = FirstIn(folder, [](const std::string& n, const std::string&) { return base::HasSuffix(n, ".dict"); });
  }
  if (hmm.empty() || lm.empty() || dict.empty()) return base::Fail("the model in " + folder + " is incomplete");

  auto impl = std::make_unique<Impl>();
  const std::string post = std::to_string(end_silence_ms / kFrameMs);
  impl->config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict", dict.c_str(),
                             "-logfn", "/dev/null", "-vad_postspeech", post.c_str(), nullptr);
  if (!impl->config) return base::Fail("pocketsphinx refused its settings");
  impl->ps = ps_init(impl->config);
  if (!impl->ps) return base::Fail("pocketsphinx couldn't load the model in " + folder);
  return std::unique_ptr<Recognizer>(new Recognizer(std::move(impl)));
}

base::Status Recognizer::Start() {
  if (ps_start_utt(impl_->ps) < 0) return base::Fail("the recognizer couldn't start");
  return base::Ok();
}

base::Status Recognizer::Process(std::span<const int16_t> samples) {
  if (ps_process_raw(impl_->ps, samples.data(), samples.size(), FALSE, FALSE) < 0) {
    return base::Fail("the recognizer couldn't take the audio");
  }
  return base::Ok();
}

bool Recognizer::InSpeech() { return ps_get_in_speech(impl_->ps) != 0; }

std::string Recognizer::Hypothesis() {
  int32 score = 0;
  const char* hyp = ps_get_hyp(impl_->ps, &score);
  return hyp ? std::string(base::TrimSpace(hyp)) : std::string();
}

base::Status Recognizer::End() {
  if (ps_end_utt(impl_->ps) < 0) return base::Fail("the recognizer couldn't finish");
  return base::Ok();
}

}  // namespace quenlor::desktop::speech::worker
