// The median and the percentiles.

#include "core/stats.h"

#include <algorithm>
#include <cmath>

#include "core/check.h"

namespace {

// In order, NaN after every number (std::sort needs a strict weak order,
// which a plain < over NaN is not).
void sort_never_last(std::vector<double> &v) {
  std::sort(v.begin(), v.end(),
            [](double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); });
}

}  // namespace

double Stats_Median(std::vector<double> v) {
  if (v.empty()) return NAN;
  sort_never_last(v);
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Stats_Percentile(std::vector<double> v, double q) {
  Assert(q >= 0 && q <= 1, "q >= 0 && q <= 1");
  if (v.empty()) return NAN;
  sort_never_last(v);
  double rank = std::max(1.0, std::ceil(q * static_cast<double>(v.size())));
  return v[static_cast<std::size_t>(rank) - 1];
}
