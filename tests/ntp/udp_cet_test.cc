// korvel-cet writes one control-message line for every datagram it receives.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "ntp/udp.h"
#include "tests/support/child.h"
#include "tests/support/test_clock.h"

namespace {

TEST(UdpCet, EveryDatagramWritesItsRxMsgLine) {
  InstallTestTimebase(5000.0);
  udp_socket *usc = UdpTimedSocket(nullptr);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(usc->fd, reinterpret_cast<sockaddr *>(&self), sizeof self), 0);
  socklen_t l = sizeof self;
  getsockname(usc->fd, reinterpret_cast<sockaddr *>(&self), &l);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sendto(fd, "abc", 3, 0, reinterpret_cast<sockaddr *>(&self), sizeof self);
  sendto(fd, "de", 2, 0, reinterpret_cast<sockaddr *>(&self), sizeof self);
  close(fd);
  child_result c = RunChild([&] {
    alignas(sockaddr_in) unsigned char src[128];
    unsigned sl = 0;
    timestamp ts;
    unsigned char buf[100];
    for (int i = 0; i < 3; i++)
      std::printf("%ld\n", UdpTimedRx(nullptr, usc, AF_INET, reinterpret_cast<sockaddr *>(src), &sl,
                                      &ts, buf, sizeof buf, 0.2));
  });
  EXPECT_EQ(c.out, "RX-msg: 0 0 0 \n3\nRX-msg: 0 0 0 \n2\n0\n");
}

}  // namespace
