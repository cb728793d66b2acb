// The NTP packet codec: the ntp_packet record, with every time as a
// timestamp, to and from the 48-byte NTP version 4 header on the wire. It
// checks nothing but the decoded length; what the fields mean is the filter's
// business.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/time_stuff.h"

inline constexpr std::uint32_t NTP_PACKET_MAGIC = 0x78b7f0be;
inline constexpr int NTP_PACKET_LEN = 48;

// Values of the header's fields, and where servers listen.
inline constexpr int NTP_LEAP_ALARM = 3;    // leap indicator: the clock is not synchronised
inline constexpr int NTP_MODE_CLIENT = 3;   // association mode of a request
inline constexpr int NTP_MODE_SERVER = 4;   // association mode of a server's reply
inline constexpr int NTP_MAX_STRATUM = 15;  // the largest stratum a server may claim
inline constexpr char NTP_PORT[] = "123";   // the NTP service's UDP port

struct ntp_packet {
  std::uint32_t magic;
  int ntp_leap;
  std::uint8_t ntp_version;
  int ntp_mode;
  std::uint8_t ntp_stratum;
  std::uint8_t ntp_poll;
  std::int8_t ntp_precision;
  timestamp ntp_root_delay;
  timestamp ntp_root_dispersion;
  std::uint8_t ntp_refid[4];  // wire order
  timestamp ntp_reference;
  timestamp ntp_origin;
  timestamp ntp_receive;
  timestamp ntp_transmit;
  timestamp local_receive;  // not on the wire; all zero until received
};

// Writes the 48 wire bytes and returns 48. Stamps ntp_transmit with TB_Now
// as late as possible and keeps exactly the value that went on the wire.
int NTP_Packet_Pack(void *buffer, std::size_t length, ntp_packet *np);
// Null unless `length` is 48; otherwise `np`, or a new record (caller frees
// it) when `np` is null, filled from the bytes. local_receive stays zero.
ntp_packet *NTP_Packet_Unpack(ntp_packet *np, const void *buffer, std::size_t length);
