// The NTP packet codec.

#include "ntp/ntp_packet.h"

#include <cstdlib>
#include <cstring>

#include "core/check.h"

namespace {

// Seconds from 1900 to 1970, modulo 2^32: 0x83aa7e80 = 2208988800.
constexpr std::uint32_t NTP_EPOCH_SHIFT = 2085978496U;  // 2^32 - 2208988800

void put16(unsigned char *p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}
void put32(unsigned char *p, std::uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v);
}
std::uint32_t get16(const unsigned char *p) { return (std::uint32_t{p[0]} << 8) | p[1]; }
std::uint32_t get32(const unsigned char *p) { return (get16(p) << 16) | get16(p + 2); }

// Short format: 16-bit seconds, the top 16 bits of the fraction, truncated.
void ts_2ntp32(unsigned char *d, const timestamp *ts) {
  CheckObj(ts, TIMESTAMP_MAGIC, "ts");
  Assert(ts->sec < 65536, "ts->sec < 65536");
  put16(d, static_cast<std::uint32_t>(ts->sec));
  put16(d + 2, static_cast<std::uint32_t>(ts->frac >> 48));
}

// Long format: 32-bit seconds since 1900, the top 32 bits of the fraction.
void ts_2ntp64(unsigned char *d, const timestamp *ts) {
  CheckObj(ts, TIMESTAMP_MAGIC, "ts");
  put32(d, static_cast<std::uint32_t>(ts->sec - NTP_EPOCH_SHIFT));
  put32(d + 4, static_cast<std::uint32_t>(ts->frac >> 32));
}

void ntp64_2ts(timestamp *ts, const unsigned char *s) {
  *ts = timestamp{};
  ts->magic = TIMESTAMP_MAGIC;
  ts->sec = static_cast<std::uint32_t>(get32(s) + NTP_EPOCH_SHIFT);
  ts->frac = std::uint64_t{get32(s + 4)} << 32;
}

void ntp32_2ts(timestamp *ts, const unsigned char *s) {
  *ts = timestamp{};
  ts->magic = TIMESTAMP_MAGIC;
  ts->sec = get16(s);
  ts->frac = std::uint64_t{get16(s + 2)} << 48;
}

}  // namespace

int NTP_Packet_Pack(void *buffer, std::size_t length, ntp_packet *np) {
  Assert(buffer != nullptr, "(ptr) != 0");
  Assert(length >= 48, "len >= 48");
  CheckObj(np, NTP_PACKET_MAGIC, "np");
  Assert(np->ntp_version < 8, "np->ntp_version < 8");
  Assert(np->ntp_stratum < NTP_MAX_STRATUM, "np->ntp_stratum < 15");
  auto *b = static_cast<unsigned char *>(buffer);
  b[0] = static_cast<unsigned char>((np->ntp_leap << 6) | (np->ntp_version << 3) | np->ntp_mode);
  b[1] = np->ntp_stratum;
  b[2] = np->ntp_poll;
  b[3] = static_cast<unsigned char>(np->ntp_precision);
  ts_2ntp32(b + 4, &np->ntp_root_delay);
  ts_2ntp32(b + 8, &np->ntp_root_dispersion);
  std::memcpy(b + 12, np->ntp_refid, 4);
  ts_2ntp64(b + 16, &np->ntp_reference);
  ts_2ntp64(b + 24, &np->ntp_origin);
  ts_2ntp64(b + 32, &np->ntp_receive);
  (void)TB_Now(&np->ntp_transmit);
  ts_2ntp64(b + 40, &np->ntp_transmit);
  // Keep exactly what went on the wire, so a reply's origin can be compared
  // with it bit for bit.
  ntp64_2ts(&np->ntp_transmit, b + 40);
  return NTP_PACKET_LEN;
}

ntp_packet *NTP_Packet_Unpack(ntp_packet *np, const void *buffer, std::size_t length) {
  if (length != NTP_PACKET_LEN) return nullptr;
  if (np == nullptr) {
    np = static_cast<ntp_packet *>(std::calloc(1, sizeof(ntp_packet)));
    Assert(np != nullptr, "(np) != 0");
  } else {
    *np = ntp_packet{};
  }
  np->magic = NTP_PACKET_MAGIC;
  const auto *b = static_cast<const unsigned char *>(buffer);
  np->ntp_leap = b[0] >> 6;
  np->ntp_version = static_cast<std::uint8_t>((b[0] >> 3) & 7);
  np->ntp_mode = b[0] & 7;
  np->ntp_stratum = b[1];
  np->ntp_poll = b[2];
  np->ntp_precision = static_cast<std::int8_t>(b[3]);
  ntp32_2ts(&np->ntp_root_delay, b + 4);
  ntp32_2ts(&np->ntp_root_dispersion, b + 8);
  std::memcpy(np->ntp_refid, b + 12, 4);
  ntp64_2ts(&np->ntp_reference, b + 16);
  ntp64_2ts(&np->ntp_origin, b + 24);
  ntp64_2ts(&np->ntp_receive, b + 32);
  ntp64_2ts(&np->ntp_transmit, b + 40);
  return np;
}
