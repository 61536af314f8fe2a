// A small timing harness shared by every benchmark program, on Linux and on
// Windows alike (Google Benchmark does not build for mingw). A benchmark
// runs a few rounds; in each round it measures the library and its baseline
// back to back, so a machine whose speed drifts moves both. Each figure is
// printed as min/median/max over the rounds, and the ratio is taken round
// by round.
//
// Every figure is one line starting "FIGURE|", read by bench/run_all.sh:
//   FIGURE|name|unit|hlx min/med/max|baseline min/med/max|ratio min/med/max|baseline
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Stats {
  double min = 0;
  double median = 0;
  double max = 0;
};

inline Stats summarize(std::vector<double> values) {
  Stats s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  s.min = values.front();
  s.max = values.back();
  const std::size_t n = values.size();
  s.median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return s;
}

// The value at fraction q (0..1) of sorted samples, nearest rank.
inline double percentile(std::vector<double>& samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto rank = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(rank, samples.size() - 1)];
}

// Calls op (which returns false when it failed) for at least seconds, after
// a few warm-up calls, and gives microseconds per call; negative on failure.
inline double microsPerCall(double seconds, const std::function<bool()>& op, int32_t warmup = 20) {
  for (int32_t i = 0; i < warmup; ++i) {
    if (!op()) return -1;
  }
  const Clock::time_point start = Clock::now();
  int64_t calls = 0;
  double elapsed = 0;
  do {
    for (int32_t i = 0; i < 16; ++i) {
      if (!op()) return -1;
    }
    calls += 16;
    elapsed = secondsSince(start);
  } while (elapsed < seconds);
  return elapsed * 1e6 / static_cast<double>(calls);
}

// The command line every benchmark shares: --rounds N, --seconds S (per
// measurement), --pin, plus benchmark-specific --name=value flags.
class Options {
 public:
  Options(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) args_.emplace_back(argv[i]);
  }
  bool has(const char* name) const {
    for (const std::string& a : args_) {
      if (a == name || a.rfind(std::string(name) + "=", 0) == 0) return true;
    }
    return false;
  }
  std::string text(const char* name, const std::string& fallback) const {
    const std::string head = std::string(name) + "=";
    for (const std::string& a : args_) {
      if (a.rfind(head, 0) == 0) return a.substr(head.size());
    }
    return fallback;
  }
  double number(const char* name, double fallback) const {
    const std::string value = text(name, "");
    if (value.empty()) return fallback;
    char* end = nullptr;
    const double parsed = std::strtod(value.c_str(), &end);
    if (end == value.c_str() || *end != '\0') {
      std::fprintf(stderr, "bench: %s needs a number, not \"%s\"; using %g\n", name, value.c_str(), fallback);
      return fallback;
    }
    return parsed;
  }
  // With --help: prints usage to standard output and returns true, so that
  // main returns before it measures anything.
  bool help(const char* usage) const {
    if (!has("--help")) return false;
    std::fputs(usage, stdout);
    return true;
  }
  int32_t rounds() const { return std::max(1, static_cast<int32_t>(number("--rounds", 3))); }
  double seconds() const { return std::max(0.01, number("--seconds", 0.4)); }

 private:
  std::vector<std::string> args_;
};

// One figure: the library's values and the baseline's, one of each per
// round. lowerIsBetter says which way the ratio reads (times: hlx/base;
// rates: also hlx/base, but then higher is better, which the line says).
class Figure {
 public:
  Figure(std::string name, std::string unit, std::string baseline)
      : name_(std::move(name)), unit_(std::move(unit)), baseline_(std::move(baseline)) {}
  void add(double hlx, double base) {
    hlx_.push_back(hlx);
    base_.push_back(base);
    ratio_.push_back(base > 0 ? hlx / base : 0);
  }
  bool empty() const { return hlx_.empty(); }
  void print() const {
    if (empty()) {
      std::printf("FIGURE|%s|%s|-|-|-|%s (not measured)\n", name_.c_str(), unit_.c_str(), baseline_.c_str());
      std::fflush(stdout);
      return;
    }
    const Stats h = summarize(hlx_);
    const Stats b = summarize(base_);
    const Stats r = summarize(ratio_);
    std::printf("FIGURE|%s|%s|%.4g/%.4g/%.4g|%.4g/%.4g/%.4g|%.3g/%.3g/%.3g|%s\n", name_.c_str(), unit_.c_str(),
                h.min, h.median, h.max, b.min, b.median, b.max, r.min, r.median, r.max, baseline_.c_str());
    std::fflush(stdout);
  }

 private:
  std::string name_;
  std::string unit_;
  std::string baseline_;
  std::vector<double> hlx_;
  std::vector<double> base_;
  std::vector<double> ratio_;
};

// A note for the reader of the table (a skipped comparison, a failure).
inline void note(const char* format, const std::string& detail) {
  std::printf("NOTE|");
  std::printf(format, detail.c_str());
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace bench
