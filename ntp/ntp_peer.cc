// One polled NTP server.

#include "ntp/ntp_peer.h"

#include <cerrno>
#include <cstring>

#include "core/check.h"
#include "core/ocx_stdio.h"
#include "core/trace.h"
#include "ntp/ntp_tools.h"
#include "ntp/suckaddr.h"
#include "nts/nts.h"
#include "platform/agetaddrinfo.h"

bool NTP_Peer_interleaved = false;

namespace {

std::unique_ptr<ntp_packet> new_packet() {
  auto p = std::make_unique<ntp_packet>();
  p->magic = NTP_PACKET_MAGIC;
  return p;
}

// An NTS peer's keys and cookies, after a key exchange if need be; its
// requests go where the key exchange said.
bool nts_ready(ocx *o, ntp_peer *np) {
  sockaddr_in to{};
  if (NTS_Peer_Ready(o, np->nts, &to) != 1) return false;
  // A key exchange just now said its cookies on its own line.
  nts_counts c = NTS_Peer_Counts(np->nts);
  if (c.key_exchanges != np->nts_keyed) {
    np->nts_keyed = c.key_exchanges;
    np->nts_cookies_said = static_cast<long>(c.cookies);
  }
  Assert(np->sa_length == sizeof to, "np->sa_length == sizeof(sockaddr_in)");
  std::memcpy(np->sa.data(), &to, sizeof to);
  return true;
}

// A time as the codec puts it on the wire and reads it back: whole seconds
// modulo 2^32, the fraction's top 32 bits.
timestamp on_wire(timestamp t) {
  t.sec = static_cast<std::uint32_t>(t.sec);
  t.frac &= ~std::uint64_t{0xffffffff};
  return t;
}

// An interleaved request names an exchange, when there is one: by the
// server's receive time of it, which the server finds its reply by, and by
// that reply's receive time here, which an interleaved reply echoes as its
// origin. Otherwise both stay zero, and the request is a plain one. True
// when it names one.
bool name_exchange(ntp_peer *np, const ntp_exchange_times &named) {
  timestamp zero{};
  zero.magic = TIMESTAMP_MAGIC;
  np->tx_pkt->ntp_origin = named.valid ? named.server_receive : zero;
  np->tx_pkt->ntp_receive = named.valid ? on_wire(named.received) : zero;
  return named.valid;
}

}  // namespace

ntp_peer *NTP_Peer_New(const char *hostname, const sockaddr *sa, unsigned sa_length) {
  char hbuf[1025], sbuf[32];
  Assert(korvel::getnameinfo(sa, sa_length, hbuf, sizeof hbuf, sbuf, sizeof sbuf,
                             korvel::NI_NUMERICHOST | korvel::NI_NUMERICSERV) == 0,
         "(getnameinfo(sa, salen, hbuf, sizeof(hbuf), sbuf, sizeof(sbuf), 0x0008 | 0x0020)) == 0");
  auto *np = new ntp_peer{};
  np->magic = NTP_PEER_MAGIC;
  np->sa_length = sa_length;
  np->sa.resize(sa_length);
  std::memcpy(np->sa.data(), sa, sa_length);
  np->hostname = hostname;
  np->ip = hbuf;
  np->tx_pkt = new_packet();
  np->rx_pkt = new_packet();
  (void)NTP_Tool_Client_Req(np->tx_pkt.get());
  return np;
}

ntp_peer *NTP_Peer_NewLookup(ocx *o, const char *hostname) {
  korvel::addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  korvel::addrinfo *res = nullptr;
  int e = korvel::getaddrinfo(hostname, NTP_PORT, &hints, &res);
  if (e != 0)
    Fail(o, 0, "hostname '%s', port '%s': %s\n", hostname, NTP_PORT, korvel::gai_strerror(e));
  ntp_peer *np = NTP_Peer_New(hostname, res->ai_addr, res->ai_addrlen);
  korvel::freeaddrinfo(res);
  return np;
}

void NTP_Peer_Destroy(ntp_peer *np) {
  CheckObj(np, NTP_PEER_MAGIC, "np");
  if (np->nts != nullptr) NTS_Peer_Destroy(np->nts);
  np->magic = 0;
  delete np;
}

namespace {

// One request and its reply, which lands in rx_pkt: 1 when it came within
// `tmo` seconds. With `named`, the request names that exchange (as
// name_exchange). `*ex` gets the exchange's times; a plain reply's origin and
// local_receive become them, an interleaved one (`*interleaved`) keeps its
// fields as they came, its transmit being the named exchange's.
int exchange(ocx *o, const udp_socket *usc, ntp_peer *np, double tmo,
             const ntp_exchange_times *named, ntp_exchange_times *ex, bool *interleaved) {
  // Whatever is queued now came before the request: it answers nothing.
  // Dropped before the request is stamped, so the stamp is the send's time.
  np->foreign += Udp_Drain(usc);
  if (np->nts != nullptr && !nts_ready(o, np)) return 0;
  // A plain peer's replies are 48 bytes: longer datagrams are cut, and flagged.
  unsigned char buf[NTS_PACKET_ROOM];
  const std::size_t room = np->nts != nullptr ? sizeof buf : 100;
  int len = NTP_PACKET_LEN;
  if (np->nts != nullptr && (len = NTS_Peer_Request(o, np->nts, buf, len, sizeof buf)) == 0)
    return 0;
  const bool asked = named != nullptr && name_exchange(np, *named);
  // The transmit stamp as late as it can be: only the seal, which covers
  // it, comes between it and the send.
  (void)NTP_Packet_Pack(buf, sizeof buf, np->tx_pkt.get());
  if (np->nts != nullptr && (len = NTS_Peer_Seal(o, np->nts, buf, len, sizeof buf)) == 0) return 0;
  long sent = Udp_Send(o, usc, np->addr(), np->sa_length, buf, static_cast<std::size_t>(len));
  if (sent != len) {
    Put(o, OCX_DEBUG, "Tx peer %s %s got %zd (%s)\n", np->hostname.c_str(), np->ip.c_str(),
        static_cast<ssize_t>(sent), std::strerror(errno));
    return 0;
  }
  timestamp start, now, rxt;
  (void)TB_Now(&start);
  // A flood of wrong lengths or of flagged datagrams says so once per poll,
  // with its count at the end.
  int wrong_len = 0;
  auto said = [&](int result) {
    if (wrong_len > 1)
      Put(o, OCX_DEBUG, "Rx peer %s %s got %d more of wrong length\n", np->hostname.c_str(),
          np->ip.c_str(), wrong_len - 1);
    if (long flagged = Udp_FlaggedUnsaid())
      Put(o, OCX_DEBUG, "Rx peer %s %s got %ld more flagged\n", np->hostname.c_str(),
          np->ip.c_str(), flagged);
    return result;
  };
  for (;;) {
    (void)TB_Now(&now);
    double left = tmo - TS_Diff(&now, &start);
    // A clock set back meanwhile never stretches the wait beyond `tmo`.
    if (left > tmo) left = tmo;
    // Out of time: look once more without waiting (0.0 would wait forever).
    if (!(left > 0.0)) left = -1.0;
    alignas(sockaddr_in) unsigned char src[UDP_ADDR_AREA];
    unsigned srclen = 0;
    long i = UdpTimedRx(o, usc, np->addr()->sa_family, reinterpret_cast<sockaddr *>(src), &srclen,
                        &rxt, buf, room, left);
    if (i == 0) return said(0);
    if (i == UDP_RX_FLAGGED) {  // foreign traffic, not our reply
      np->foreign++;
      continue;
    }
    if (i < 0) Fail(o, 1, "Rx failed\n");
    if (np->nts != nullptr ? i < NTP_PACKET_LEN : i != NTP_PACKET_LEN) {
      if (wrong_len++ == 0)
        Put(o, OCX_DEBUG, "Rx peer %s %s got len=%d\n", np->hostname.c_str(), np->ip.c_str(),
            static_cast<int>(i));
      np->foreign++;
      continue;
    }
    if (!SA_Equal(reinterpret_cast<sockaddr *>(src), srclen, np->addr(), np->sa_length)) {
      np->foreign++;
      continue;
    }
    // An NTS peer's reply counts only when it authenticates.
    if (np->nts != nullptr && NTS_Peer_Reply(o, np->nts, buf, static_cast<std::size_t>(i)) != 1) {
      np->foreign++;
      continue;
    }
    Assert(NTP_Packet_Unpack(np->rx_pkt.get(), buf, NTP_PACKET_LEN) != nullptr,
           "(NTP_Packet_Unpack(np->rx_pkt, buf, i)) != 0");
    np->rx_pkt->local_receive = rxt;
    ntp_packet *rx = np->rx_pkt.get();
    const bool basic = TS_Diff(&np->tx_pkt->ntp_transmit, &rx->ntp_origin) == 0;
    if (basic || (asked && TS_Diff(&np->tx_pkt->ntp_receive, &rx->ntp_origin) == 0)) {
      // The cookies in hand, for korvel-status, when they are no longer
      // what the trace last said (usually each reply returns the one used).
      if (np->nts != nullptr) {
        std::size_t cookies = NTS_Peer_Counts(np->nts).cookies;
        if (static_cast<long>(cookies) != np->nts_cookies_said)
          Put(o, OCX_TRACE, TRACE_NTS_AUTH_FMT, np->hostname.c_str(), np->ip.c_str(), cookies);
        np->nts_cookies_said = static_cast<long>(cookies);
      }
      // The request's cookie is its send time; with the kernel's stamps of
      // both legs (or of the reply's alone), the exchange is timed by them.
      timestamp t1 = np->tx_pkt->ntp_transmit, t4 = rx->local_receive;
      (void)Udp_KernelStamps(usc, &t1, &t4);
      *ex = ntp_exchange_times{
          .valid = true, .sent = t1, .server_receive = rx->ntp_receive, .received = t4};
      *interleaved = !basic;
      if (basic) {
        rx->ntp_origin = t1;
        rx->local_receive = t4;
      }
      return said(1);
    }
    np->foreign++;
  }
}

// The interleaved poll: a request that names the last exchange (so that the
// server keeps its stamp of this reply's send), then at once one that names
// this exchange, whose interleaved reply carries that stamp. The exchange
// handed on is the first, timed by it: a few milliseconds old, never a poll.
// A plain second reply is handed on as it is; when the second gets none, a
// plain first is handed on, an interleaved one cannot be (its own transmit
// time never came).
int interleaved_poll(ocx *o, const udp_socket *usc, ntp_peer *np, double tmo) {
  ntp_exchange_times first{}, second{};
  bool first_xl = false, second_xl = false;
  const ntp_exchange_times last = np->last;
  np->last.valid = false;
  if (exchange(o, usc, np, tmo, &last, &first, &first_xl) != 1) return 0;
  np->last = first;
  const ntp_packet first_reply = *np->rx_pkt;
  if (exchange(o, usc, np, tmo, &first, &second, &second_xl) != 1) {
    *np->rx_pkt = first_reply;
    return first_xl ? 0 : 1;
  }
  np->last = second;
  if (second_xl != np->interleaving)
    Put(o, OCX_TRACE, TRACE_INTERLEAVED_FMT, np->hostname.c_str(), np->ip.c_str(),
        second_xl ? "on" : "off");
  np->interleaving = second_xl;
  if (second_xl) {
    timestamp sent_at = np->rx_pkt->ntp_transmit;
    *np->rx_pkt = first_reply;
    np->rx_pkt->ntp_origin = first.sent;
    np->rx_pkt->ntp_receive = first.server_receive;
    np->rx_pkt->ntp_transmit = sent_at;
    np->rx_pkt->local_receive = first.received;
  }
  return 1;
}

}  // namespace

int NTP_Peer_Poll(ocx *o, const udp_socket *usc, ntp_peer *np, double tmo) {
  Assert(usc != nullptr, "(usc) != 0");
  CheckObj(np, NTP_PEER_MAGIC, "np");
  Assert(tmo > 0.0 && tmo <= 1.0, "tmo > 0.0 && tmo <= 1.0");
  if (NTP_Peer_interleaved && np->nts == nullptr) return interleaved_poll(o, usc, np, tmo);
  ntp_exchange_times ex{};
  bool interleaved = false;
  return exchange(o, usc, np, tmo, nullptr, &ex, &interleaved);
}
