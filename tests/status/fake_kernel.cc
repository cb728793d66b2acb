// The kernel of korvel-status-testkernel: the program built with
// -Wl,--wrap=clock_adjtime, so that its read of the clock's state reaches
// this and never the machine's kernel. KORVEL_TEST_KERNEL scripts the
// answer: "synced" (0.1 ms estimated, 1.5 ms maximum error), "unsynced"
// (the kernel's 16 s), "fail" (no answer, as when unset), or "abort" for a
// run that must not ask at all.
#include <sys/timex.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int __wrap_clock_adjtime(clockid_t, timex *tx) {
  if (tx->modes != 0) std::abort();  // korvel-status only ever reads
  const char *e = std::getenv("KORVEL_TEST_KERNEL");
  std::string_view want = e == nullptr ? "fail" : e;
  if (want == "abort") {
    std::fputs("fake kernel: asked, and must not be\n", stderr);
    std::abort();
  }
  if (want == "synced") {
    *tx = timex{};
    tx->status = STA_PLL;
    tx->esterror = 100;
    tx->maxerror = 1500;
    tx->freq = -12 * 65536;
    return TIME_OK;
  }
  if (want == "unsynced") {
    *tx = timex{};
    tx->status = STA_UNSYNC;
    tx->esterror = 16000000;
    tx->maxerror = 16000000;
    return TIME_ERROR;
  }
  errno = ENOSYS;
  return -1;
}
