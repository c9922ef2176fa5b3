// Order statistics of a benchmark's samples.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

namespace kelvo::bench {

// The value below which a fraction q (0 to 1) of the samples lie, by the nearest rank.
inline double Quantile(const std::vector<double>& samples, double q) {
  if (samples.empty()) return 0;
  std::vector<double> v = samples;
  std::ranges::sort(v);
  const auto rank = static_cast<std::size_t>(std::ceil(q * double(v.size())));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

inline double Median(const std::vector<double>& samples) {
  if (samples.empty()) return 0;
  std::vector<double> v = samples;
  std::ranges::sort(v);
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace kelvo::bench
