/*
 * Feeds hand-made server replies to the NTP filter and checks what it rejects, how it classifies
 * the rest and what it passes on. reply() fills the peer's receive packet, run() calls the filter
 * through the peer and returns the trace of that call alone, and record() stands in for the
 * combiner, collecting each estimate in samples. The filter keeps running averages between calls,
 * so the order of replies within a test matters; raising TB_generation makes it start them afresh.
 */
#include "discipline/ntp_filter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/param.h"
#include "discipline/combine_delta.h"
#include "ntp/ntp_peer.h"
#include "tests/support/expect.h"
#include "tests/support/trace_capture.h"

namespace {

struct sample {
  double trust, lo, mid, hi;
};
// At file level because record() is a plain function pointer and cannot capture the fixture; SetUp
// empties it.
std::vector<sample> samples;
void record(ocx *, combiner_handle *, double t, double lo, double mid, double hi) {
  samples.push_back({t, lo, mid, hi});
}

class Filter : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { NF_Init(); }
  void SetUp() override {
    samples.clear();
    TB_generation++;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(123);
    sin.sin_addr.s_addr = inet_addr("192.0.2.7");
    peer = NTP_Peer_New("srv", reinterpret_cast<sockaddr *>(&sin), sizeof sin);
    nf = NF_New(peer);
    // The name and address here and in NTP_Peer_New appear in the trace, and code_of() and the
    // prefix checks match them literally. The handle is a fixture member so that peer->combiner
    // stays valid for the whole test.
    handle = combiner_handle{COMBINER_HANDLE_MAGIC, record, nullptr, "srv", "192.0.2.7"};
    peer->combiner = &handle;
  }
  // A reply: the request left at T1 = 100000 local, the server's clock reads
  // T1 - offset, with outbound delay `out`, return delay `back`, and 2^-13 s
  // in the server. With binary fractions for all three every bound is exact.
  void reply(double offset, double out, double back, int stratum = 2) {
    // The filter's bounds follow as lo = origin - receive = offset - out, and hi = local_receive -
    // transmit = offset + back. For reply(0.002, 0.001, 0.003) they are 0.001 and 0.005, with
    // midpoint 0.003.
    ntp_packet &p = *peer->rx_pkt;
    p = ntp_packet{};
    p.magic = NTP_PACKET_MAGIC;
    p.ntp_version = 4;
    p.ntp_mode = 4;
    p.ntp_stratum = static_cast<std::uint8_t>(stratum);
    TS_Double(&p.ntp_origin, 100000.0);
    TS_Double(&p.ntp_receive, 100000.0 - offset + out);
    // The time in the server must be above zero, as a transmit time equal to the receive time is
    // refused.
    TS_Double(&p.ntp_transmit, 100000.0 - offset + out + 0x1p-13);
    TS_Double(&p.ntp_reference, 100000.0 - offset - 10);
    TS_Double(&p.local_receive, 100000.0 + out + 0x1p-13 + back);
  }
  std::string run() {
    // Drops whatever was traced earlier, so the result covers this call only.
    trace.take();
    peer->filter_func(nullptr, peer);
    return trace.take();
  }
  ntp_packet &pkt() { return *peer->rx_pkt; }
  int code_of(const std::string &t) {
    auto at = t.find("NTP_Filter srv 192.0.2.7 ");
    // The text searched for is 25 characters long, so the one-digit outcome comes right after it.
    // 0 means the filter wrote no such line, as for a rejected reply.
    return at == std::string::npos ? 0 : t[at + 25] - '0';
  }
  ntp_peer *peer = nullptr;
  ntp_filter *nf = nullptr;
  combiner_handle handle{};
  TraceCapture trace;
};

// The first three cases each break two rules at once, and the expected message shows which check
// comes first: leap 3 silently before version, version before mode, mode before stratum.
TEST_F(Filter, SanityChecksInOrder) {
  struct {
    void (*tweak)(ntp_packet &);
    const char *message;  // after the NTP_Packet line; "" for silence
  } cases[] = {
      {[](ntp_packet &p) {
         p.ntp_leap = 3;
         p.ntp_version = 2;
       },
       ""},
      {[](ntp_packet &p) {
         p.ntp_version = 2;
         p.ntp_mode = 3;
       },
       "NF Bad version 2\n"},
      {[](ntp_packet &p) {
         p.ntp_mode = 3;
         p.ntp_stratum = 0;
       },
       "NF Bad mode 3\n"},
      {[](ntp_packet &p) { p.ntp_stratum = 0; }, "NF Bad stratum 0\n"},
      {[](ntp_packet &p) { p.ntp_stratum = 16; }, "NF Bad stratum 16\n"},
      {[](ntp_packet &p) { p.ntp_transmit = p.ntp_receive; }, "NF rx after tx 0.000e+00\n"},
      {[](ntp_packet &p) {
         p.ntp_reference = p.ntp_transmit;
         // 3 ns after the transmit time is refused, while BoundaryRepliesPass shows that 1 ns is
         // still let through.
         TS_Add(&p.ntp_reference, 3e-9);
       },
       "NF ref after tx -3.000e-09\n"},
      {[](ntp_packet &p) {
         p.ntp_reference = p.ntp_transmit;
         TS_Add(&p.ntp_reference, -2049);
       },
       "NF ancient ref 2.049e+03\n"},
  };
  for (auto &c : cases) {
    reply(0, 0.001, 0.001);
    c.tweak(pkt());
    std::string t = run();
    auto nl = t.find('\n');
    ASSERT_NE(nl, std::string::npos);
    // The packet line is traced for rejected replies too; the reason, if there is one, follows it.
    EXPECT_EQ(t.substr(0, 26), "NTP_Packet srv 192.0.2.7 [");
    EXPECT_EQ(t.substr(nl + 1), c.message);
  }
  EXPECT_TRUE(samples.empty());
  // Rejected replies reach neither the combiner nor the averages.
  EXPECT_EQ(nf->samples, 0);
}

TEST_F(Filter, BoundaryRepliesPass) {
  struct {
    void (*tweak)(ntp_packet &);
  } cases[] = {
      {[](ntp_packet &p) { p.ntp_version = 3; }},
      {[](ntp_packet &p) { p.ntp_stratum = 15; }},
      {[](ntp_packet &p) {
        p.ntp_reference = p.ntp_transmit;
        TS_Add(&p.ntp_reference, 1e-9);
      }},
      {[](ntp_packet &p) {
        p.ntp_reference = p.ntp_transmit;
        TS_Add(&p.ntp_reference, -2048);
      }},
  };
  for (auto &c : cases) {
    reply(0, 0.001, 0.001);
    c.tweak(pkt());
    EXPECT_NE(run().find("NTP_Filter "), std::string::npos);
  }
  EXPECT_EQ(samples.size(), 4u);
  // Stratum 15 passes the checks and still reaches the combiner, but with no trust; the stratum 2
  // reply before it carries 0.5.
  EXPECT_EQ(samples[1].trust, 0.0);  // stratum 15
  EXPECT_EQ(samples[0].trust, 0.5);
}

TEST_F(Filter, FirstSampleAfterAReset) {
  reply(0.002, 0.001, 0.003);
  std::string t = run();
  EXPECT_EQ(nf->samples, 1);
  EXPECT_NEAR(nf->lo, 0.002 - 0.001, 1e-9);
  EXPECT_NEAR(nf->hi, 0.002 + 0.003, 1e-9);
  // The first sample becomes the average as it stands.
  EXPECT_EQ(nf->lo_avg, nf->lo);
  EXPECT_EQ(nf->hi_avg, nf->hi);
  EXPECT_EQ(nf->mid_avg, nf->mid);
  // hi, 0.005, does lie above its zero limit, but with so few samples that alone does not give
  // outcome 3.
  EXPECT_EQ(code_of(t), 4);  // lo > 0: not below the zeroed average
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].trust, 0.5);
  EXPECT_NEAR(samples[0].mid, 0.003, 1e-9);
  // lo < 0 < hi: both beyond the zeroed limits, outcome 1.
  TB_generation++;
  reply(0, 0.001, 0.001, 1);
  t = run();
  EXPECT_EQ(nf->samples, 1);
  EXPECT_EQ(code_of(t), 1);
  EXPECT_EQ(samples.back().trust, 1.0);
}

TEST_F(Filter, TraceLine) {
  // lo, mid, hi; the limits from the zeroed averages; the new mid average.
  reply(0.002, 0.001, 0.003);
  // The limits are taken before this sample enters the averages, so both print as 0, while the mid
  // average printed between them already includes it and shows 3.000e-03.
  std::string t = run();
  EXPECT_NE(t.find("NTP_Filter srv 192.0.2.7 4 1.000e-03 3.000e-03 5.000e-03 0.000e+00 "
                   "3.000e-03 0.000e+00\n"),
            std::string::npos)
      << t;
}

// Outcomes 2 and 3 mean that only one path was slow. The estimate is then the mid average plus how
// far the bound of the good path has moved from its own average, instead of the midpoint, which
// the spike would drag along.
TEST_F(Filter, OutboundSpikeUsesTheReturnPath) {
  // A steady server 2^-8 s behind, 2^-10 s each way: lo 2^-8 - 2^-10, hi
  // 2^-8 + 2^-10, no deviation.
  for (int i = 0; i < 8; i++) {
    reply(0x1p-8, 0x1p-10, 0x1p-10);
    EXPECT_EQ(code_of(run()), 4);
  }
  reply(0x1p-8, 0x1p-5, 0x1p-10);  // 2^-5 s outbound
  std::string t = run();
  EXPECT_EQ(code_of(t), 2) << t;
  EXPECT_EQ(nf->lo, -0.02734375);   // 2^-8 - 2^-5
  EXPECT_EQ(nf->hi, 0.0048828125);  // as steady
  // The return path's estimate, 2^-8, not the midpoint -0.01123046875.
  EXPECT_EQ(nf->mid, 0.00390625);
  EXPECT_EQ(samples.back().mid, 0.00390625);
  // The spike enters the averages with weight 1/9^2:
  // (80 * 0.0029296875 - 0.02734375) / 81.
  EXPECT_DOUBLE_EQ(nf->lo_avg, 0.0025559413580246914);
  // And the return path: outcome 3, the estimate the mid average (2^-8) plus
  // how far lo lies above its average.
  reply(0x1p-8, 0x1p-10, 0x1p-5);
  t = run();
  EXPECT_EQ(code_of(t), 3) << t;
  // 0.00390625 + (0.0029296875 - 0.0025559414). The mid average is still 2^-8, because the
  // previous spike's substituted estimate equalled it.
  EXPECT_NEAR(nf->mid, 0.004279996141975309, 1e-15);
}

TEST_F(Filter, ShortAverageNeverSubstitutes) {
  child_result r = RunChild([&] {
    // Caps the sample count at 3, which is too few for the filter to replace a midpoint.
    Param_Tweak(nullptr, "ntp_filter_average=3");
    double jitter[] = {0.0010, 0.0011, 0.0009, 0.0010, 0.0011};
    for (double j : jitter) {
      reply(0.005, j, j);
      run();
    }
    // 50 ms outbound puts lo at -0.045, far below its average of about 0.004, yet the outcome
    // stays 4.
    reply(0.005, 0.050, 0.001);
    // The count has already reached its cap, so it prints as 3 whether it is read before or after
    // run().
    std::printf("%g %d\n", nf->samples, code_of(run()));
  });
  EXPECT_EQ(r.out, "3 4\n");
}

TEST_F(Filter, NewGenerationResetsTheAverages) {
  for (int i = 0; i < 5; i++) {
    reply(0.005, 0.001, 0.001);
    run();
  }
  EXPECT_EQ(nf->samples, 5);
  TB_generation++;
  reply(0.1, 0.001, 0.001);
  run();
  // Without the reset the count would be 6 and lo_avg a blend of 0.004 and 0.099.
  EXPECT_EQ(nf->samples, 1);
  EXPECT_NEAR(nf->lo_avg, 0.099, 1e-9);
}

TEST_F(Filter, ParameterTable) {
  // A name without "=value" is a query: the parameter's table goes to stderr and the program stops
  // with a failure.
  child_result r = RunChild([] { Param_Tweak(nullptr, "ntp_filter_threshold"); });
  EXPECT_EQ(r.err,
            "Parameter:\n\tntp_filter_threshold\nMinimum:\n\t1.000e-02\nMaximum:\n\t1.000e+01\n"
            "Default:\n\t3.000e+00\nDescription:\n"
            "\tPacket delays exceeding the average by this factor are\n"
            "\tuntrustworthy.  Setting this too high increases noise from\n"
            "\t(mild) congestion.  Setting it too low throws away adequate\n"
            "\ttimestamps.\n\n"
            "Failure: Stopping after parameter query.\n\n");
}

}  // namespace
