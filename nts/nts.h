// Network Time Security for a polled server, the front door the NTP peer
// calls: before a request (a key exchange when keys or cookies are lacking),
// when it builds the request (the extension fields, sealed with the C2S
// key) and when it checks a reply (accepted only when its unique identifier
// is this request's and its authenticator opens with the S2C key). Keys and
// cookies stay in here and are wiped when dropped; none reaches a trace.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <string>

#include "nts/nts_wire.h"

struct ocx;
struct nts_peer;

// Whether this build has NTS (it needs OpenSSL 3).
[[nodiscard]] bool NTS_Available();
// Removes "--nts-ca FILE" and "--nts-ca=FILE" from the options before
// getopt sees them (`opts` are getopt's, to skip the arguments of short
// options); the file then holds the CA certificates that every server's
// certificate must chain to, in place of the system's store.
void NTS_TakeOptions(ocx *o, int *argc, char **argv, const char *opts);
// 1 for an operand "nts:HOST" or "nts:HOST:PORT" (PORT: the key-exchange
// port, default 4460), with HOST and PORT set; 0 for any other operand. A
// bad port or an empty host ends the program.
[[nodiscard]] int NTS_ParseOperand(ocx *o, const char *arg, std::string *host, std::string *port);
// The NTS state of one server address: `host` as written (the name its
// certificate must carry), `ip` its numeric address. Ends the program when
// NTS is left out of the build.
nts_peer *NTS_Peer_New(ocx *o, const std::string &host, const std::string &ip,
                       const std::string &port);
void NTS_Peer_Destroy(nts_peer *p);
// 1 when the peer has keys and a cookie, after a key exchange if it needed
// one (bounded in time: none yet, a NAK, no cookie left, or two requests in
// a row that no authenticated reply answered); `ntp` is then where the NTP requests go. 0 when
// the key exchange failed or waits for its retry time.
[[nodiscard]] int NTS_Peer_Ready(ocx *o, nts_peer *p, sockaddr_in *ntp);
// Puts the extension fields (the unique identifier, one cookie, the
// placeholders) after the request's `len` header bytes in `buf` (room for
// `room`), using up one cookie; the header itself may be written after
// this. The new length, or 0 when it cannot be made.
[[nodiscard]] int NTS_Peer_Request(ocx *o, nts_peer *p, unsigned char *buf, int len,
                                   std::size_t room);
// Appends the authenticator, sealing the `len` bytes before it (header and
// fields) with the C2S key: the last step, once the header holds its
// transmit stamp. The new length, or 0 when it cannot be made.
[[nodiscard]] int NTS_Peer_Seal(ocx *o, nts_peer *p, unsigned char *buf, int len, std::size_t room);
// 1 when the datagram authenticates as the reply to the latest request
// (its new cookies are then kept); 0 for anything else, which answers
// nothing. A matching NTS NAK makes the next poll exchange keys afresh.
[[nodiscard]] int NTS_Peer_Reply(ocx *o, nts_peer *p, const unsigned char *buf, std::size_t len);

// What a peer has met, for tests and benchmarks.
struct nts_counts {
  long key_exchanges, key_failures, accepted, refused, naks;
  std::size_t cookies;
};
[[nodiscard]] nts_counts NTS_Peer_Counts(const nts_peer *p);
