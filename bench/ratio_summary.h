// A console reporter that also remembers the mean real time of every
// benchmark run, so that a program can print, after all runs, the ratios of
// its benchmarks against the baselines measured in the same run.
#ifndef BENCH_RATIO_SUMMARY_H_
#define BENCH_RATIO_SUMMARY_H_

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace cloud::zentrik::bench {

// One line of the summary: time(numerator) / time(denominator).
struct Ratio {
  std::string label;
  std::string numerator;
  std::string denominator;
  // How the ratio is judged, e.g. "goal <= 2".
  std::string goal;
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.iterations <= 0) continue;
      // With repetitions, the median stands for the benchmark.
      if (run.run_type == Run::RT_Iteration) {
        seconds_.emplace(run.benchmark_name(), run.real_accumulated_time / run.iterations);
      } else if (run.aggregate_name == "median") {
        seconds_[run.run_name.str()] = run.real_accumulated_time / run.iterations;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Prints every ratio whose two benchmarks ran; missing ones are named.
  void PrintRatios(const std::vector<Ratio>& ratios) const {
    std::printf("\nRatios measured in this run:\n");
    for (const Ratio& ratio : ratios) {
      const auto numerator = seconds_.find(ratio.numerator);
      const auto denominator = seconds_.find(ratio.denominator);
      if (numerator == seconds_.end() || denominator == seconds_.end()) {
        std::printf("  %-58s not measured (%s / %s)\n", ratio.label.c_str(),
                    ratio.numerator.c_str(), ratio.denominator.c_str());
        continue;
      }
      std::printf("  %-58s %10.4f   (%s)\n", ratio.label.c_str(),
                  numerator->second / denominator->second, ratio.goal.c_str());
    }
    std::fflush(stdout);
  }

 private:
  std::map<std::string, double> seconds_;
};

// The main of a benchmark program that ends with a ratio summary.
inline int RunWithRatios(int argc, char** argv, const std::vector<Ratio>& ratios) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios(ratios);
  benchmark::Shutdown();
  return 0;
}

}  // namespace cloud::zentrik::bench

#endif  // BENCH_RATIO_SUMMARY_H_
