#include "ntp/ntp_tools.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/support/expect.h"

namespace {

const char *const kLine =
    "[0 4 4   2   6  -23 0.000442505 0.000411987 0x11223344 -31.875000000 "
    "1419342543.123456789 0.001234567 0.000012345 0.023456789]";

std::string format(const ntp_packet &p) {
  char buf[256];
  NTP_Tool_Format(buf, sizeof buf, &p);
  return buf;
}

ntp_packet example() {
  ntp_packet p{};
  p.magic = NTP_PACKET_MAGIC;
  p.ntp_leap = 0;
  p.ntp_version = 4;
  p.ntp_mode = 4;
  p.ntp_stratum = 2;
  p.ntp_poll = 6;
  p.ntp_precision = -23;
  TS_Double(&p.ntp_root_delay, 0.000442505);
  TS_Double(&p.ntp_root_dispersion, 0.000411987);
  const unsigned char refid[4] = {0x11, 0x22, 0x33, 0x44};
  std::memcpy(p.ntp_refid, refid, 4);
  TS_Nanosec(&p.ntp_origin, 1419342543, 123456789);
  p.ntp_reference = p.ntp_origin;
  TS_Add(&p.ntp_reference, -31.875);
  p.ntp_receive = p.ntp_origin;
  TS_Add(&p.ntp_receive, 0.001234567);
  p.ntp_transmit = p.ntp_receive;
  TS_Add(&p.ntp_transmit, 0.000012345);
  p.local_receive = p.ntp_transmit;
  TS_Add(&p.local_receive, 0.023456789);
  return p;
}

TEST(PacketText, ExampleLineAndBack) {
  std::string line = format(example());
  EXPECT_EQ(line, kLine);
  EXPECT_EQ(line.size(), 126u);
  ntp_packet back{};
  ASSERT_EQ(NTP_Tool_Scan(&back, kLine), 0);
  EXPECT_EQ(format(back), kLine);
  EXPECT_EQ(back.ntp_origin.sec, 1419342543u);
  EXPECT_EQ(back.ntp_origin.frac, 123456789ULL * TS_NSEC_MULT);
}

TEST(PacketText, TrailingTextIsIgnored) {
  ntp_packet back{};
  EXPECT_EQ(NTP_Tool_Scan(&back, (std::string(kLine) + " trailing\n").c_str()), 0);
}

TEST(PacketText, MissingLocalReceive) {
  ntp_packet p = example();
  p.local_receive = timestamp{};
  std::string line = format(p);
  EXPECT_EQ(line.substr(line.size() - 13), " 0.000000000]");
  ntp_packet back{};
  ASSERT_EQ(NTP_Tool_Scan(&back, line.c_str()), 0);
  EXPECT_EQ(back.local_receive.magic, TIMESTAMP_MAGIC);
  EXPECT_EQ(back.local_receive.sec, 0u);
  EXPECT_EQ(back.local_receive.frac, 0u);
  // A local receive time on a whole second is a time, and reads back.
  p.local_receive = {TIMESTAMP_MAGIC, 1419342544, 0};
  line = format(p);
  EXPECT_NE(line.substr(line.size() - 13), " 0.000000000]") << line;
  ASSERT_EQ(NTP_Tool_Scan(&back, line.c_str()), 0);
  EXPECT_EQ(back.local_receive.sec, 1419342544u);
  EXPECT_EQ(format(back), line);
}

TEST(PacketText, ClientRequest) {
  ntp_packet p;
  p.ntp_stratum = 9;
  EXPECT_EQ(NTP_Tool_Client_Req(&p), 0);
  EXPECT_EQ(p.magic, NTP_PACKET_MAGIC);
  EXPECT_EQ(p.ntp_leap, 3);
  EXPECT_EQ(p.ntp_version, 4);
  EXPECT_EQ(p.ntp_mode, 3);
  EXPECT_EQ(p.ntp_stratum, 0);
  EXPECT_EQ(p.ntp_poll, 4);
  EXPECT_EQ(p.ntp_precision, -6);
  EXPECT_EQ(p.ntp_root_delay.sec, 1u);
  EXPECT_EQ(p.ntp_root_dispersion.sec, 1u);
  EXPECT_EQ(p.ntp_origin.magic, TIMESTAMP_MAGIC);
  EXPECT_EQ(p.ntp_origin.sec, 0u);
  EXPECT_EQ(p.ntp_transmit.magic, 0u);  // encoding fills it in
  EXPECT_EQ(p.local_receive.magic, 0u);
}

TEST(PacketText, PrecisionIsFloored) {
  std::string line = kLine;
  line.replace(line.find(" -23 "), 5, " -6.5 ");
  ntp_packet back{};
  ASSERT_EQ(NTP_Tool_Scan(&back, line.c_str()), 0);
  EXPECT_EQ(back.ntp_precision, -7);
}

TEST(PacketText, MalformedLinesLeaveTheRecord) {
  const std::string l = kLine;
  auto with = [&](const std::string &from, const std::string &to) {
    std::string s = l;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const std::string bad[] = {
      l.substr(0, l.size() - 1),            // no "]"
      l.substr(0, l.size() - 1) + ")",      // not "]"
      with(" 0.023456789]", "]"),           // a field missing
      with("[0 ", "0 "),                    // no "["
      with("0.000442505", "-0.5"),          // negative root delay
      with("0.000411987", "nan"),           // NaN root dispersion
      with(".123456789 ", ".1000000000 "),  // nanoseconds out of range
      with("0x11223344", "zz"),             // not hexadecimal
      "",
      // Values no record can hold: an input must never reach an undefined
      // conversion.
      with("0.000442505", "1e300"),
      with("-31.875000000", "-1e300"),
      with("0.001234567", "inf"),
      with("0.000012345", "-1419342544"),
      with(" 0.023456789]", " nan]"),
      with(" -23 ", " 1e9 "),
  };
  for (const auto &s : bad) {
    ntp_packet keep{};
    keep.ntp_stratum = 9;
    EXPECT_EQ(NTP_Tool_Scan(&keep, s.c_str()), -1) << s;
    EXPECT_EQ(keep.ntp_stratum, 9) << s;
    EXPECT_EQ(keep.magic, 0u) << s;
  }
}

// Found by fuzzing: lines the writer produced that the reader refused.
TEST(PacketText, WrittenLinesReadBack) {
  // A reference time at the very start of 1970, just before the origin.
  const char *at_epoch =
      "[3 4 3   0   4   -6 1.000000000 1.000000000 0x00eb0000 -0.002009063 0.002009063 "
      "4287627263.997991085 -2489721636.613330841 0.000000000]";
  ntp_packet p{};
  ASSERT_EQ(NTP_Tool_Scan(&p, at_epoch), 0);
  EXPECT_EQ(p.ntp_reference.sec, 0u);
  char buf[256];
  NTP_Tool_Format(buf, sizeof buf, &p);
  ntp_packet q{};
  EXPECT_EQ(NTP_Tool_Scan(&q, buf), 0) << buf;
  // A root dispersion beyond what the signed seconds of the text can show is
  // refused on reading, rather than written as a negative number.
  ntp_packet keep{};
  EXPECT_EQ(NTP_Tool_Scan(&keep, "[0 4 3 2 4 0 0 0x7p61 1 .6 0.8.0 .15 1]"), -1);
  EXPECT_EQ(NTP_Tool_Scan(&keep, "[0 4 3 2 4 0 0 0x7p60 1 .6 0.8.0 .15 1]"), 0);
  NTP_Tool_Format(buf, sizeof buf, &keep);
  EXPECT_EQ(NTP_Tool_Scan(&q, buf), 0) << buf;
}

// The written spelling is read by a path of its own, every other one by
// scanf. A blank after "[" is one that only scanf takes, so each line below
// is read both ways and must give the same packet, or fail both ways.
TEST(PacketText, WrittenSpellingReadsAsScanfReadsIt) {
  auto swap = [](const std::string &from, const std::string &to) {
    std::string s = kLine;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const std::string lines[] = {
      kLine,
      swap("0.000442505", "4.42505e-4"),  // exponent
      swap("0.000442505", "4.42505E-04"),
      swap("-31.875000000", "-31.875"),  // short fraction
      swap("-31.875000000", "-.5"),
      swap("0.001234567", "+0.5"),    // sign
      swap("0.001234567", "5."),      // bare point
      swap("0.001234567", "1.2.3"),   // a second point
      swap("0.001234567", "1e+"),     // an exponent without digits
      swap("0.001234567", "0x1p-3"),  // hexadecimal real
      swap("0.000012345", "inf"),
      swap(" -23 ", " -23.9 "),                 // a fraction in the precision
      swap("0x11223344", "0x0011223344"),       // more than eight hex digits
      swap("0x11223344", "0X11223344"),         // capital X
      swap("0x11223344", "11223344"),           // no 0x
      swap("0x11223344", "0xABCDEF12"),         // capital digits
      swap("1419342543.", "4294967295."),       // the largest second
      swap("1419342543.", "4294967296."),       // beyond it: scanf wraps
      swap("1419342543.", "01419342543."),      // a leading zero, eleven digits
      swap("[0 4 4", "[0 4  4"),                // two blanks
      swap("4   2   6", "4\t2   6"),            // a tab
      swap(" 0.023456789]", " 0.023456789 ]"),  // a blank before "]"
      swap(" 0.023456789]", " 0.023456789"),    // no "]"
  };
  for (const std::string &line : lines) {
    std::string other = "[ " + line.substr(1);
    ntp_packet a{}, b{};
    int ra = NTP_Tool_Scan(&a, line.c_str());
    int rb = NTP_Tool_Scan(&b, other.c_str());
    ASSERT_EQ(ra, rb) << line;
    if (ra != 0) continue;
    EXPECT_EQ(format(a), format(b)) << line;
    EXPECT_EQ(a.local_receive.sec, b.local_receive.sec) << line;
    EXPECT_EQ(a.local_receive.frac, b.local_receive.frac) << line;
  }
}

TEST(PacketText, FormatAssertions) {
  ntp_packet p = example();
  char small[80];
  // The origin field ends past the buffer: caught right after it.
  ExpectAssertIn([&] { NTP_Tool_Format(small, 80, &p); }, "p < e");
  // Already past the end when a field starts.
  ExpectAssertIn([&] { NTP_Tool_Format(small, 60, &p); }, "*bp < e");
  ntp_packet bad = p;
  bad.magic = 0;
  char buf[256];
  ExpectAssertIn([&] { NTP_Tool_Format(buf, sizeof buf, &bad); }, "(pkt)->magic == 0x78b7f0be");
}

}  // namespace
