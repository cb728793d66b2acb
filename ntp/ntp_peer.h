// One polled NTP server: its name, address (UDP port 123), request and last
// reply. NTP_Peer_Poll makes an exchange and accepts only the reply from the
// peer's own address and port that echoes this very request; for an NTS
// server (nts/nts.h) only one that also authenticates, at the address its
// key exchange named. With NTP_Peer_interleaved it asks a plain server for
// interleaved replies, which carry the server's stamp of an earlier reply's
// actual send.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ntp/ntp_packet.h"
#include "ntp/udp.h"

struct ocx;
struct ntp_peer;
struct ntp_group;
struct combiner_handle;
struct nts_peer;

inline constexpr std::uint32_t NTP_PEER_MAGIC = 0xbf0740a0;
inline constexpr int NTP_PEER_STATE_DUP = 7;

using ntp_filter_f = void(ocx *o, ntp_peer *np);

// Whether plain peers are polled with interleaved requests (--interleaved);
// false by default. A server that answers one names, instead of its reply's
// transmit time, when the reply to the exchange the request named actually
// left (a stamp it can take only after the send). Each poll sends two
// requests, the second naming the first's exchange, so that exchange is
// timed by its reply's send, without the server's wait between stamping the
// reply and sending it. A server that answers plainly is timed as without.
extern bool NTP_Peer_interleaved;

// An exchange with a peer that a request can name: its request's send time,
// the server's receive time and its reply's receive time. Naming one only
// asks the server for its stamp of that reply's send; a step since changes
// nothing of that.
struct ntp_exchange_times {
  bool valid;
  timestamp sent, server_receive, received;
};

struct ntp_peer {
  std::uint32_t magic;
  std::string hostname;       // for peers of a host name group, the group's name
  std::string ip;             // numeric address text
  std::vector<std::byte> sa;  // the server's address, port 123
  unsigned sa_length;
  std::unique_ptr<ntp_packet> tx_pkt;  // the request
  std::unique_ptr<ntp_packet> rx_pkt;  // the last reply from the address
  ntp_filter_f *filter_func;
  void *filter_priv;
  combiner_handle *combiner;
  ntp_peer *set_next;  // list links in the peer set
  ntp_peer **set_prev;
  ntp_group *group;
  int state;  // 0, or NTP_PEER_STATE_DUP while marked as a duplicate
  ntp_peer *dup_of;
  long foreign;   // datagrams met while polling this peer that answered nothing
  nts_peer *nts;  // null, or the NTS state of an authenticated server
  // The NTS cookies the trace last said this peer holds, and after which of
  // its key exchanges: a reply's line is written only when the count moves.
  long nts_keyed, nts_cookies_said;
  ntp_exchange_times last;  // with NTP_Peer_interleaved: the exchange the next poll names
  bool interleaving;        // the last second reply was interleaved, as the trace said

  const sockaddr *addr() const { return reinterpret_cast<const sockaddr *>(sa.data()); }
};

ntp_peer *NTP_Peer_New(const char *hostname, const sockaddr *sa, unsigned sa_length);
// The first address the resolver gives for `hostname`; a look-up error ends
// the program.
ntp_peer *NTP_Peer_NewLookup(ocx *o, const char *hostname);
void NTP_Peer_Destroy(ntp_peer *np);
// 1 when a reply to this request arrived within `tmo` seconds (0 < tmo <= 1)
// and is in rx_pkt with its local_receive; 0 when the send failed or none came.
// With the kernel's stamps of both legs (Udp_KernelStamps), rx_pkt's origin
// and local_receive are those stamps rather than the echoed cookie and the
// user-space receive time. With NTP_Peer_interleaved a plain peer's poll is
// two exchanges, each waiting up to `tmo`: 1 when one is handed on in rx_pkt,
// the first's with the transmit time the second reply gave when it was
// interleaved (the header stays the first reply's), else the plain one.
[[nodiscard]] int NTP_Peer_Poll(ocx *o, const udp_socket *usc, ntp_peer *np, double tmo);
