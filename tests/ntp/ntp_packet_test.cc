#include "ntp/ntp_packet.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "ntp/ntp_tools.h"
#include "tests/support/expect.h"
#include "tests/support/test_clock.h"

namespace {

TEST(NtpPacket, ClientRequestBytes) {
  InstallTestTimebase(1700000000.5);
  ntp_packet req;
  NTP_Tool_Client_Req(&req);
  unsigned char b[48];
  ASSERT_EQ(NTP_Packet_Pack(b, sizeof b, &req), 48);
  const unsigned char want[40] = {0xe3, 0x00, 0x04, 0xfa, 0,    1,    0,    0,    0,    1,
                                  0,    0,    0,    0,    0,    0,    0x83, 0xaa, 0x7e, 0x80,
                                  0,    0,    0,    0,    0x83, 0xaa, 0x7e, 0x80, 0,    0,
                                  0,    0,    0x83, 0xaa, 0x7e, 0x80, 0,    0,    0,    0};
  EXPECT_EQ(std::memcmp(b, want, 40), 0);
  // 1700000000 + 2208988800 = 0xe8fe6f80 (mod 2^32), half a second.
  const unsigned char xmit[8] = {0xe8, 0xfe, 0x6f, 0x80, 0x80, 0, 0, 0};
  EXPECT_EQ(std::memcmp(b + 40, xmit, 8), 0);
}

TEST(NtpPacket, TransmitKeepsExactlyWhatWentOnTheWire) {
  InstallTestTimebase(1700000000);
  TestTB().now.frac = 0x123456789abcdef0ULL;
  ntp_packet req;
  NTP_Tool_Client_Req(&req);
  unsigned char b[48];
  NTP_Packet_Pack(b, sizeof b, &req);
  ntp_packet back;
  ASSERT_EQ(NTP_Packet_Unpack(&back, b, 48), &back);
  EXPECT_EQ(back.ntp_transmit.sec, req.ntp_transmit.sec);
  EXPECT_EQ(back.ntp_transmit.frac, req.ntp_transmit.frac);
  EXPECT_EQ(req.ntp_transmit.sec, 1700000000u);
  EXPECT_EQ(req.ntp_transmit.frac, 0x1234567800000000ULL);
}

TEST(NtpPacket, Decode) {
  unsigned char b[48] = {};
  b[0] = 0x24;  // leap 0, version 4, mode 4
  b[1] = 2;
  b[2] = 0xff;
  b[3] = 0xfa;
  b[4] = 0x00;
  b[5] = 0x01;
  b[6] = 0x80;
  b[7] = 0x00;  // 1.5 s
  std::memset(b + 32, 0xff, 4);
  ntp_packet *np = NTP_Packet_Unpack(nullptr, b, 48);
  ASSERT_NE(np, nullptr);
  EXPECT_EQ(np->magic, NTP_PACKET_MAGIC);
  EXPECT_EQ(np->ntp_leap, 0);
  EXPECT_EQ(np->ntp_version, 4);
  EXPECT_EQ(np->ntp_mode, 4);
  EXPECT_EQ(np->ntp_stratum, 2);
  EXPECT_EQ(np->ntp_poll, 255);
  EXPECT_EQ(np->ntp_precision, -6);
  EXPECT_EQ(np->ntp_root_delay.sec, 1u);
  EXPECT_EQ(np->ntp_root_delay.frac, 1ULL << 63);
  // Eight zero bytes: 2036-02-07 06:28:16 UTC; NTP second 0xffffffff one less.
  EXPECT_EQ(np->ntp_origin.sec, 2085978496u);
  EXPECT_EQ(np->ntp_origin.frac, 0u);
  EXPECT_EQ(np->ntp_receive.sec, 2085978495u);
  EXPECT_EQ(np->local_receive.magic, 0u);
  EXPECT_EQ(np->local_receive.sec, 0u);
  std::free(np);
}

TEST(NtpPacket, WrongLengthsLeaveTheRecord) {
  unsigned char b[49] = {};
  ntp_packet keep{};
  keep.ntp_stratum = 9;
  EXPECT_EQ(NTP_Packet_Unpack(&keep, b, 47), nullptr);
  EXPECT_EQ(NTP_Packet_Unpack(&keep, b, 49), nullptr);
  EXPECT_EQ(keep.ntp_stratum, 9);
  EXPECT_EQ(keep.magic, 0u);
}

TEST(NtpPacket, ShortFormat) {
  InstallTestTimebase(1.0);
  ntp_packet p;
  NTP_Tool_Client_Req(&p);
  TS_Double(&p.ntp_root_delay, 65535.99);
  unsigned char b[48];
  NTP_Packet_Pack(b, 48, &p);
  EXPECT_EQ(b[4], 0xff);
  EXPECT_EQ(b[5], 0xff);
  EXPECT_EQ(b[6], 0xfd);
  EXPECT_EQ(b[7], 0x70);
  TS_Double(&p.ntp_root_delay, 65536.0);
  ExpectAssertIn([&] { NTP_Packet_Pack(b, 48, &p); }, "ts->sec < 65536");
}

TEST(NtpPacket, PackAssertions) {
  InstallTestTimebase(1.0);
  ntp_packet p;
  NTP_Tool_Client_Req(&p);
  unsigned char b[48];
  ExpectAssertIn([&] { NTP_Packet_Pack(b, 47, &p); }, "len >= 48");
  ExpectAssertIn([&] { NTP_Packet_Pack(nullptr, 48, &p); }, "(ptr) != 0");
  ntp_packet bad = p;
  bad.ntp_stratum = 15;
  ExpectAssertIn([&] { NTP_Packet_Pack(b, 48, &bad); }, "np->ntp_stratum < 15");
  bad = p;
  bad.ntp_version = 8;
  ExpectAssertIn([&] { NTP_Packet_Pack(b, 48, &bad); }, "np->ntp_version < 8");
  bad.magic = 1;
  ExpectAssertIn([&] { NTP_Packet_Pack(b, 48, &bad); }, "(np)->magic == 0x78b7f0be");
}

}  // namespace
