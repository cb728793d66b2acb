// Timestamps and the time-base hooks. A timestamp is unsigned 64-bit seconds
// since 1970-01-01 UTC plus a 64-bit binary fraction; every other module reads,
// steps, slews and sleeps on the clock only through the TB_ hooks, which a time
// base (simulated or system) installs with TB_Install.
//
// Storage convention: an operation that produces a timestamp takes `storage`
// first; it clears and fills that record, or allocates one (calloc, caller
// frees) when it is null, and returns the record it used.
#pragma once

#include <cstddef>
#include <cstdint>

struct ocx;

inline constexpr std::uint32_t TIMESTAMP_MAGIC = 0x344cd213;

struct timestamp {
  std::uint32_t magic;
  std::uint64_t sec;
  std::uint64_t frac;  // units of 2^-64 s
};

// 2^64 / 10^9 rounded up: nanoseconds to fraction.
inline constexpr std::uint64_t TS_NSEC_MULT = 18446744074ULL;
static_assert(999999999ULL * TS_NSEC_MULT == 18446744055553255926ULL);

timestamp *ts_fixstorage(timestamp *storage);

// sec >= 0, 0 <= nsec < 10^9. The fraction is nsec * TS_NSEC_MULT: rounded up,
// at most 16 ps above the exact value.
timestamp *TS_Nanosec(timestamp *storage, std::int64_t sec, std::int64_t nsec);
// d >= 0. Keeps the bits the double has: the fraction is (d - floor(d)) * 2^64,
// truncated toward zero (only bits below 2^-64 s are lost).
timestamp *TS_Double(timestamp *storage, double d);
// Adds dt seconds in doubles: dt plus the fraction's 53 leading bits, rounded
// to the nearest double; the new fraction, in [0, 1), is truncated toward
// zero. About 1e-16 s off for |dt| up to a second; sec exact up to 2^53.
void TS_Add(timestamp *ts, double dt);
// Whether TS_Add(ts, dt) gives a time a timestamp holds: dt finite, the
// result neither before 1970 nor beyond the seconds a double counts exactly.
// Worked out as TS_Add works it out; for times that come from outside.
[[nodiscard]] bool TS_CanAdd(const timestamp *ts, double dt);
// t1 - t2 in seconds: each field rounded to the nearest double first, the
// fractions' and the seconds' differences formed apart, then added (rounded
// once more). Within a few 1e-16 s when the two are less than a second apart.
[[nodiscard]] double TS_Diff(const timestamp *t1, const timestamp *t2);
// 0 once t has come (also when it already had), 1 when the time base could
// not sleep.
[[nodiscard]] int TS_SleepUntil(const timestamp *t);
// The buffer that callers of TS_Format pass: room for any timestamp.
inline constexpr std::size_t TS_FORMAT_LEN = 40;
// "%lld.%09lld": seconds and the fraction rounded to the nearest nanosecond,
// halves up; within half a nanosecond of the next second, that second.
void TS_Format(char *buf, std::size_t len, const timestamp *ts);
void TS_RunTest(ocx *o);

// The time-base hooks. A step's or a slew's offset is the correction to make,
// in seconds: the loop hands over the negated offset it measured (local minus
// reference), so a positive value moves the clock forward. A slew's frequency
// replaces the clock's rate correction; the time bases take its duration in
// whole seconds.
//
// The clock's current time (seconds since 1970 UTC), under the storage convention.
using tb_now_f = timestamp *(timestamp *storage);
// Waits `duration` seconds (> 0) of this clock: 0 once they passed, 1 when it could not sleep.
using tb_sleep_f = int(double duration);
// Adds `offset` seconds to the clock at once (positive: forward); advances TB_generation.
using tb_step_f = void(ocx *o, double offset);
// Slews `offset` s in (positive: forward) over `duration` s; `frequency` s/s (positive: faster).
using tb_adjust_f = void(ocx *o, double offset, double duration, double frequency);

// One time base: what TB_Install puts behind the four hooks.
struct tb_hooks {
  tb_now_f *now;
  tb_sleep_f *sleep;
  tb_step_f *step;
  tb_adjust_f *adjust;
};

// Installs all four hooks at once. A null slot installs that hook's default,
// which stops the program when called ("No TB_Now", "No TB_Sleep", ...): a
// clock that only reads and sleeps leaves step and adjust null, and
// TB_Install({}) puts every default back.
void TB_Install(const tb_hooks &hooks);

extern tb_now_f *TB_Now;
extern tb_sleep_f *TB_Sleep;
extern tb_step_f *TB_Step;
extern tb_adjust_f *TB_Adjust;
// Advanced by every step and every client restart. It starts at 41, away from
// the 0 that a consumer's zero-filled record holds, so that every consumer's
// first look sees a new generation and starts afresh.
extern int TB_generation;
