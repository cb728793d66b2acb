// Kernel software timestamps through SO_TIMESTAMPING: the receive stamp in
// each datagram's control data, the transmit stamp on the error queue.

#include "platform/kstamp.h"

#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace {

constexpr std::int64_t NS = 1000000000;

// The software stamp of a SCM_TIMESTAMPING control message; 0 when empty.
std::int64_t stamp_ns(const cmsghdr *c) {
  scm_timestamping tss{};
  if (c->cmsg_len < CMSG_LEN(sizeof tss)) return 0;
  std::memcpy(&tss, CMSG_DATA(c), sizeof tss);
  return static_cast<std::int64_t>(tss.ts[0].tv_sec) * NS + tss.ts[0].tv_nsec;
}

bool is_stamp(const cmsghdr *c) {
  return c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPING;
}

// The age of a stamp at `now`, when it is one and in the trusted range.
int age_of(std::int64_t stamp, std::int64_t now, double *age) {
  if (stamp == 0) return 0;
  double a = static_cast<double>(now - stamp) * 1e-9;
  if (!(a >= KSTAMP_AGE_MIN && a <= KSTAMP_AGE_MAX)) return 0;
  *age = a;
  return 1;
}

// One message from the error queue, without waiting: its stamp (0 when it
// carries none), or -1 when the queue is empty.
std::int64_t errqueue_next(int fd) {
  unsigned char data[64];
  alignas(cmsghdr) unsigned char control[256];
  iovec iov{data, sizeof data};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return -1;
  std::int64_t stamp = 0;
  for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
    if (is_stamp(c)) stamp = stamp_ns(c);
  return stamp;
}

}  // namespace

int KStamp_Enable(int fd, bool transmit) {
  int flags = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE |
              SOF_TIMESTAMPING_OPT_TSONLY;
  if (transmit) flags |= SOF_TIMESTAMPING_TX_SOFTWARE;
  return setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags);
}

std::int64_t KStamp_KernelNow() {
  timespec ts{};
  (void)syscall(SYS_clock_gettime, CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * NS + ts.tv_nsec;
}

int KStamp_Receive(msghdr *msg, std::int64_t now, double *age) {
  std::int64_t stamp = 0;
  int others = 0;
  for (cmsghdr *c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(msg, c)) {
    if (is_stamp(c)) stamp = stamp_ns(c);
    else others++;
  }
  if (stamp != 0 && others == 0) {
    std::memset(msg->msg_control, 0, msg->msg_controllen);
    msg->msg_controllen = 0;
  }
  return age_of(stamp, now, age);
}

int KStamp_Transmit(int fd, std::int64_t now, double *age) {
  std::int64_t last = 0;
  for (std::int64_t s; (s = errqueue_next(fd)) >= 0;)
    if (s != 0) last = s;
  return age_of(last, now, age);
}

long KStamp_Drain(int fd) {
  long n = 0;
  while (errqueue_next(fd) >= 0) n++;
  return n;
}
