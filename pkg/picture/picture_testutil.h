// Helpers shared by the picture tests: reference tools, fixtures and
// pixel comparisons.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "pkg/picture/picture.h"

namespace quenlor::picture::picturetest {

// ImageMagick 6 of Debian, always by its full path.
inline constexpr const char* kConvert = "/usr/bin/convert";

// Runs a reference tool and returns its standard output; fails the test
// when it does not exit 0.
inline std::string RunTool(const std::string& program, std::vector<std::string> args) {
  base::Command cmd;
  cmd.program = program;
  cmd.args = std::move(args);
  auto out = base::RunCapture(std::move(cmd), std::chrono::seconds(60));
  EXPECT_TRUE(out.has_value()) << program << ": " << (out ? "" : out.error().message());
  if (!out) return "";
  EXPECT_TRUE(out->status.ok()) << program << " failed: " << out->err;
  return out->out;
}

// A picture from straight (not premultiplied) RGBA bytes.
inline Image FromStraight(const std::string& rgba, int w, int h) {
  Image img = Image::New(w, h);
  EXPECT_EQ(rgba.size(), img.rgba.size());
  for (size_t i = 0; i + 4 <= rgba.size() && i < img.rgba.size(); i += 4) {
    const unsigned a = static_cast<uint8_t>(rgba[i + 3]);
    for (int k = 0; k < 3; k++) img.rgba[i + k] = static_cast<uint8_t>((static_cast<uint8_t>(rgba[i + k]) * a + 127) / 255);
    img.rgba[i + 3] = static_cast<uint8_t>(a);
  }
  return img;
}

// What ImageMagick decodes the file to, premultiplied.
inline Image ConvertDecode(const std::string& path, int w, int h) {
  return FromStraight(RunTool(kConvert, {path, "-depth", "8", "rgba:-"}), w, h);
}

// A smooth, photo-like opaque picture: broad gradients with some texture.
inline Image PhotoLike(int w, int h) {
  Image img = Image::New(w, h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      const double u = static_cast<double>(x) / w, v = static_cast<double>(y) / h;
      uint8_t* p = img.Pixel(x, y);
      p[0] = static_cast<uint8_t>(std::lround(127.5 + 100 * std::sin(6.0 * u + 2.0 * v) + 27 * std::cos(31.0 * v)));
      p[1] = static_cast<uint8_t>(std::lround(40 + 170 * v * (1 - 0.5 * u) + 20 * std::sin(17.0 * u * v)));
      p[2] = static_cast<uint8_t>(std::lround(127.5 + 90 * std::cos(5.0 * u * u + 9.0 * v) + 30 * std::sin(23.0 * u)));
      p[3] = 255;
    }
  return img;
}

// The largest difference of any channel of any pixel.
inline int MaxDiff(const Image& a, const Image& b) {
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  if (a.rgba.size() != b.rgba.size()) return 256;
  int worst = 0;
  for (size_t i = 0; i < a.rgba.size(); i++) worst = std::max(worst, std::abs(int{a.rgba[i]} - int{b.rgba[i]}));
  return worst;
}

inline std::string WriteFile(const std::string& path, std::string_view data) {
  EXPECT_TRUE(base::WriteFileAtomic(path, data, 0644).has_value());
  return path;
}

inline std::string ReadAll(const std::string& path) {
  auto d = base::ReadFile(path);
  EXPECT_TRUE(d.has_value()) << path;
  return d ? *d : "";
}

}  // namespace quenlor::picture::picturetest
