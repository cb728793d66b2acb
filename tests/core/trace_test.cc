// The trace's vocabulary: every line its writers' forms make reads back
// through its parser with the values written, and lines that are not of a
// kind, or cut short, are refused.
#include "core/trace.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "ntp/ntp_tools.h"
#include "ntp/ntp_trace.h"

namespace {

// A line as the writers make it, without its line end.
template <typename... A>
std::string line(const char *form, A... a) {
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, form, a...);
  std::string s(buf, static_cast<std::size_t>(n));
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

TEST(Trace, WrittenLinesReadBack) {
  const std::string nl = line(TRACE_NOW_FMT, "1700000000.250000000", TRACE_EVENT_FIRST_POLL);
  trace_now now;
  ASSERT_TRUE(Trace_ParseNow(nl, &now));
  EXPECT_EQ(now.time, 1700000000.25);
  EXPECT_TRUE(now.exact);
  EXPECT_EQ(now.sec, 1700000000u);
  EXPECT_EQ(now.nsec, 250000000u);
  EXPECT_EQ(now.label, TRACE_EVENT_FIRST_POLL);

  int npeers = -1;
  ASSERT_TRUE(Trace_ParseFound(line(TRACE_FOUND_FMT, 3), &npeers));
  EXPECT_EQ(npeers, 3);

  // The parsers' names point into the line: it stays.
  const std::string fl = line(TRACE_FILTER_FMT, "a.example", "192.0.2.1", TRACE_FILTER_LO_OUT,
                              -1e-3, 2.5e-5, 1e-3, -1.001e-3, 0.0, 1.001e-3);
  trace_filter f;
  ASSERT_TRUE(Trace_ParseFilter(fl, &f));
  EXPECT_EQ(f.host, "a.example");
  EXPECT_EQ(f.ip, "192.0.2.1");
  EXPECT_EQ(f.code, TRACE_FILTER_LO_OUT);
  EXPECT_EQ(f.mid, 2.5e-5);
  EXPECT_EQ(f.hi_lim, 1.001e-3);

  trace_pll p;
  ASSERT_TRUE(Trace_ParsePll(
      line(TRACE_PLL_FMT, TRACE_PLL_TRACK, 32.0, 2.5e-5, 1e3, 7.0e-8, 22.0, -3e-5, 0.03, 5e-4),
      &p));
  EXPECT_EQ(p.mode, TRACE_PLL_TRACK);
  EXPECT_EQ(p.offset, 2.5e-5);
  EXPECT_EQ(p.integrator, -3e-5);
  EXPECT_EQ(p.i, 5e-4);
  // As a writer puts it, line end and all.
  ASSERT_TRUE(Trace_ParsePll("PLL 1 0 2.5e-01 5e+02 -> 0 0 0 0 1e-3\n", &p));
  EXPECT_EQ(p.i, 1e-3);

  const std::string cl = line(TRACE_COMBINE_FMT, "h", "10.0.0.1", -1e-3, 0.0, 1e-3, 2.5e-5, 1e4,
                              4.0);
  trace_combine c;
  ASSERT_TRUE(Trace_ParseCombine(cl, &c));
  EXPECT_EQ(c.ip, "10.0.0.1");
  EXPECT_EQ(c.offset, 2.5e-5);
  EXPECT_EQ(c.weight, 1e4);

  trace_select sel;
  ASSERT_TRUE(Trace_ParseSelect(line(TRACE_SELECT_FMT, "h", "10.0.0.1", 1, 2e-3, 3, 8), &sel));
  EXPECT_EQ(sel.chosen, 1);
  EXPECT_EQ(sel.delay, 2e-3);
  EXPECT_EQ(sel.held, 8);

  double rate = 0;
  ASSERT_TRUE(Trace_ParseKernPll(line(TRACE_KERNPLL_FMT, -2.5e-5), &rate));
  EXPECT_EQ(rate, -2.5e-5);
  ASSERT_TRUE(Trace_ParseKernPll("KERNPLL +5e-06", &rate));  // as written by hand
  EXPECT_EQ(rate, 5e-6);

  const std::string rl = line(TRACE_REJECT_STRATUM_FMT, 0);
  std::string_view reason;
  ASSERT_TRUE(Trace_ParseReject(rl, &reason));
  EXPECT_EQ(reason, "Bad stratum 0");

  EXPECT_STREQ(Trace_FilterOutcomeName(TRACE_FILTER_HI_OUT), "return delay spike");
  EXPECT_EQ(Trace_FilterOutcomeName(7), nullptr);
  EXPECT_STREQ(Trace_PllModeName(TRACE_PLL_SETTLE), "settle");
  EXPECT_EQ(Trace_PllModeName(0), nullptr);
}

TEST(Trace, NtsLinesReadBack) {
  struct {
    std::string text;
    trace_nts_kind kind;
    long cookies;
    const char *rest;
  } rows[] = {
      {line(TRACE_NTS_KE_START_FMT, "a.example", "10.0.0.1", "4460", "keys"), TRACE_NTS_KE_START,
       -1, "4460 keys"},
      {line(TRACE_NTS_KE_DONE_FMT, "a.example", "10.0.0.1", std::size_t{8}, "10.0.0.1", 123u),
       TRACE_NTS_KE_DONE, 8, "server 10.0.0.1 123"},
      {line(TRACE_NTS_KE_FAILED_FMT, "a.example", "10.0.0.1", "certificate verify failed"),
       TRACE_NTS_KE_FAILED, -1, "certificate verify failed"},
      {line(TRACE_NTS_NAK_FMT, "a.example", "10.0.0.1"), TRACE_NTS_NAK_SEEN, -1, ""},
      {line(TRACE_NTS_AUTH_FMT, "a.example", "10.0.0.1", std::size_t{7}), TRACE_NTS_AUTHENTICATED,
       7, ""},
  };
  for (const auto &r : rows) {
    trace_nts n;
    ASSERT_TRUE(Trace_ParseNts(r.text, &n)) << r.text;
    EXPECT_EQ(n.kind, r.kind) << r.text;
    EXPECT_EQ(n.host, "a.example");
    EXPECT_EQ(n.ip, "10.0.0.1");
    EXPECT_EQ(n.cookies, r.cookies) << r.text;
    EXPECT_EQ(n.text, r.rest) << r.text;
  }
}

TEST(Trace, PacketLineReadsWithThePacketText) {
  const char text[] =
      "[0 4 4   2   6  -20 0.000100000 0.000200000 0x0a000001 -16.000000000 1700000000.000000000 "
      "0.001000000 0.000020000 0.003000000]";
  const std::string pl = line(TRACE_PACKET_FMT, "a.example", "10.0.0.1", text);
  trace_packet p;
  ASSERT_TRUE(NTP_Trace_ParsePacket(pl, &p));
  EXPECT_EQ(p.host, "a.example");
  EXPECT_EQ(p.ip, "10.0.0.1");
  EXPECT_EQ(p.pkt.ntp_stratum, 2);
  EXPECT_NEAR(p.lo, -0.001, 1e-12);
  EXPECT_NEAR(p.hi, 0.003, 1e-12);
  // Written again, the packet is the text it was read from.
  char again[NTP_TOOL_TEXT_LEN];
  NTP_Tool_Format(again, sizeof again, &p.pkt);
  EXPECT_STREQ(again, text);
  // No local receive time: no return delay either.
  std::string none = text;
  none.replace(none.rfind(' ') + 1, std::string::npos, "0.000000000]");
  ASSERT_TRUE(
      NTP_Trace_ParsePacket(line(TRACE_PACKET_FMT, "a.example", "10.0.0.1", none.c_str()), &p));
  EXPECT_EQ(p.hi, 0.0);
  EXPECT_NEAR(p.lo, -0.001, 1e-12);
}

// Lines of another kind, cut short or with a field that is no number.
TEST(Trace, RefusesWhatIsNotItsLine) {
  trace_now now;
  trace_pll p;
  trace_filter f;
  trace_nts n;
  trace_packet pk;
  int np;
  EXPECT_FALSE(Trace_ParseNow("Nowhere 1.0 x", &now));
  EXPECT_FALSE(Trace_ParseNow("Now x NTP_PeerSet", &now));
  ASSERT_TRUE(Trace_ParseNow("Now 1e30 NTP_PeerSet", &now));  // read, though no scheduler writes it
  EXPECT_FALSE(now.exact);
  EXPECT_EQ(now.time, 1e30);
  ASSERT_TRUE(Trace_ParseNow("Now 1700000000.2500000001 NTP_PeerSet", &now));  // ten digits
  EXPECT_FALSE(now.exact);
  EXPECT_FALSE(Trace_ParsePll("PLL3 1 2 3 -> 4 5 6 7 8", &p));  // the tag is a whole word
  EXPECT_FALSE(Trace_ParsePll("PLL 3 1 2 3 4 5 6 7 8", &p));    // no arrow
  EXPECT_FALSE(Trace_ParsePll("PLL 3 1 2 3 -> 4 5 6 7", &p));
  EXPECT_FALSE(Trace_ParsePll("PLLX 3 1 2 3 -> 4 5 6 7 8", &p));
  EXPECT_FALSE(Trace_ParseFilter("NTP_Filter h 10.0.0.1 4 1 2 3", &f));
  EXPECT_FALSE(Trace_ParseFilter("NTP_Filter h 10.0.0.1 4 1 2 3 4 5 x", &f));
  EXPECT_FALSE(Trace_ParseFilter("NTP_Filter h 10.0.0.1 4 1 2 3 4 5 6x", &f));
  EXPECT_FALSE(Trace_ParseFound("# Found -1 peers", &np));
  EXPECT_FALSE(Trace_ParseFound("# Found 3 peer", &np));
  EXPECT_FALSE(Trace_ParseNts("NTS-KE begun h 10.0.0.1", &n));
  EXPECT_FALSE(Trace_ParseNts("NTS authenticated h 10.0.0.1 cookies", &n));
  EXPECT_FALSE(Trace_ParseNts("NTS NAK h", &n));
  EXPECT_FALSE(Trace_ParseNts("NTS authenticated h 10.0.0.1 cookies -1", &n));
  EXPECT_FALSE(NTP_Trace_ParsePacket("NTP_Packet h 10.0.0.1 [0 4 4]", &pk));
  EXPECT_FALSE(NTP_Trace_ParsePacket("NTP_Packet h 10.0.0.1", &pk));
  // A text as long as the longest packet text's buffer, end and all.
  EXPECT_FALSE(
      NTP_Trace_ParsePacket("NTP_Packet h 10.0.0.1 " + std::string(NTP_TOOL_TEXT_LEN, '0'), &pk));
}

}  // namespace
