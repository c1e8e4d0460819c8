// A console reporter that also remembers the figure of every benchmark run
// (its real time, CPU time or one of its counters; the median when the run
// has repetitions), so that a program can print, after all runs, the ratios
// of its benchmarks against the baselines measured in the same run.
#ifndef BENCH_RATIO_SUMMARY_H_
#define BENCH_RATIO_SUMMARY_H_

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "util/reedsolomon/galois_field.h"

namespace cloud::zentrik::bench {

// One line of the summary: time(numerator) / time(denominator). A
// denominator of several names separated by '|' stands for the fastest of
// them in the run (a limit that is the best of several designs); the line
// then names the one that was.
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
      std::string fastest;
      const double denominator = Fastest(ratio.denominator, &fastest);
      if (numerator == figures_.end() || denominator <= 0) {
        std::printf("  %-58s not measured (%s / %s)\n", ratio.label.c_str(),
                    ratio.numerator.c_str(), ratio.denominator.c_str());
        continue;
      }
      std::string goal = ratio.goal;
      if (ratio.denominator.find('|') != std::string::npos) goal += "; fastest " + fastest;
      PrintRatioLine(ratio.label, numerator->second / denominator, goal);
    }
    std::fflush(stdout);
  }

  // The figure of |name|, 0 when it did not run.
  double figure(const std::string& name) const {
    const auto found = figures_.find(name);
    return found == figures_.end() ? 0 : found->second;
  }

  // One line of a summary, in the form bench/run reads.
  static void PrintRatioLine(const std::string& label, double value, const std::string& goal) {
    std::printf("  %-58s %10.4f   (%s)\n", label.c_str(), value, goal.c_str());
  }

 private:
  // The smallest figure of the names in |names| ('|'-separated) that ran;
  // 0 when none did.
  double Fastest(const std::string& names, std::string* fastest) const {
    double best = 0;
    size_t begin = 0;
    while (begin <= names.size()) {
      size_t end = names.find('|', begin);
      if (end == std::string::npos) end = names.size();
      const std::string name = names.substr(begin, end - begin);
      const auto found = figures_.find(name);
      if (found != figures_.end() && found->second > 0 && (best == 0 || found->second < best)) {
        best = found->second;
        *fastest = name;
      }
      begin = end + 1;
    }
    return best;
  }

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

// Every benchmark program's start: with ZENTRIK_REGION_KERNEL naming a region
// kernel (as RegionKernelName gives it), the erasure code runs that kernel
// throughout, as on a CPU of that class; either way the program names the
// kernel it runs. False, with a message, for a name that is no kernel or one
// this CPU lacks. Runs once; later calls return true.
inline bool StartBenchmarkProgram() {
  static bool started = false;
  if (started) return true;
  started = true;
  if (const char* name = std::getenv("ZENTRIK_REGION_KERNEL")) {
    reedsolomon::RegionKernel kernel;
    if (!reedsolomon::RegionKernelFromName(name, &kernel) ||
        kernel == reedsolomon::RegionKernel::kReference ||
        !reedsolomon::GaloisField::IsRegionKernelSupported(kernel)) {
      std::fprintf(stderr, "ZENTRIK_REGION_KERNEL=%s: no such kernel on this CPU\n", name);
      return false;
    }
    reedsolomon::GaloisField::ForceActiveRegionKernel(kernel);
  }
  std::printf("Region kernel: %s%s\n",
              reedsolomon::RegionKernelName(reedsolomon::GaloisField::active_region_kernel()),
              std::getenv("ZENTRIK_REGION_KERNEL") != nullptr ? " (ZENTRIK_REGION_KERNEL)" : "");
  return true;
}

// The main of a benchmark program that ends with a ratio summary, then runs
// |after| (e.g. to print a run-wide count).
inline int RunWithRatios(int argc, char** argv, const std::vector<Ratio>& ratios,
                         Figure figure = Figure::kRealTime, const std::function<void()>& after = {},
                         std::string counter = {}) {
  if (!StartBenchmarkProgram()) return 2;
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
