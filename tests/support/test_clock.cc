/*
 * Implements both test clocks as plain functions over two file-level objects, because the hooks
 * carry no pointer to a state of their own. Tests install a clock, drive the code, then read the
 * records through FakePClock or TestTB. Installing starts from a fresh object, so nothing recorded
 * by an earlier test remains.
 */
#include "tests/support/test_clock.h"

#include <cerrno>

namespace {

fake_pclock fpc;
test_timebase ttb;

int fake_get(pclock_timeval *tv, long off) {
  fpc.last_offset = off;
  *tv = fpc.now;
  return 0;
}
int fake_set(const pclock_timeval *tv, long off) {
  // Noted before the refusal, so a refused set still shows which offset it was given.
  fpc.last_offset = off;
  if (fpc.refuse_set) {
    errno = EPERM;
    return -1;
  }
  fpc.sets.push_back(*tv);
  fpc.now = *tv;
  return 0;
}
int fake_wait(const pclock_timeval *d) {
  fpc.waits.push_back(*d);
  // Carries whole seconds out of the microseconds: 900000 + 200000 gives one second more and
  // 100000 left.
  std::uint64_t us = std::uint64_t{fpc.now.tv_micro} + d->tv_micro;
  fpc.now.tv_secs += d->tv_secs + static_cast<std::uint32_t>(us / 1000000);
  fpc.now.tv_micro = static_cast<std::uint32_t>(us % 1000000);
  return 0;
}
int fake_rate(const pclock_rate *r) {
  if (fpc.refuse_adjust) {
    errno = EPERM;
    return -1;
  }
  fpc.rates.push_back(*r);
  return 0;
}
int fake_probe() {
  fpc.probes++;
  if (fpc.refuse_adjust) {
    errno = EPERM;
    return -1;
  }
  return 0;
}
const pclock_ops fake_ops = {fake_get, fake_set, fake_wait, fake_rate, fake_probe, nullptr};

timestamp *ttb_now(timestamp *storage) {
  storage = ts_fixstorage(storage);
  *storage = ttb.now;
  return storage;
}
int ttb_sleep(double d) {
  ttb.sleeps.push_back(d);
  // A sleep made to fail is recorded but leaves the time where it was.
  if (ttb.sleep_result != 0) return ttb.sleep_result;
  TS_Add(&ttb.now, d);
  return 0;
}
void ttb_step(ocx *, double off) {
  ttb.steps.push_back(off);
  TB_generation++;
}
void ttb_adjust(ocx *, double off, double dur, double freq) {
  ttb.adjusts.push_back({off, dur, freq});
}

}  // namespace

fake_pclock &FakePClock() { return fpc; }

void InstallFakePClock(std::uint32_t secs, std::uint32_t micro) {
  fpc = fake_pclock{};
  fpc.now = {secs, micro};
  PClock_Install(&fake_ops);
}

void RestoreLinuxPClock() { PClock_Install(&PClock_Linux); }

test_timebase &TestTB() { return ttb; }

void InstallTestTimebase(double start) {
  ttb = test_timebase{};
  TS_Double(&ttb.now, start);
  TB_Install({ttb_now, ttb_sleep, ttb_step, ttb_adjust});
}

void TestTB_Advance(double seconds) { TS_Add(&ttb.now, seconds); }

void RestoreDefaultHooks() { TB_Install({}); }
