// What stamping NTP packets in user space costs beside the kernel's software
// timestamps (SO_TIMESTAMPING): sends COUNT client requests (every INTERVAL
// seconds) to SERVER:123 and stamps each exchange both ways, as the client
// does it (the clock read before sendto, and after poll wakes, before
// recvmsg) and as the kernel does (its transmit stamp from the error queue,
// its receive stamp in the reply's control message). Prints the transmit
// stamp's lead (kernel minus user), the receive stamp's lag (user minus
// kernel), and the error they make in the offset, (lead - lag) / 2, as mean,
// median, p95 and maximum in microseconds. A measurement only.
//   stamp_cost SERVER [COUNT [INTERVAL]]
#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/stats.h"

namespace {

double ts_sec(const timespec &ts) {
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts_sec(ts);
}

// The software stamp in a message's control data, or NaN.
double stamp_of(msghdr *msg) {
  for (cmsghdr *c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPING) {
      scm_timestamping tss{};
      std::memcpy(&tss, CMSG_DATA(c), sizeof tss);
      return ts_sec(tss.ts[0]);
    }
  }
  return NAN;
}

void print(const char *what, std::vector<double> v) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  double peak = std::max(std::fabs(v.front()), std::fabs(v.back()));
  std::printf("%-26s mean %8.2f  median %8.2f  p95 %8.2f  max|x| %8.2f us  (%zu)\n", what,
              sum / static_cast<double>(v.size()) * 1e6, Stats_Median(v) * 1e6,
              Stats_Percentile(v, 0.95) * 1e6, peak * 1e6, v.size());
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: stamp_cost SERVER [COUNT [INTERVAL]]\n");
    return 2;
  }
  int count = argc > 2 ? std::atoi(argv[2]) : 200;
  double interval = argc > 3 ? std::atof(argv[3]) : 0.05;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(123);
  if (inet_pton(AF_INET, argv[1], &sa.sin_addr) != 1) {
    std::fprintf(stderr, "stamp_cost: numeric IPv4 address only\n");
    return 2;
  }
  int flags = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_TX_SOFTWARE |
              SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_TSONLY | SOF_TIMESTAMPING_OPT_ID;
  if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) != 0) {
    std::perror("SO_TIMESTAMPING");
    return 1;
  }
  if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    std::perror("connect");
    return 1;
  }
  std::vector<double> lead, lag, err;
  for (int i = 0; i < count; i++) {
    unsigned char req[48] = {0x23};  // version 4, client
    double t1 = now();
    if (send(fd, req, sizeof req, 0) != static_cast<ssize_t>(sizeof req)) continue;
    double k1 = NAN, k4 = NAN, t4 = NAN;
    unsigned char buf[128], control[256];
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    auto reset = [&] {
      msg = msghdr{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
    };
    // On loopback the transmit stamp is queued by the time send returns;
    // taken now, so the reply's wake-up is the only one the receive sees.
    for (int tries = 0; tries < 1000 && std::isnan(k1); tries++) {
      reset();
      if (recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) >= 0) k1 = stamp_of(&msg);
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) > 0 && (p.revents & POLLIN)) {
      t4 = now();  // as the client stamps: after the wake, before recvmsg
      reset();
      if (recvmsg(fd, &msg, MSG_DONTWAIT) >= 48) k4 = stamp_of(&msg);
    }
    if (!std::isnan(k1) && !std::isnan(k4) && !std::isnan(t4)) {
      lead.push_back(k1 - t1);
      lag.push_back(t4 - k4);
      err.push_back(((k1 - t1) - (t4 - k4)) / 2);
    }
    usleep(static_cast<useconds_t>(interval * 1e6));
  }
  print("transmit lead (k - user)", lead);
  print("receive lag (user - k)", lag);
  print("offset error (lead-lag)/2", err);
  return 0;
}
