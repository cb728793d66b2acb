// Any datagram through the decoder and, when it decodes, the packet filter,
// the combiner and the PLL; its text form must read back and write again to
// the same line.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>

#include "discipline/combine_delta.h"
#include "discipline/ntp_filter.h"
#include "discipline/pll_std.h"
#include "fuzz/fuzz_support.h"
#include "ntp/ntp_packet.h"
#include "ntp/ntp_peer.h"
#include "ntp/ntp_tools.h"
#include "tests/support/test_clock.h"

namespace {

ntp_peer *peer = nullptr;

void setup() {
  FuzzInit();
  InstallTestTimebase(1700000000.0);
  PLL_Init();
  NF_Init();
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(123);
  sin.sin_addr.s_addr = htonl(0x7f000001);
  peer = NTP_Peer_New("fuzz", reinterpret_cast<sockaddr *>(&sin), sizeof sin);
  NF_New(peer);
  peer->combiner = CD_AddSource(CD_New(), "fuzz", "127.0.0.1");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  // The first 48 bytes are the datagram when there are more; the next eight
  // give the local receive time's offset from the transmit time and the
  // clock's advance.
  std::size_t dlen = size > 56 ? 48 : size;
  ntp_packet *np = NTP_Packet_Unpack(peer->rx_pkt.get(), data, dlen);
  if (np == nullptr) return 0;
  std::uint32_t rx = 0, adv = 0;
  if (size >= 56) {
    std::memcpy(&rx, data + 48, 4);
    std::memcpy(&adv, data + 52, 4);
  }
  np->local_receive = np->ntp_transmit;
  TS_Add(&np->local_receive, (rx & 0x7fffffff) * 1e-9);
  FuzzCheckRoundTrip(*np);
  TestTB_Advance((adv & 0xffff) * 1e-3);
  // The clock records every step and slew; forget them, or they pile up.
  TestTB().steps.clear();
  TestTB().adjusts.clear();
  try {
    peer->filter_func(nullptr, peer);
  } catch (const fuzz_exit &) {
  }
  return 0;
}
