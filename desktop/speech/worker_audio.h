// The listening worker's audio: 16 kHz mono 16-bit samples, from a WAV file
// (any rate and channel count of 16-bit PCM, mixed down and resampled) or
// from the default input through PulseAudio.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace quenlor::desktop::speech::worker {

/// The recognizer's sample rate.
inline constexpr int kRate = 16000;

class Audio {
 public:
  virtual ~Audio() = default;
  /// A descriptor that turns readable when Read has something to give (or the
  /// input has ended); -1 when Read itself waits, at most about 100 ms.
  virtual int fd() const = 0;
  /// Appends what is there to out (possibly nothing); false once the input
  /// has ended.
  virtual base::Result<bool> Read(std::vector<int16_t>& out) = 0;
};

/// Converts interleaved 16-bit frames of any rate and channel count into
/// 16 kHz mono: channels are averaged, and each output sample is the mean of
/// the input it spans (which also filters what lies above the new rate).
class Converter {
 public:
  Converter(int rate, int channels) : rate_(rate), channels_(channels) {}
  /// Converts whole frames from the front of bytes (little-endian); the
  /// bytes of a partial frame are left there for the next call.
  void Feed(std::string& bytes, std::vector<int16_t>& out);

 private:
  int rate_, channels_;
  int64_t acc_ = 0;     // the sum of the current output sample so far
  int64_t filled_ = 0;  // how much of it is covered, in units of 1/kRate of an input sample
};

/// Opens a WAV file and reads its header. Fails when the file cannot be
/// opened or is not 16-bit PCM.
base::Result<std::unique_ptr<Audio>> OpenWav(const std::string& path);
/// Opens the default input of the sound server.
base::Result<std::unique_ptr<Audio>> OpenMicrophone();

}  // namespace quenlor::desktop::speech::worker
