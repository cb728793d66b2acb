/*
 * Checks the output layer from two sides. The fast formatter is compared with vsnprintf in the
 * test's own process, through the helpers fast() and libc(). Put, PutHex, Fail and the trace-file
 * calls run in a child, and the tests then compare its captured output, error text and exit
 * status, or the assertion that stopped it. The trace destination is state that lasts from call to
 * call, so the order of the calls inside a child is part of what is tested.
 */
#include "core/ocx_stdio.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>

#include "core/ocx_stdiop.h"

#include "tests/support/expect.h"

namespace {

// A file that can't be opened yields an empty string, so a trace that was never written shows up
// as a text mismatch in the caller.
std::string slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// mkstemp writes the chosen name over the Xs, hence the writable array. It also creates the file,
// which stays behind after the close: the caller has to unlink it.
std::string tmpname() {
  char path[] = "/tmp/korvel-ocx-XXXXXX";
  int fd = mkstemp(path);
  close(fd);
  return path;
}

// The fast formatter's text, or "(fallback)" when it leaves the format to
// vsnprintf. Neither is marked as printf-like: some rows are formats the
// compiler would warn about.
std::string fast(const char *fmt, ...) {
  // Wide enough for the longest number tested: the lowest double with %.9f takes a sign, 309
  // digits, a point and 9 decimals, 320 characters. The fallback test relies on 600 characters not
  // fitting.
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  long n = ocx_vformat(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return "(fallback)";
  // The returned length has to agree with the terminated text, which catches a missing terminator
  // as well as a wrong count.
  EXPECT_EQ(static_cast<std::size_t>(n), std::strlen(buf));
  return buf;
}

// The reference text, made with the same buffer size as fast() so that both have the same room.
std::string libc(const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// The floating-point conversions the program's lines use.
void expect_same_double(double v) {
  // A fallback fails here too, since "(fallback)" is never what libc prints: these formats must be
  // handled by the fast path for whatever double comes in. The message gives the value in hex,
  // which names the exact double where a rounded decimal could not.
  EXPECT_EQ(fast("%.3e", v), libc("%.3e", v)) << std::hexfloat << v;
  EXPECT_EQ(fast("%.6e", v), libc("%.6e", v)) << std::hexfloat << v;
  EXPECT_EQ(fast("%.6f", v), libc("%.6f", v)) << std::hexfloat << v;
  EXPECT_EQ(fast("%.9f", v), libc("%.9f", v)) << std::hexfloat << v;
  EXPECT_EQ(fast("%.2f", v), libc("%.2f", v)) << std::hexfloat << v;
  EXPECT_EQ(fast("%e", v), libc("%e", v)) << std::hexfloat << v;
  EXPECT_EQ(fast("%.0e", v), libc("%.0e", v)) << std::hexfloat << v;
}

TEST(Output, FastFormatMatchesPrintfAtHardValues) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Signed zeros, infinities and NaNs test the sign and the special texts. 0.125 and 0.375 lie
  // exactly halfway for %.2f and go to the even digit in the default rounding mode, giving 0.12
  // and 0.38. 1e22 is a power of ten that a double holds exactly, while 1e23 is not.
  const double hard[] = {
      0.0,
      -0.0,
      1.0,
      -1.0,
      inf,
      -inf,
      nan,
      -nan,
      std::numeric_limits<double>::denorm_min(),
      -std::numeric_limits<double>::denorm_min(),
      std::numeric_limits<double>::min(),
      std::numeric_limits<double>::max(),
      std::numeric_limits<double>::lowest(),
      0x1.fffffffffffffp-1023,
      // Around the rounding boundaries of three and six digits.
      9.9995e-3,
      std::nextafter(9.9995e-3, 0.0),
      std::nextafter(9.9995e-3, 1.0),
      9.9995e-4,
      -9.9995e-3,
      9.9999995,
      0.0099999995,
      999.5,
      9.5,
      0.5,
      1.5,
      2.5,
      0.125,
      0.375,
      0.0625,
      1.0005,
      0.0005,
      0.00049999999999999999,
      5e-7,
      5e-10,
      4.9999999999e-10,
      1.0 / 3.0,
      2.0 / 3.0,
      0.1,
      0.2,
      0.3,
      1e-3,
      1e-6,
      1e22,
      1e23,
      9.999999999999999e22,
      123456789.123456789,
      1700000000.000010000,
      -15.998880282,
      0.001099718,
      467.4,
      0x1p52,
      0x1p53 + 2,
      0x1p63,
      0x1p64,
      1e300,
      1e-300,
      4.4e-308,
      1e-320,
  };
  for (double v : hard) expect_same_double(v);
}

TEST(Output, FastFormatMatchesPrintfOverRandomDoubles) {
  // The fixed seed repeats the same raw sequence on each run, so a failure can be reproduced.
  std::mt19937_64 rng(20261222);
  std::uniform_real_distribution<double> exponent(-12.0, 12.0);
  for (int i = 0; i < 20000; i++) {
    // Any bit pattern, then magnitudes like the trace's own offsets,
    // delays and frequencies.
    std::uint64_t bits = rng();
    double any;
    // Copying the bits reaches NaNs, infinities and subnormals, which arithmetic on ordinary
    // random values would hardly produce.
    std::memcpy(&any, &bits, sizeof any);
    expect_same_double(any);
    double typical = std::pow(10.0, exponent(rng)) * ((bits & 1) ? -1.0 : 1.0);
    expect_same_double(typical);
    // The doubles nearest a decimal midpoint of four and of seven significant
    // digits (where %.3e and %.6e round), and of seven and ten decimals
    // (%.6f, %.9f), and their neighbours.
    char text[64];
    int e10 = static_cast<int>(rng() % 24) - 14;
    unsigned long long digits = rng() % 1000000;
    // With digits = 123456 and e10 = -3, the first case writes "4.4565e-3", halfway between
    // 4.456e-03 and 4.457e-03. The leading digit is digits % 9 + 1, never 0, so the final 5 sits
    // just behind the last digit kept. In the default case digits * 997 is at most 996999003 and
    // still fits the nine places.
    switch (rng() % 4) {
      case 0:
        std::snprintf(text, sizeof text, "%llu.%03llu5e%d", digits % 9 + 1, digits % 1000, e10);
        break;
      case 1:
        std::snprintf(text, sizeof text, "%llu.%06llu5e%d", digits % 9 + 1, digits, e10);
        break;
      case 2: std::snprintf(text, sizeof text, "%llu.%06llu5", digits % 1000, digits); break;
      default: std::snprintf(text, sizeof text, "%llu.%09llu5", digits % 1000, digits * 997); break;
    }
    double mid = std::strtod(text, nullptr);
    // The double nearest to the text usually falls slightly to one side of the midpoint. Its
    // neighbours below and above make sure that both rounding directions are tried.
    for (double v : {mid, std::nextafter(mid, 0.0), std::nextafter(mid, 1e300)})
      expect_same_double(v);
    // Few-bit fractions: exact ties for the fixed formats.
    auto dyadic = static_cast<double>(rng() % (1u << 20)) /
                  std::ldexp(1.0, static_cast<int>(rng() % 24));
    // The dividend is below 2^20 and the divisor a power of two up to 2^23, so the quotient is
    // exact. 1/8 = 0.125 is a tie for %.2f, and 1/128 = 0.0078125 one for %.6f.
    expect_same_double(dyadic);
    if (HasFailure()) break;  // one value's report is enough
  }
}

TEST(Output, FastFormatMatchesPrintfForIntegersAndText) {
  const long long ints[] = {0,
                            1,
                            -1,
                            7,
                            9,
                            10,
                            99,
                            100,
                            255,
                            256,
                            1000,
                            -1000,
                            65535,
                            2147483647LL,
                            -2147483647LL - 1,
                            4294967295LL,
                            9223372036854775807LL,
                            -9223372036854775807LL - 1};
  for (long long v : ints) {
    // The narrow casts give the 32-bit conversions their own edge values: 4294967295 becomes -1 as
    // an int and stays 4294967295 as an unsigned.
    int i = static_cast<int>(v);
    auto u = static_cast<unsigned>(v);
    EXPECT_EQ(fast("%d|%u|%x", i, u, u), libc("%d|%u|%x", i, u, u)) << v;
    // The width is a minimum: 9 is padded to "  9", while 1000 keeps its four digits under %3u.
    EXPECT_EQ(fast("%3u %4d %02x", u, i, u), libc("%3u %4d %02x", u, i, u)) << v;
    // The sign counts towards the width and comes before the zeros: -1 prints as "-00000001".
    EXPECT_EQ(fast("%09d|%05x", i, u), libc("%09d|%05x", i, u)) << v;
    EXPECT_EQ(fast("%ld %lu", static_cast<long>(v), static_cast<unsigned long>(v)),
              libc("%ld %lu", static_cast<long>(v), static_cast<unsigned long>(v)))
        << v;
    // The remainder takes the sign of v, so negative values also test zero padding behind a sign
    // in 64 bits.
    EXPECT_EQ(fast("%lld.%09lld", v, v % 1000000000), libc("%lld.%09lld", v, v % 1000000000)) << v;
    EXPECT_EQ(fast("%llx", static_cast<unsigned long long>(v)),
              libc("%llx", static_cast<unsigned long long>(v)))
        << v;
  }
  EXPECT_EQ(fast("Now %s %s\n", "1.000000000", "SIMPLL"), "Now 1.000000000 SIMPLL\n");
  EXPECT_EQ(fast("%s%x", "", 0x1b), "1b");
  EXPECT_EQ(fast("100%% %c%c", 'o', 'k'), "100% ok");
  // An empty result is a success of length 0 and must not be confused with the negative return
  // that means fallback.
  EXPECT_EQ(fast("%s", ""), "");
  EXPECT_EQ(fast(""), "");
}

TEST(Output, FastFormatLeavesTheRestToVsnprintf) {
  // Conversions, flags and lengths it does not know, a null text, and a text
  // that does not fit: each is left whole to vsnprintf.
  EXPECT_EQ(fast("%g", 64.0), "(fallback)");
  EXPECT_EQ(fast("%12.9f", 1.5), "(fallback)");
  EXPECT_EQ(fast("%8.1e", 1.5), "(fallback)");
  EXPECT_EQ(fast("%.*s", 2, "abc"), "(fallback)");
  EXPECT_EQ(fast("%zd", std::size_t{3}), "(fallback)");
  // One unknown flag is enough to give up the whole format, even where the conversion itself is
  // known.
  EXPECT_EQ(fast("%-5d|%+d", 1, 2), "(fallback)");
  EXPECT_EQ(fast("%5s", "x"), "(fallback)");
  // The text would be 302 characters and fit the buffer, so it is the precision that is refused
  // here, not the length.
  EXPECT_EQ(fast("%.300f", 1.0), "(fallback)");
  const char *volatile none = nullptr;  // hidden from the format checker
  EXPECT_EQ(fast("%s", none), "(fallback)");
  std::string long_text(600, 'x');
  EXPECT_EQ(fast("%s", long_text.c_str()), "(fallback)");
  // The format ends in the middle of a conversion, after a %d that could have been formatted.
  EXPECT_EQ(fast("%d %", 1), "(fallback)");

  // Put gives vsnprintf's text for all of them, and for lines longer than
  // its own buffer.
  std::string longer(5000, 'y');
  child_result r = RunChild([&] {
    Put(nullptr, OCX_DEBUG, "%g|%12.9f|%-5d|%.*s|%zd|", 64.0, 1.5, 1, 2, "abc", std::size_t{3});
    Put(nullptr, OCX_DEBUG, "%s|%s\n", longer.c_str(), none);
  });
  // The first Put has no newline, so both calls land on one line. "(null)" is glibc's text for a
  // null string.
  EXPECT_EQ(r.out, "64| 1.500000000|1    |ab|3|" + longer + "|(null)\n");
}

TEST(Output, ChannelsGoWhereTheyShould) {
  child_result r = RunChild([] {
    // An abort in the child shows up as a nonzero status in the check below; a failed EXPECT there
    // would not reach the parent.
    if (OCX_TraceOn()) std::abort();
    Put(nullptr, OCX_TRACE, "dropped\n");
    Put(nullptr, OCX_DIAG, "diag %d\n", 1);
    Put(nullptr, OCX_DEBUG, "debug %s\n", "x");
    // "-" sends the trace to standard output, where it follows the debug line in call order. The
    // line put before this call is lost, not kept for later.
    ArgTracefile("-");
    if (!OCX_TraceOn()) std::abort();
    Put(nullptr, OCX_TRACE, "trace %.3e %d\n", 1e-3, 2);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "debug x\ntrace 1.000e-03 2\n");
  EXPECT_EQ(r.err, "diag 1\n");
}

TEST(Output, TraceFilesReplaceEachOther) {
  std::string a = tmpname(), b = tmpname();
  child_result r = RunChild([&] {
    ArgTracefile("-");
    ArgTracefile(a.c_str());
    Put(nullptr, OCX_TRACE, "one\n");
    ArgTracefile(b.c_str());
    Put(nullptr, OCX_TRACE, "two\n");
    // Standard output stayed open through all of it.
    Put(nullptr, OCX_DEBUG, "still here\n");
    // A null name turns the trace off, so the line after it must appear in neither file.
    ArgTracefile(nullptr);
    if (OCX_TraceOn()) std::abort();
    Put(nullptr, OCX_TRACE, "dropped\n");
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "still here\n");
  EXPECT_EQ(slurp(a), "one\n");
  EXPECT_EQ(slurp(b), "two\n");
  unlink(a.c_str());
  unlink(b.c_str());
}

// The trace is truncated at open and then appended to: a copy-and-truncate
// rotation leaves no hole, and a reopen after the file was moved away goes
// on in a new file without truncating anything.
TEST(Output, TraceAppendsAndReopens) {
  char d[] = "/tmp/korvel-ocx-XXXXXX";
  ASSERT_NE(mkdtemp(d), nullptr);
  std::string dir = d, a = dir + "/trace", moved = dir + ".moved";
  std::ofstream(a) << "an older run\n";
  child_result r = RunChild([&] {
    ArgTracefile(a.c_str());
    Put(nullptr, OCX_TRACE, "one\n");
    // Appending puts the next write at the file's current end, now 0. A plain write offset would
    // still stand at 4, after "one\n", and leave four zero bytes in front of "two".
    if (truncate(a.c_str(), 0) != 0) std::abort();  // copy-and-truncate
    Put(nullptr, OCX_TRACE, "two\n");
    if (rename(a.c_str(), (a + ".1").c_str()) != 0) std::abort();
    Put(nullptr, OCX_TRACE, "three\n");  // still the moved file
    // The rename left the open trace on the moved file. Reopening goes by name again, finds none
    // there and creates it.
    OCX_ReopenTrace(nullptr);
    Put(nullptr, OCX_TRACE, "four\n");
    OCX_ReopenTrace(nullptr);  // the same file again: appended to
    Put(nullptr, OCX_TRACE, "five\n");
    // A folder that went away: said once, and the trace stays where it was.
    if (rename(dir.c_str(), moved.c_str()) != 0) std::abort();
    // The folder in the name is gone, so the open fails with errno 2. The old trace has to stay in
    // use until a new one is open, or "six" would be lost.
    OCX_ReopenTrace(nullptr);
    Put(nullptr, OCX_TRACE, "six\n");
    ArgTracefile("-");
    OCX_ReopenTrace(nullptr);  // standard output is left alone
    Put(nullptr, OCX_TRACE, "seven\n");
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "seven\n");
  EXPECT_EQ(r.err, "Could not reopen '" + a +
                       "' for writing, errno = 2 (No such file or directory): the trace stays "
                       "where it was\n");
  // Both files are read under the folder's new name: the trace was first renamed to trace.1, and
  // later the folder itself was moved.
  EXPECT_EQ(slurp(moved + "/trace.1"), "two\nthree\n");
  EXPECT_EQ(slurp(moved + "/trace"), "four\nfive\nsix\n");
  // rmdir removes only an empty folder, so the files go first.
  for (const char *f : {"/trace", "/trace.1"}) unlink((moved + f).c_str());
  rmdir(moved.c_str());
}

TEST(Output, TraceFileThatCannotBeOpened) {
  ExpectFail([] { ArgTracefile("/nonexistent-dir/trace"); },
             "Failure: Could not open '/nonexistent-dir/trace' for writing\n"
             "errno = 2 (No such file or directory)\n");
}

TEST(Output, FailReportsErrnoOnlyWhenAskedAndSet) {
  ExpectFail(
      [] {
        errno = 0;
        // The 1 asks for the errno line, but with errno at 0 there is nothing to report and the
        // line is left out.
        Fail(nullptr, 1, "no errno %d", 7);
      },
      "Failure: no errno 7\n");
  ExpectFail(
      [] {
        errno = 2;
        Fail(nullptr, 0, "not asked");
      },
      "Failure: not asked\n");
  ExpectFail(
      [] {
        errno = 2;
        Fail(nullptr, 1, "asked");
      },
      "Failure: asked\nerrno = 2 (No such file or directory)\n");
  // Fail adds its own newline even when the text already ends in one, hence the empty line.
  ExpectFail([] { Fail(nullptr, 0, "ends in newline\n"); }, "Failure: ends in newline\n\n");
}

TEST(Output, PutHex) {
  child_result r = RunChild([] {
    const unsigned char bytes[] = {0x1b, 0x00, 0x0a, 0xff};
    // Bytes print without leading zeros and with single spaces between them, so 0x0a is "a".
    // Length 0 writes nothing at all, which leaves the two bars side by side.
    PutHex(nullptr, OCX_DEBUG, bytes, 4);
    Put(nullptr, OCX_DEBUG, "|");
    PutHex(nullptr, OCX_DEBUG, bytes, 0);
    Put(nullptr, OCX_DEBUG, "|");
    const unsigned char five = 0x05;
    PutHex(nullptr, OCX_DEBUG, &five, 1);
  });
  EXPECT_EQ(r.out, "1b 0 a ff||5");
  ExpectAssertIn([] { PutHex(nullptr, OCX_DEBUG, "x", -1); }, "len >= 0");
}

TEST(Output, MisuseStops) {
  ExpectAssertIn([] { Put(nullptr, static_cast<ocx_chan>(3), "x"); },
                 "0 == (uintptr_t)\"Wrong ocx_chan\"");
  // The assertion wants a null ocx, so the address 8 need not point at an object.
  ExpectAssertIn([] { Put(reinterpret_cast<ocx *>(8), OCX_DEBUG, "x"); }, "(ocx) == 0");
}

}  // namespace
