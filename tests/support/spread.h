// The median of a bench's repeated figures with their lowest and highest, so
// that every figure a bench prints shows its spread beside it.
#ifndef KAVRO_TESTS_SUPPORT_SPREAD_H_
#define KAVRO_TESTS_SUPPORT_SPREAD_H_

#include <algorithm>
#include <cstddef>
#include <vector>

namespace kavro {

struct Spread {
  double median = 0, low = 0, high = 0;
};

inline Spread SpreadOf(std::vector<double> values) {
  Spread s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  s.low = values.front();
  s.high = values.back();
  const size_t n = values.size();
  s.median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return s;
}

}  // namespace kavro

#endif  // KAVRO_TESTS_SUPPORT_SPREAD_H_
