// One label search in a uiautomator dump as the Android driver does it (the
// dump cut into nodes, the first node whose text matches the label and whose
// bounds parse), beside `xmllint --xpath '//node[@text="LABEL"]/@bounds'` on
// the same file, at 256 KB, 1 MB and 4 MB with the label near the end:
// milliseconds per search of each, their ratio (target: ours at least as
// fast) and how each grows with the size (linear: 16x from 256 KB to 4 MB).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_temp.h"
#include "bench/timings.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "tools/brindlecast/android.h"

namespace {

using namespace quenlor;
using namespace quenlor::brindlecast;

constexpr const char* kLabel = "Confirm and pay";

using benchsupport::Die;
using benchsupport::TempDir;

std::string Leaf(int i, const std::string& text, const std::string& desc) {
  const int top = 200 + (i % 40) * 52;
  return "<node index=\"" + std::to_string(i % 7) + "\" text=\"" + text +
         "\" resource-id=\"com.example.shop:id/row_title\" class=\"android.widget.TextView\" "
         "package=\"com.example.shop\" content-desc=\"" +
         desc +
         "\" checkable=\"false\" checked=\"false\" clickable=\"true\" enabled=\"true\" focusable=\"true\" "
         "focused=\"false\" scrollable=\"false\" long-clickable=\"false\" password=\"false\" selected=\"false\" "
         "bounds=\"[48," +
         std::to_string(top) + "][1032," + std::to_string(top + 48) + "]\" />";
}

// A dump of about `bytes`: rows of a list (a layout with a title, a price
// with an entity in it and an icon each) in a window frame, the label's node
// in the last rows.
std::string MakeDump(size_t bytes) {
  std::string xml =
      "<?xml version='1.0' encoding='UTF-8' standalone='yes' ?><hierarchy rotation=\"0\">"
      "<node index=\"0\" text=\"\" resource-id=\"\" class=\"android.widget.FrameLayout\" package=\"com.example.shop\" "
      "content-desc=\"\" checkable=\"false\" checked=\"false\" clickable=\"false\" enabled=\"true\" "
      "focusable=\"false\" "
      "focused=\"false\" scrollable=\"true\" long-clickable=\"false\" password=\"false\" selected=\"false\" "
      "bounds=\"[0,0][1080,2400]\">";
  const std::string tail = "</node></hierarchy>";
  for (int i = 0; xml.size() + tail.size() < bytes; ++i) {
    const bool last = xml.size() + tail.size() + 4096 >= bytes;
    xml += "<node index=\"" + std::to_string(i % 9) +
           "\" text=\"\" resource-id=\"com.example.shop:id/row\" class=\"android.widget.LinearLayout\" "
           "package=\"com.example.shop\" content-desc=\"\" checkable=\"false\" checked=\"false\" clickable=\"true\" "
           "enabled=\"true\" focusable=\"true\" focused=\"false\" scrollable=\"false\" long-clickable=\"false\" "
           "password=\"false\" selected=\"false\" bounds=\"[0,190][1080,260]\">";
    xml += Leaf(i, last ? kLabel : "Item " + std::to_string(i) + " &amp; more", "");
    xml += Leaf(i + 1, "&#8364; " + std::to_string(i % 100) + ".99", "price");
    xml += Leaf(i + 2, "", "Add item " + std::to_string(i) + " to the cart");
    xml += "</node>";
    if (last) break;
  }
  return xml + tail;
}

struct Dump {
  size_t bytes;
  std::string path;
  std::string xml;
};

std::vector<Dump>& TheDumps() {
  static TempDir dir{"brindlecast-uidump"};
  static std::vector<Dump> dumps = [] {
    std::vector<Dump> d;
    for (size_t bytes : {size_t{256} << 10, size_t{1} << 20, size_t{4} << 20}) {
      Dump one{bytes, dir.path + "/ui-" + std::to_string(bytes >> 10) + "k.xml", MakeDump(bytes)};
      if (auto w = base::WriteFileAtomic(one.path, one.xml); !w) Die("write the dump: " + w.error().message());
      d.push_back(std::move(one));
    }
    return d;
  }();
  return dumps;
}

std::string SizeName(size_t bytes) {
  return bytes >= (size_t{1} << 20) ? std::to_string(bytes >> 20) + "MB" : std::to_string(bytes >> 10) + "KB";
}

// Ours as the driver runs it on a dump it just read: the file read, then cut
// into nodes and searched.
void Ours(benchmark::State& state, const Dump* d) {
  Hit hit;
  const size_t nodes = android::SplitNodes(d->xml).size();
  for (auto _ : state) {
    auto xml = base::ReadFile(d->path, 64u << 20);
    if (!xml) {
      state.SkipWithError("read the dump");
      return;
    }
    hit = android::FindInDump(*xml, kLabel);
    benchmark::DoNotOptimize(hit);
  }
  if (!hit.found) state.SkipWithError("the label was not found");
  state.counters["nodes"] = static_cast<double>(nodes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d->xml.size()));
}

void Xmllint(benchmark::State& state, const Dump* d) {
  base::Command cmd;
  cmd.program = "/usr/bin/xmllint";
  cmd.args = {"--xpath", std::string("//node[@text=\"") + kLabel + "\"]/@bounds", d->path};
  std::string answer;
  for (auto _ : state) {
    auto out = base::RunCapture(cmd, std::chrono::minutes(1));
    if (!out || !out->status.ok()) {
      state.SkipWithError(out ? out->err.c_str() : out.error().message().c_str());
      return;
    }
    answer = out->out;
  }
  if (answer.find("bounds=") == std::string::npos) state.SkipWithError("xmllint found no bounds");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d->xml.size()));
}

void Register() {
  for (const Dump& d : TheDumps()) {
    benchmark::RegisterBenchmark(("BM_FindInDump/" + SizeName(d.bytes)).c_str(), Ours, &d)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(1.0);
    benchmark::RegisterBenchmark(("BM_Xmllint/" + SizeName(d.bytes)).c_str(), Xmllint, &d)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(1.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  return benchsupport::RunBenchmarks(argc, argv, [](const benchsupport::Timings& t) {
    const std::vector<Dump>& dumps = TheDumps();
    for (const Dump& d : dumps) {
      const double ours = t.Seconds("BM_FindInDump/" + SizeName(d.bytes));
      const double anchor = t.Seconds("BM_Xmllint/" + SizeName(d.bytes));
      if (ours > 0 && anchor > 0) {
        std::printf("label search in a %s dump: ours %.2f ms, xmllint --xpath %.2f ms, %.1fx faster (target >= 1x)\n",
                    SizeName(d.bytes).c_str(), ours * 1e3, anchor * 1e3, anchor / ours);
      }
    }
    const double small = t.Seconds("BM_FindInDump/" + SizeName(dumps.front().bytes));
    const double large = t.Seconds("BM_FindInDump/" + SizeName(dumps.back().bytes));
    const double small_x = t.Seconds("BM_Xmllint/" + SizeName(dumps.front().bytes));
    const double large_x = t.Seconds("BM_Xmllint/" + SizeName(dumps.back().bytes));
    const double factor = static_cast<double>(dumps.back().bytes) / static_cast<double>(dumps.front().bytes);
    if (small > 0 && large > 0 && small_x > 0 && large_x > 0) {
      std::printf("growth from %s to %s (%.0fx the size): ours %.1fx, xmllint %.1fx (linear: %.0fx)\n",
                  SizeName(dumps.front().bytes).c_str(), SizeName(dumps.back().bytes).c_str(), factor, large / small,
                  large_x / small_x, factor);
    }
  });
}
