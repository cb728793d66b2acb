// The lab's shared helpers.

#include "lab/lab_util.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/ocx_stdio.h"

double Lab_Uniform(lab_rng &r) {
  return static_cast<double>(r.gen() >> 11) * 0x1p-53;
}

double Lab_Exponential(lab_rng &r, double mean) {
  return -mean * std::log1p(-Lab_Uniform(r));
}

double Lab_Normal(lab_rng &r) {
  double u1 = 1.0 - Lab_Uniform(r);  // (0, 1]
  double u2 = Lab_Uniform(r);
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
}

double Lab_Gamma(lab_rng &r, double shape, double mean) {
  double scale = mean / shape;
  if (shape == 1.0) return Lab_Exponential(r, mean);
  if (shape < 1.0) {
    // Gamma(k) = Gamma(k + 1) * U^(1/k).
    double g = Lab_Gamma(r, shape + 1.0, shape + 1.0);
    return scale * g * std::pow(1.0 - Lab_Uniform(r), 1.0 / shape);
  }
  double d = shape - 1.0 / 3.0, c = 1.0 / std::sqrt(9.0 * d);
  for (;;) {
    double x = Lab_Normal(r), v = 1.0 + c * x;
    if (v <= 0) continue;
    v = v * v * v;
    double u = 1.0 - Lab_Uniform(r);
    if (std::log(u) < 0.5 * x * x + d - d * v + d * std::log(v)) return scale * d * v;
  }
}

void Lab_Fail(const char *command, const std::string &message) {
  Fail(nullptr, 0, "%s: %s", command, message.c_str());
}

bool Lab_Number(const char *text, double *out) {
  char *end = nullptr;
  double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

bool Lab_NumberList(const char *text, std::vector<double> *out) {
  out->clear();
  std::string s = text;
  std::size_t at = 0;
  for (;;) {
    std::size_t comma = s.find(',', at);
    std::string item = s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    double v = 0;
    if (item.empty() || !Lab_Number(item.c_str(), &v)) return false;
    out->push_back(v);
    if (comma == std::string::npos) return true;
    at = comma + 1;
  }
}

double Lab_Pick(const std::vector<double> &list, int i) {
  return list[static_cast<std::size_t>(i) < list.size() ? static_cast<std::size_t>(i)
                                                         : list.size() - 1];
}

std::string Lab_Fmt(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}
