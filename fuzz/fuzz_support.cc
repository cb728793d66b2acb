/*
 * Formats a packet as text, scans it back and formats it again, aborting when the lines differ;
 * lines whose values are out of range are skipped.
 */
#include "fuzz/fuzz_support.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/ocx_stdio.h"
#include "ntp/ntp_tools.h"

namespace {

[[noreturn]] void fuzz_exit_hook(int status) { throw fuzz_exit{status}; }

}  // namespace

void FuzzInit() {
  OCX_Exit = fuzz_exit_hook;
  std::freopen("/dev/null", "w", stdout);
}

bool FuzzSmallDifferences(const char *line) {
  double f[4];
  unsigned sec, ns;
  // Starred fields are matched but not counted, so 6 means every stored value was filled.
  if (std::sscanf(line, "[%*u %*u %*u %*u %*u %*f %*f %*f %*x %lf %u.%u %lf %lf %lf", &f[0], &sec,
                  &ns, &f[1], &f[2], &f[3]) != 6)
    return false;
  // Negated so that a NaN, which fails any comparison, is rejected too.
  for (double v : f)
    if (!(std::fabs(v) < 1e5)) return false;
  // And far from 1970, where a time rounded to nine decimals could land
  // before the epoch or on the all-zero "no time".
  return sec > 1000000;
}

namespace {

bool same_line(const char *a, const char *b) {
  auto norm = [](std::string s) {
    // Erases only the minus, giving " 0.000000000", which no longer matches, so the loop ends.
    for (std::size_t at; (at = s.find(" -0.000000000")) != std::string::npos;) s.erase(at + 1, 1);
    return s;
  };
  return norm(a) == norm(b);
}

}  // namespace

void FuzzCheckRoundTrip(const ntp_packet &p) {
  char a[NTP_TOOL_TEXT_LEN], b[NTP_TOOL_TEXT_LEN];
  NTP_Tool_Format(a, sizeof a, &p);
  if (!FuzzSmallDifferences(a)) return;
  ntp_packet back{};
  if (NTP_Tool_Scan(&back, a) != 0) {
    std::fprintf(stderr, "written line does not read back:\n%s\n", a);
    // Ends the process directly, since a thrown fuzz_exit counts as an expected outcome.
    std::abort();
  }
  NTP_Tool_Format(b, sizeof b, &back);
  if (!same_line(a, b)) {
    std::fprintf(stderr, "round trip changed the line:\n%s\n%s\n", a, b);
    std::abort();
  }
}
