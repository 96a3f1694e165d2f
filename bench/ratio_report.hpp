#pragma once

// Timing helpers for ratios between two pieces of work on a busy machine, and
// a console reporter that keeps each benchmark's counters, so a benchmark's
// main can print a table of ratios after the run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace korvo::bench {

// Nanoseconds per call of f, over calls back-to-back calls.
template <class F>
double time_batch(F& f, int calls) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) f();
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / calls;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

// Each benchmark iteration times one batch of `calls` calls of every piece of
// work in turn, so all of them see the same load; counters then hold the
// median nanoseconds per call of each (named in `names`), and the median over
// iterations of the first one's time over each other one's. A batch that a
// preemption or another process's burst hits shifts only its own sample.
template <class... F>
void interleave(benchmark::State& st, int calls, const std::vector<std::string>& names,
                F&... work) {
  std::vector<std::vector<double>> samples(sizeof...(F));
  for (auto _ : st) {
    std::size_t k = 0;
    ((samples[k++].push_back(time_batch(work, calls))), ...);
  }
  for (std::size_t k = 0; k < samples.size(); ++k) {
    st.counters[names[k]] = benchmark::Counter(median(samples[k]));
  }
  // The first piece of work over each other one, pair by pair.
  for (std::size_t k = 1; k < samples.size(); ++k) {
    std::vector<double> ratios(samples[0].size());
    for (std::size_t i = 0; i < ratios.size(); ++i) ratios[i] = samples[0][i] / samples[k][i];
    st.counters[names[0] + "/" + names[k]] = benchmark::Counter(median(ratios));
  }
}

class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      // Seconds per time unit, then nanoseconds per iteration.
      const double ns =
          r.GetAdjustedCPUTime() * 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
      const bool is_median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type != Run::RT_Iteration && !is_median) continue;
      (is_median ? median_ : single_)[r.run_name.str()] = ns;
      // Aggregates are reported after their repetitions, so a median wins.
      for (const auto& [name, counter] : r.counters) {
        counters_[r.run_name.str() + "." + name] = counter.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // CPU time per iteration [ns]: the median when the benchmark was repeated,
  // NaN when it did not run (filtered out).
  double cpu_ns(const std::string& name) const {
    if (const auto m = median_.find(name); m != median_.end()) return m->second;
    if (const auto s = single_.find(name); s != single_.end()) return s->second;
    return std::numeric_limits<double>::quiet_NaN();
  }

  // A counter of the benchmark (its median when repeated), NaN when it has none.
  double counter(const std::string& benchmark, const std::string& name) const {
    if (const auto c = counters_.find(benchmark + "." + name); c != counters_.end())
      return c->second;
    return std::numeric_limits<double>::quiet_NaN();
  }

 private:
  std::map<std::string, double> counters_;
  std::map<std::string, double> single_;
  std::map<std::string, double> median_;
};

}  // namespace korvo::bench
