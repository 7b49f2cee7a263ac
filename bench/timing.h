// What the benchmarks share: the times of one side, and the order in which
// the sides take turns.
#ifndef BENCH_TIMING_H
#define BENCH_TIMING_H

#include <stddef.h>

#include <algorithm>
#include <vector>

namespace bench {

struct Timings {
  std::vector<double> seconds;

  double best() const {
    return *std::min_element(seconds.begin(), seconds.end());
  }
  double median() const {
    std::vector<double> sorted = seconds;
    std::sort(sorted.begin(), sorted.end());
    const size_t middle = sorted.size() / 2;
    return sorted.size() % 2 ? sorted[middle]
                             : (sorted[middle - 1] + sorted[middle]) / 2;
  }
};

// Runs each side once per repetition, a different side first each time, so
// that none always meets a warmer or a colder machine. timeOnce(side)
// returns the seconds one run took.
template <typename Side, typename TimeOnce>
std::vector<Timings> timeInTurns(int repetitions,
                                 const std::vector<Side>& sides,
                                 const TimeOnce& timeOnce) {
  std::vector<Timings> times(sides.size());
  for (int repetition = 0; repetition < repetitions; ++repetition) {
    for (size_t turn = 0; turn < sides.size(); ++turn) {
      const size_t side =
          (static_cast<size_t>(repetition) + turn) % sides.size();
      times[side].seconds.push_back(timeOnce(sides[side]));
    }
  }
  return times;
}

}  // namespace bench

#endif
