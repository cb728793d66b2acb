// The timed UDP transport on the native socket calls.

#include "ntp/udp.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/check.h"
#include "core/ocx_stdio.h"
#include "core/variant.h"
#include "platform/apoll.h"
#include "platform/kstamp.h"

bool Udp_kernel_stamps = false;
bool Udp_kernel_send_stamps = true;

struct udp_kstamps {
  bool tx_wanted;   // the kernel stamps what is sent too (Udp_kernel_send_stamps)
  bool tx_pending;  // a request went out and its stamp is not read yet
  bool tx_ok, rx_ok;
  timestamp tx, rx;
};

namespace {

constexpr std::size_t CONTROL_LEN = 1024;
// The receive buffer asked for (the kernel caps it at its own limit): room
// for a poll's worth of foreign traffic besides the reply.
constexpr int RCVBUF_BYTES = 1 << 20;

// A flagged datagram is said once per request (Udp_Drain starts one): a
// flood of them would fill the debug channel. The rest are only counted.
bool flag_said = false;
long flag_unsaid = 0;

// The control messages, one debug line each.
void rx_walk_control(ocx *o, const unsigned char *ctl, std::size_t ctl_len) {
  constexpr std::size_t hdr = CMSG_LEN(0);
  std::size_t at = 0;
  while (at + sizeof(cmsghdr) <= CONTROL_LEN) {
    cmsghdr cm;
    std::memcpy(&cm, ctl + at, sizeof cm);
    std::size_t clen = cm.cmsg_len;
    Put(o, OCX_DEBUG, "RX-msg: %d %d %u ", cm.cmsg_level, cm.cmsg_type,
        static_cast<unsigned>(clen));
    std::size_t data = clen > hdr ? clen - hdr : 0;
    if (data > CONTROL_LEN - at - hdr) data = CONTROL_LEN - at - hdr;
    PutHex(o, OCX_DEBUG, ctl + at + hdr, static_cast<long>(data));
    Put(o, OCX_DEBUG, "\n");
    if (at + hdr + clen > ctl_len || clen < hdr) break;
    at += (clen + sizeof(std::size_t) - 1) & ~(sizeof(std::size_t) - 1);
  }
}

// The time base's reading beside the kernel clock's (the middle of two
// readings around it): a kernel stamp's age from there converts it. A pair
// torn apart by a preemption is read again.
void tb_beside_kernel(timestamp *tb, std::int64_t *kernel) {
  for (int tries = 0;; tries++) {
    std::int64_t a = KStamp_KernelNow();
    (void)TB_Now(tb);
    std::int64_t b = KStamp_KernelNow();
    *kernel = a + (b - a) / 2;
    if (b - a < 20000 || tries == 2) return;
  }
}

// The transmit stamp, once the kernel has queued it.
void take_tx(const udp_socket *usc) {
  udp_kstamps *ks = usc->ks;
  timestamp tb;
  std::int64_t k = 0;
  tb_beside_kernel(&tb, &k);
  double age = 0;
  if (KStamp_Transmit(usc->fd, k, &age) != 1) return;
  ks->tx = tb;
  TS_Add(&ks->tx, -age);
  ks->tx_ok = true;
  ks->tx_pending = false;
}

}  // namespace

udp_socket *UdpTimedSocket(ocx *o) {
  auto *usc = static_cast<udp_socket *>(std::calloc(1, sizeof(udp_socket)));
  Assert(usc != nullptr, "(usc) != 0");
  usc->magic = UDP_SOCKET_MAGIC;
  usc->fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (usc->fd < 0) Fail(o, 1, "socket(2) failed");
  (void)setsockopt(usc->fd, SOL_SOCKET, SO_RCVBUF, &RCVBUF_BYTES, sizeof RCVBUF_BYTES);
  if (Udp_kernel_stamps) {
    if (KStamp_Enable(usc->fd, Udp_kernel_send_stamps) == 0) {
      usc->ks = static_cast<udp_kstamps *>(std::calloc(1, sizeof(udp_kstamps)));
      Assert(usc->ks != nullptr, "(usc->ks) != 0");
      usc->ks->tx_wanted = Udp_kernel_send_stamps;
    } else {
      Put(o, OCX_DIAG, "Warning: kernel timestamps refused (%s); stamping in user space\n",
          std::strerror(errno));
    }
  }
  return usc;
}

long UdpTimedRx(ocx *o, const udp_socket *usc, int family, sockaddr *ss, unsigned *sl,
                timestamp *ts, void *buf, std::size_t len, double timeout) {
  CheckObj(usc, UDP_SOCKET_MAGIC, "usc");
  Assert(ss != nullptr, "(ss) != 0");
  Assert(sl != nullptr, "(sl) != 0");
  Assert(ts != nullptr, "(ts) != 0");
  Assert(buf != nullptr, "(buf) != 0");
  Assert(len > 0, "len > 0");
  if (family != AF_INET) Wrong("Wrong family in UdpTimedRx");

  int total = -1;
  if (timeout != 0.0) {
    long ms = std::lround(timeout * 1000.0);
    total = ms < 0 ? 0 : static_cast<int>(ms);
  }
  // A wait cut short by a signal resumes with the time left, not afresh.
  korvel::poll_deadline deadline = korvel::poll_deadline_in(total);
  int wait = total;
  for (;;) {
    korvel::pollfd pfd{usc->fd, korvel::POLLIN, 0};
    int r = korvel::poll(&pfd, 1, wait);
    if (r < 0 && errno != EINTR) Fail(o, 1, "poll(2) failed\n");
    wait = korvel::poll_time_left(deadline);
    if (r < 0) continue;  // interrupted: resumed with the time left
    if (r == 0) return 0;

    timestamp now;
    std::int64_t kernel_now = 0;
    if (usc->ks != nullptr) tb_beside_kernel(&now, &kernel_now);
    else (void)TB_Now(&now);
    alignas(cmsghdr) unsigned char control[CONTROL_LEN] = {};
    iovec iov{buf, len};
    msghdr msg{};
    msg.msg_name = ss;
    msg.msg_namelen = UDP_ADDR_AREA;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = CONTROL_LEN;
    ssize_t n = recvmsg(usc->fd, &msg, MSG_DONTWAIT);
    // Readable, but the datagram is gone (dropped for a bad checksum) or
    // empty, or only the error queue holds something (a transmit stamp):
    // nothing arrived yet, wait on with the time left. The error queue is
    // emptied, or it would wake every wait.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (usc->ks != nullptr) {
        if (usc->ks->tx_pending) take_tx(usc);
        else (void)KStamp_Drain(usc->fd);
      }
      continue;
    }
    if (n == 0) continue;
    if (n < 0) return UDP_RX_FAILED;
    *ts = now;
    *sl = msg.msg_namelen;
    if (udp_kstamps *ks = usc->ks) {
      double age = 0;
      ks->rx_ok = KStamp_Receive(&msg, kernel_now, &age) == 1;
      ks->rx = now;
      TS_Add(&ks->rx, -age);
    }
    if (msg.msg_flags != 0) {
      if (!flag_said) Put(o, OCX_DEBUG, "msg_flags = 0x%x\n", static_cast<unsigned>(msg.msg_flags));
      else flag_unsaid++;
      flag_said = true;
      return UDP_RX_FLAGGED;
    }
    if (msg.msg_controllen == 0 && !VARIANT_CET) return n;
    rx_walk_control(o, control, msg.msg_controllen);
    return n;
  }
}

long Udp_FlaggedUnsaid() { return flag_unsaid; }

long Udp_Drain(const udp_socket *usc) {
  CheckObj(usc, UDP_SOCKET_MAGIC, "usc");
  flag_said = false;
  flag_unsaid = 0;
  long n = 0;
  unsigned char buf[1];
  // A datagram longer than the buffer is dropped whole all the same.
  while (recv(usc->fd, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC) >= 0) n++;
  if (udp_kstamps *ks = usc->ks) {
    // Stamps of earlier requests answer nothing now.
    (void)KStamp_Drain(usc->fd);
    const bool wanted = ks->tx_wanted;
    *ks = udp_kstamps{};
    ks->tx_wanted = wanted;
  }
  return n;
}

long Udp_Send(ocx *, const udp_socket *usc, const sockaddr *ss, unsigned sl, const void *buf,
              std::size_t len) {
  CheckObj(usc, UDP_SOCKET_MAGIC, "usc");
  Assert(ss != nullptr, "(ss) != 0");
  Assert(sl != 0, "(sl) != 0");
  Assert(buf != nullptr, "(buf) != 0");
  Assert(len != 0, "(len) != 0");
  if (ss->sa_family != AF_INET) Wrong("Wrong AF_");
  long sent = sendto(usc->fd, buf, len, 0, ss, sl);
  if (udp_kstamps *ks = usc->ks; ks != nullptr && sent >= 0 && ks->tx_wanted) {
    int e = errno;
    ks->tx_ok = false;
    ks->tx_pending = true;
    take_tx(usc);
    errno = e;
  }
  return sent;
}

int Udp_KernelStamps(const udp_socket *usc, timestamp *sent, timestamp *received) {
  CheckObj(usc, UDP_SOCKET_MAGIC, "usc");
  udp_kstamps *ks = usc->ks;
  if (ks == nullptr) return 0;
  if (!ks->tx_wanted) {
    if (!ks->rx_ok) return 0;
    *received = ks->rx;
    return 1;
  }
  if (ks->tx_pending) take_tx(usc);
  if (!ks->tx_ok || !ks->rx_ok) return 0;
  *sent = ks->tx;
  *received = ks->rx;
  return 1;
}
