// The console report of a benchmark program that also keeps what each
// benchmark measured, so that the program can print its figures beside its
// anchors (and their ratios) once the run is over. Header-only; each
// benchmark program includes it.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace quenlor::benchsupport {

class Timings : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      const std::string& name = r.run_name.function_name;
      seconds_[name] = r.real_accumulated_time / static_cast<double>(r.iterations);
      if (auto it = r.counters.find("items_per_second"); it != r.counters.end()) items_[name] = it->second;
    }
  }
  /// Mean wall seconds per iteration of the benchmark function; 0 when it did not run.
  double Seconds(const std::string& function_name) const { return Get(seconds_, function_name); }
  /// Its items per second (SetItemsProcessed); 0 when it has none.
  double ItemsPerSecond(const std::string& function_name) const { return Get(items_, function_name); }

 private:
  static double Get(const std::map<std::string, double>& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? 0.0 : it->second;
  }
  std::map<std::string, double> seconds_, items_;
};

/// The main of a benchmark program: runs its benchmarks under a Timings
/// report, then hands the figures to print.
inline int RunBenchmarks(int argc, char** argv, const std::function<void(const Timings&)>& print) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Timings timings;
  benchmark::RunSpecifiedBenchmarks(&timings);
  print(timings);
  benchmark::Shutdown();
  return 0;
}

}  // namespace quenlor::benchsupport
