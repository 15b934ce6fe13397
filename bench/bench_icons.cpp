// The launcher icons of one Android module from one picture, beside an
// anchor in the same run:
// - the 13 images (rounded square and circle at 5 densities, then the
//   foreground, background and monochrome layers at 432 px) drawn from a
//   1024 px PNG picture and a 1024 px PNG foreground, decoding and PNG
//   encoding included, beside
//   one ImageMagick process (/usr/bin/convert) that decodes the same two
//   pictures and writes 13 PNGs of the same sizes resampled with its
//   Catmull-Rom filter, on one thread like ours (target: at most 1.5x its
//   time);
// - ApplyPicture on a project of one Android module (the 13 PNGs, the two
//   adaptive-icon files and the manifest edit written), reported beside
//   the same anchor.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/internal/placeholdericon/placeholdericon.h"
#include "bench/fixture_dir.h"
#include "bench/timings.h"
#include "pkg/base/file.h"

namespace {

using namespace quenlor;

constexpr int kDensities[] = {48, 72, 96, 144, 192};

struct Pictures {
  std::string dir, icon, fg, project;
  Pictures() {
    dir = benchsupport::MakeTreeDir("icons", "/dev/shm");
    icon = dir + "/icon.png";
    fg = dir + "/fg.png";
    benchsupport::RunTool({"/usr/bin/convert", "-size", "1024x1024", "gradient:#1E6B52-#0B3B2C", "-fill", "white",
                           "-draw", "circle 512,512 512,800", icon});
    benchsupport::RunTool({"/usr/bin/convert", "-size", "1024x1024", "xc:none", "-fill", "#FFCC00", "-draw",
                           "circle 512,512 512,780", "PNG32:" + fg});
    project = dir + "/project";
    if (!base::WriteFileAtomic(project + "/app/src/main/AndroidManifest.xml",
                               "<manifest>\n  <application android:label=\"x\">\n    <category "
                               "android:name=\"android.intent.category.LAUNCHER\" />\n  </application>\n</manifest>\n",
                               0644))
      std::abort();
  }
  ~Pictures() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Pictures& pictures() {
  static Pictures p;
  return p;
}

void BM_ModuleImages(benchmark::State& state) {
  for (auto _ : state) {
    auto art = placeholdericon::FromFiles(pictures().icon, pictures().fg, "");
    if (!art) {
      state.SkipWithError(art.error().message().c_str());
      return;
    }
    std::vector<placeholdericon::Image> images;
    for (int px : kDensities) {
      images.push_back((*art)->Rounded(px));
      images.push_back((*art)->Circle(px));
    }
    images.push_back((*art)->Foreground(432));
    images.push_back((*art)->Background(432));
    images.push_back(*(*art)->Monochrome(432));
    size_t bytes = 0;
    for (const auto& img : images) {
      auto png = picture::EncodePNG(img);
      if (!png) {
        state.SkipWithError(png.error().message().c_str());
        return;
      }
      bytes += png->size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * 13);
}

void BM_ApplyPicture(benchmark::State& state) {
  for (auto _ : state) {
    auto r = placeholdericon::ApplyPicture(pictures().project, pictures().icon, pictures().fg, "");
    if (!r.err || r.wrote.size() != 15) {
      state.SkipWithError(r.err ? "not 15 files written" : r.err.error().message().c_str());
      return;
    }
  }
}

void BM_ConvertAnchor(benchmark::State& state) {
  const std::string out = pictures().dir + "/anchor";
  std::filesystem::create_directories(out);
  // One thread, as the icons are drawn on one.
  std::vector<std::string> args = {"env",   "MAGICK_THREAD_LIMIT=1", "/usr/bin/convert", pictures().icon,
                                   "-write", "mpr:src",               "+delete",          pictures().fg,
                                   "-write", "mpr:fg",                "+delete"};
  auto add = [&](const std::string& src, int px, const std::string& name) {
    args.insert(args.end(), {"(", "mpr:" + src, "-filter", "Catrom", "-resize",
                             std::to_string(px) + "x" + std::to_string(px), "-write", out + "/" + name + ".png",
                             "+delete", ")"});
  };
  for (int px : kDensities) {
    add("src", px, std::to_string(px) + "-rounded");
    add("src", px, std::to_string(px) + "-circle");
  }
  add("fg", 285, "foreground");
  add("src", 432, "background");
  add("fg", 285, "monochrome");
  // The list ends empty; the last output is a pixel nobody keeps.
  args.insert(args.end(), {"xc:none", "null:"});
  for (auto _ : state) benchsupport::RunTool(args);
  state.SetItemsProcessed(state.iterations() * 13);
}

BENCHMARK(BM_ModuleImages)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ApplyPicture)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ConvertAnchor)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  return quenlor::benchsupport::RunBenchmarks(argc, argv, [](const quenlor::benchsupport::Timings& t) {
    const double images = t.Seconds("BM_ModuleImages"), apply = t.Seconds("BM_ApplyPicture"),
                 anchor = t.Seconds("BM_ConvertAnchor");
    if (images > 0 && anchor > 0)
      std::printf("13 launcher images of one module: %.1f ms vs one /usr/bin/convert %.1f ms, ratio %.2f "
                  "(target at most 1.50: %s)\n",
                  images * 1e3, anchor * 1e3, images / anchor, images / anchor <= 1.5 ? "holds" : "missed");
    if (apply > 0 && anchor > 0)
      std::printf("ApplyPicture on one Android module (15 files and the manifest): %.1f ms, ratio %.2f to the "
                  "anchor (reported only)\n",
                  apply * 1e3, apply / anchor);
  });
}
