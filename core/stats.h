// The median and the percentiles, defined once for the discipline, the lab
// and the benches. Both take their values by copy and sort the copy.
//
//   Stats_Median({3, 1, 2, 10})          == 2.5   (the middle pair's mean)
//   Stats_Percentile({3, 1, 2, 10}, 0.9) == 10    (rank ceil(0.9 * 4) = 4)
//   Stats_Median({})                      is NaN
//
// NaN stands for "never" (a figure that never came) and counts as larger than
// every number; a result that takes a NaN is NaN.
#pragma once

#include <vector>

// The middle value of `v` in order; of an even count, the mean of the two
// middle ones. NaN when `v` is empty.
[[nodiscard]] double Stats_Median(std::vector<double> v);

// The nearest-rank percentile: the value of rank ceil(q * n) (counted from
// 1, at least 1) among the n values of `v` in order, so always one of them.
// NaN when `v` is empty; `q` is within [0, 1] (checked).
[[nodiscard]] double Stats_Percentile(std::vector<double> v, double q);
