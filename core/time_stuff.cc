// Timestamps, the time-base hooks and the timestamp self test.

#include "core/time_stuff.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/check.h"
#include "core/ocx_stdio.h"

namespace {

constexpr double TWO_M64 = 0x1p-64;
constexpr double TWO_P64 = 0x1p64;

timestamp *tb_Now(timestamp *) { Wrong("No TB_Now"); }
int tb_Sleep(double) { Wrong("No TB_Sleep"); }
void tb_Step(ocx *, double) { Wrong("No TB_Step"); }
void tb_Adjust(ocx *, double, double, double) { Wrong("No TB_Adjust"); }

}  // namespace

tb_now_f *TB_Now = tb_Now;
tb_sleep_f *TB_Sleep = tb_Sleep;
tb_step_f *TB_Step = tb_Step;
tb_adjust_f *TB_Adjust = tb_Adjust;
int TB_generation = 41;

void TB_Install(const tb_hooks &hooks) {
  TB_Now = hooks.now != nullptr ? hooks.now : tb_Now;
  TB_Sleep = hooks.sleep != nullptr ? hooks.sleep : tb_Sleep;
  TB_Step = hooks.step != nullptr ? hooks.step : tb_Step;
  TB_Adjust = hooks.adjust != nullptr ? hooks.adjust : tb_Adjust;
}

timestamp *ts_fixstorage(timestamp *storage) {
  if (storage == nullptr) {
    storage = static_cast<timestamp *>(std::calloc(1, sizeof *storage));
    Assert(storage != nullptr, "(storage) != 0");
  } else {
    *storage = timestamp{};
  }
  storage->magic = TIMESTAMP_MAGIC;
  return storage;
}

timestamp *TS_Nanosec(timestamp *storage, std::int64_t sec, std::int64_t nsec) {
  storage = ts_fixstorage(storage);
  Assert(sec >= 0, "sec >= 0");
  Assert(nsec >= 0, "nsec >= 0");
  Assert(nsec < 1000000000, "nsec < 1000000000");
  storage->sec = static_cast<std::uint64_t>(sec);
  storage->frac = static_cast<std::uint64_t>(nsec) * TS_NSEC_MULT;
  return storage;
}

timestamp *TS_Double(timestamp *storage, double d) {
  Assert(d >= 0.0, "d >= 0.0");
  storage = ts_fixstorage(storage);
  double whole = std::floor(d);
  storage->sec = static_cast<std::uint64_t>(whole);
  storage->frac = static_cast<std::uint64_t>((d - whole) * TWO_P64);
  return storage;
}

void TS_Add(timestamp *ts, double dt) {
  CheckObj(ts, TIMESTAMP_MAGIC, "ts");
  double x = dt + static_cast<double>(ts->frac) * TWO_M64;
  double whole = std::floor(x);
  double f = x - whole;
  // A tiny negative x leaves x - floor(x) rounded up to exactly 1.0, which
  // would not fit the fraction: that is the next whole second.
  if (f >= 1.0) {
    whole += 1.0;
    f = 0.0;
  }
  ts->sec = static_cast<std::uint64_t>(static_cast<double>(ts->sec) + whole);
  ts->frac = static_cast<std::uint64_t>(f * TWO_P64);
}

bool TS_CanAdd(const timestamp *ts, double dt) {
  CheckObj(ts, TIMESTAMP_MAGIC, "ts");
  if (!std::isfinite(dt)) return false;
  double x = dt + static_cast<double>(ts->frac) * TWO_M64;
  double whole = std::floor(x);
  if (x - whole >= 1.0) whole += 1.0;
  double sec = static_cast<double>(ts->sec) + whole;
  return sec >= 0.0 && sec < 0x1p53;
}

double TS_Diff(const timestamp *t1, const timestamp *t2) {
  CheckObj(t1, TIMESTAMP_MAGIC, "t1");
  CheckObj(t2, TIMESTAMP_MAGIC, "t2");
  double df = static_cast<double>(t1->frac) - static_cast<double>(t2->frac);
  double ds = static_cast<double>(t1->sec) - static_cast<double>(t2->sec);
  return df * TWO_M64 + ds;
}

int TS_SleepUntil(const timestamp *t) {
  timestamp now;
  (void)TB_Now(&now);
  double d = TS_Diff(t, &now);
  if (d > 0) return TB_Sleep(d);
  return 0;
}

void TS_Format(char *buf, std::size_t len, const timestamp *ts) {
  // Rounded to the nearest nanosecond, halves up. A fraction within half a
  // nanosecond of the next second (where the rounding sum would not fit in
  // 64 bits) is shown as that next second.
  constexpr std::uint64_t half = 9223372037U;
  static_assert(2 * half == TS_NSEC_MULT, "half a nanosecond, in fraction units");
  std::uint64_t sec = ts->sec;
  std::uint64_t ns = 0;
  if (ts->frac >= ~std::uint64_t{0} - half + 1) sec += 1;
  else ns = (ts->frac + half) / TS_NSEC_MULT;
  // The text of "%lld.%09lld", without the cost of printf: this runs for
  // every trace line of the scheduler.
  char text[48];
  char *p = std::to_chars(text, text + 24, static_cast<long long>(sec)).ptr;
  *p++ = '.';
  char digits[24];
  char *d = std::to_chars(digits, digits + sizeof digits, static_cast<long long>(ns)).ptr;
  auto n = static_cast<std::size_t>(d - digits);
  for (; n < 9; n++) *p++ = '0';
  std::memcpy(p, digits, static_cast<std::size_t>(d - digits));
  p += d - digits;
  auto i = static_cast<std::size_t>(p - text);
  // Cut to what fits, as snprintf would, before the check.
  if (len > 0) {
    std::size_t k = i < len ? i : len - 1;
    std::memcpy(buf, text, k);
    buf[k] = '\0';
  }
  Assert(i < len, "i < (int)len");
}

namespace {

int ts_onetest(ocx *o, const timestamp *base, double offset) {
  char b1[TS_FORMAT_LEN], b2[TS_FORMAT_LEN];
  TS_Format(b1, sizeof b1, base);
  timestamp copy = *base;
  TS_Add(&copy, offset);
  Put(o, OCX_DEBUG, "%s + %12.9f = ", b1, offset);
  TS_Format(b2, sizeof b2, &copy);
  double e = TS_Diff(&copy, base) - offset;
  Put(o, OCX_DEBUG, "%s %8.1e", b2, e);
  if (std::fabs(e) > 5e-10) {
    Put(o, OCX_DEBUG, " ERR\n");
    return 1;
  }
  Put(o, OCX_DEBUG, " OK\n");
  return 0;
}

}  // namespace

void TS_RunTest(ocx *o) {
  static constexpr double offsets[] = {1e-9, 1e-8,   1e-6, 1e-3,   0.1,   0.999, 1.001, 1.999,
                                       -2.0, -1.999, -1.0, -0.999, -1e-3, -1e-6, -1e-9};
  timestamp base;
  (void)TB_Now(&base);
  int nf = 0;
  for (double off : offsets) nf += ts_onetest(o, &base, off);
  Put(o, OCX_DEBUG, "TS_RunTest: %d failures\n", nf);
  Assert(nf == 0, "(nf) == 0");
}
