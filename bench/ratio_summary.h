// A console reporter that also remembers the figure of every benchmark run
// (its real time, CPU time or one of its counters; the median when the run
// has repetitions), so that a program can print, after all runs, the ratios
// of its benchmarks against the baselines measured in the same run.
#ifndef BENCH_RATIO_SUMMARY_H_
#define BENCH_RATIO_SUMMARY_H_

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>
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

// What a benchmark's figure is.
enum class Figure {
  kRealTime,
  kCpuTime,
  // The user counter named when the reporter is made.
  kCounter,
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(Figure figure = Figure::kRealTime, std::string counter = {})
      // Colours only on a terminal.
      : ConsoleReporter(isatty(fileno(stdout)) ? OO_ColorTabular : OO_Tabular),
        figure_(figure),
        counter_(std::move(counter)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.iterations <= 0) continue;
      // With repetitions, the median stands for the benchmark.
      if (run.run_type == Run::RT_Iteration) {
        figures_.emplace(run.benchmark_name(), FigureOf(run));
      } else if (run.aggregate_name == "median") {
        figures_[run.run_name.str()] = FigureOf(run);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Prints every ratio whose two benchmarks ran; missing ones are named.
  void PrintRatios(const std::vector<Ratio>& ratios) const {
    std::printf("\nRatios measured in this run:\n");
    for (const Ratio& ratio : ratios) {
      const auto numerator = figures_.find(ratio.numerator);
      const auto denominator = figures_.find(ratio.denominator);
      if (numerator == figures_.end() || denominator == figures_.end()) {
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
  double FigureOf(const Run& run) const {
    switch (figure_) {
      case Figure::kCpuTime:
        return run.cpu_accumulated_time / run.iterations;
      case Figure::kCounter: {
        const auto counter = run.counters.find(counter_);
        return counter == run.counters.end() ? 0 : counter->second.value;
      }
      case Figure::kRealTime:
        break;
    }
    return run.real_accumulated_time / run.iterations;
  }

  const Figure figure_;
  const std::string counter_;
  std::map<std::string, double> figures_;
};

// The main of a benchmark program that ends with a ratio summary, then runs
// |after| (e.g. to print a run-wide count).
inline int RunWithRatios(int argc, char** argv, const std::vector<Ratio>& ratios,
                         Figure figure = Figure::kRealTime, const std::function<void()>& after = {},
                         std::string counter = {}) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(figure, std::move(counter));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios(ratios);
  if (after) after();
  benchmark::Shutdown();
  return 0;
}

}  // namespace cloud::zentrik::bench

#endif  // BENCH_RATIO_SUMMARY_H_
