// The listening worker's recognizer: pocketsphinx with one of the installed
// models, each a folder named after its culture ("en-us").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "pkg/base/error.h"

namespace quenlor::desktop::speech::worker {

/// The model folder for the locale among the folders in models (compared
/// without regard to case): the one named as the locale, else, with a
/// locale, the first whose language (the part before "-") is the locale's,
/// else the first; nullopt when there is none.
std::optional<std::string> ChooseModel(const std::string& models, const std::string& locale);

class Recognizer {
 public:
  /// Loads the model in folder (its acoustic model folder, language model and
  /// dictionary) with an end silence of end_silence_ms.
  static base::Result<std::unique_ptr<Recognizer>> Open(const std::string& folder, int end_silence_ms);
  ~Recognizer();
  Recognizer(const Recognizer&) = delete;
  Recognizer& operator=(const Recognizer&) = delete;

  base::Status Start();
  base::Status Process(std::span<const int16_t> samples);
  /// Whether speech goes on: it turns false once the end silence has passed.
  bool InSpeech();
  /// The best guess so far (after End, the result); empty when none.
  std::string Hypothesis();
  base::Status End();

 private:
  struct Impl;
  explicit Recognizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenlor::desktop::speech::worker
