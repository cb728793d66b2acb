// The packet text form and the client request.

#include "ntp/ntp_tools.h"

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/check.h"
#include "core/ocx_stdio.h"

namespace {

// Appends at *bp, never past `e`, and moves *bp by what the text needed.
void bxprintf(char **bp, const char *e, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void bxprintf(char **bp, const char *e, const char *fmt, ...) {
  Assert(*bp < e, "*bp < e");
  va_list ap;
  va_start(ap, fmt);
  int i = OCX_VFormat(*bp, static_cast<std::size_t>(e - *bp), fmt, ap);
  va_end(ap);
  *bp += i;
}

// The text form's values, in the order they stand.
struct scanned_fields {
  unsigned leap, version, mode, stratum, poll, refid, osec, onsec;
  double precision, rdelay, rdisp, ref, recv, xmit, local;
};

// The text form read as scanf reads it: every spelling scanf takes.
bool scan_any(const char *text, scanned_fields *v) {
  char end = 0;
  int n = std::sscanf(text, "[%u %u %u %u %u %lf %lf %lf %x %lf %u.%u %lf %lf %lf%c", &v->leap,
                      &v->version, &v->mode, &v->stratum, &v->poll, &v->precision, &v->rdelay,
                      &v->rdisp, &v->refid, &v->ref, &v->osec, &v->onsec, &v->recv, &v->xmit,
                      &v->local, &end);
  return n == 16 && end == ']';
}

// Readers of the spelling NTP_Tool_Format writes, a replay's every line:
// each takes a value at *p and moves past it, or gives false and leaves the
// line to scan_any. What they take, scanf reads as the same value.
bool take_blanks(const char **p) {
  if (**p != ' ') return false;
  while (**p == ' ') ++*p;
  return true;
}

bool take_decimal(const char **p, unsigned *v) {
  std::uint64_t x = 0;
  int n = 0;
  for (; **p >= '0' && **p <= '9'; ++*p, ++n) {
    if (n == 10) return false;
    x = x * 10 + static_cast<std::uint64_t>(**p - '0');
  }
  if (x > 0xffffffffU) return false;  // scanf would wrap it: scanf decides
  *v = static_cast<unsigned>(x);
  return n > 0;
}

bool take_hex(const char **p, unsigned *v) {
  if ((*p)[0] != '0' || (*p)[1] != 'x') return false;
  *p += 2;
  unsigned x = 0;
  int n = 0;
  for (;; ++*p, ++n) {
    char c = **p;
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else break;
    if (n == 8) return false;
    x = x << 4 | d;
  }
  *v = x;
  return n > 0;
}

// Plain decimal notation only (no inf, nan or hex), converted by strtod, as
// scanf converts it.
bool take_real(const char **p, double *v) {
  const char *b = *p, *e = b;
  while ((*e >= '0' && *e <= '9') || *e == '.' || *e == '-' || *e == '+' || *e == 'e' || *e == 'E')
    e++;
  char tok[64];
  auto len = static_cast<std::size_t>(e - b);
  if (len == 0 || len >= sizeof tok) return false;
  std::memcpy(tok, b, len);
  tok[len] = '\0';
  char *stop = nullptr;
  *v = std::strtod(tok, &stop);
  if (stop != tok + len) return false;
  *p = e;
  return true;
}

bool scan_written(const char *p, scanned_fields *v) {
  return *p++ == '[' && take_decimal(&p, &v->leap) && take_blanks(&p) &&
         take_decimal(&p, &v->version) && take_blanks(&p) && take_decimal(&p, &v->mode) &&
         take_blanks(&p) && take_decimal(&p, &v->stratum) && take_blanks(&p) &&
         take_decimal(&p, &v->poll) && take_blanks(&p) && take_real(&p, &v->precision) &&
         take_blanks(&p) && take_real(&p, &v->rdelay) && take_blanks(&p) &&
         take_real(&p, &v->rdisp) && take_blanks(&p) && take_hex(&p, &v->refid) &&
         take_blanks(&p) && take_real(&p, &v->ref) && take_blanks(&p) &&
         take_decimal(&p, &v->osec) && *p++ == '.' && take_decimal(&p, &v->onsec) &&
         take_blanks(&p) && take_real(&p, &v->recv) && take_blanks(&p) && take_real(&p, &v->xmit) &&
         take_blanks(&p) && take_real(&p, &v->local) && *p == ']';
}

}  // namespace

int NTP_Tool_Client_Req(ntp_packet *np) {
  Assert(np != nullptr, "(np) != 0");
  *np = ntp_packet{};
  np->magic = NTP_PACKET_MAGIC;
  np->ntp_leap = NTP_LEAP_ALARM;
  np->ntp_version = 4;
  np->ntp_mode = NTP_MODE_CLIENT;
  np->ntp_stratum = 0;
  np->ntp_poll = 4;
  np->ntp_precision = -6;
  TS_Nanosec(&np->ntp_root_delay, 1, 0);
  TS_Nanosec(&np->ntp_root_dispersion, 1, 0);
  ts_fixstorage(&np->ntp_reference);
  ts_fixstorage(&np->ntp_origin);
  ts_fixstorage(&np->ntp_receive);
  return 0;
}

void NTP_Tool_Format(char *buf, std::size_t len, const ntp_packet *np) {
  Assert(buf != nullptr, "(p) != 0");
  Assert(len > 0, "len > 0");
  CheckObj(np, NTP_PACKET_MAGIC, "pkt");
  char *p = buf;
  const char *e = buf + len;
  char t[TS_FORMAT_LEN];
  bxprintf(&p, e, "[%d", np->ntp_leap);
  bxprintf(&p, e, " %u", unsigned{np->ntp_version});
  bxprintf(&p, e, " %d", np->ntp_mode);
  bxprintf(&p, e, " %3u", unsigned{np->ntp_stratum});
  bxprintf(&p, e, " %3u", unsigned{np->ntp_poll});
  bxprintf(&p, e, " %4d", int{np->ntp_precision});
  TS_Format(t, sizeof t, &np->ntp_root_delay);
  bxprintf(&p, e, " %s", t);
  Assert(p < e, "p < e");
  TS_Format(t, sizeof t, &np->ntp_root_dispersion);
  bxprintf(&p, e, " %s", t);
  Assert(p < e, "p < e");
  bxprintf(&p, e, " 0x%02x%02x%02x%02x", np->ntp_refid[0], np->ntp_refid[1], np->ntp_refid[2],
           np->ntp_refid[3]);
  bxprintf(&p, e, " %.9f", TS_Diff(&np->ntp_reference, &np->ntp_origin));
  TS_Format(t, sizeof t, &np->ntp_origin);
  bxprintf(&p, e, " %s", t);
  Assert(p < e, "p < e");
  bxprintf(&p, e, " %.9f", TS_Diff(&np->ntp_receive, &np->ntp_origin));
  bxprintf(&p, e, " %.9f", TS_Diff(&np->ntp_transmit, &np->ntp_receive));
  // Only an all-zero local receive time is none: a time on a whole second
  // (every millionth on a clock of microseconds) is a time like any other.
  double lr = 0.0;
  if (np->local_receive.sec != 0 || np->local_receive.frac != 0)
    lr = TS_Diff(&np->local_receive, &np->ntp_transmit);
  bxprintf(&p, e, " %.9f]", lr);
  Assert(p < e, "p < e");
}

int NTP_Tool_Scan(ntp_packet *np, const char *text) {
  scanned_fields v;
  if (!scan_written(text, &v) && !scan_any(text, &v)) return -1;
  auto [leap, version, mode, stratum, poll, refid, osec, onsec, precision, rdelay, rdisp, ref, recv,
        xmit, local] = v;
  if (!(rdelay >= 0) || !(rdisp >= 0) || onsec >= 1000000000U) return -1;
  // Beyond what the text form itself checks: every value must be one the
  // record can hold, so that no input reaches an undefined conversion.
  if (!(rdelay < 0x1p63) || !(rdisp < 0x1p63)) return -1;
  if (!(precision >= -32768.0 && precision < 32768.0)) return -1;
  timestamp origin;
  TS_Nanosec(&origin, osec, onsec);
  if (!TS_CanAdd(&origin, ref) || !TS_CanAdd(&origin, recv)) return -1;
  timestamp receive = origin;
  TS_Add(&receive, recv);
  if (!TS_CanAdd(&receive, xmit)) return -1;
  timestamp transmit = receive;
  TS_Add(&transmit, xmit);
  if (local != 0.0 && !TS_CanAdd(&transmit, local)) return -1;

  *np = ntp_packet{};
  np->magic = NTP_PACKET_MAGIC;
  np->ntp_leap = static_cast<int>(leap);
  np->ntp_mode = static_cast<int>(mode);
  np->ntp_version = static_cast<std::uint8_t>(version);
  np->ntp_stratum = static_cast<std::uint8_t>(stratum);
  np->ntp_poll = static_cast<std::uint8_t>(poll);
  np->ntp_precision = static_cast<std::int8_t>(static_cast<std::int16_t>(std::floor(precision)));
  TS_Double(&np->ntp_root_delay, rdelay);
  TS_Double(&np->ntp_root_dispersion, rdisp);
  np->ntp_refid[0] = static_cast<std::uint8_t>(refid >> 24);
  np->ntp_refid[1] = static_cast<std::uint8_t>(refid >> 16);
  np->ntp_refid[2] = static_cast<std::uint8_t>(refid >> 8);
  np->ntp_refid[3] = static_cast<std::uint8_t>(refid);
  np->ntp_origin = origin;
  np->ntp_reference = origin;
  TS_Add(&np->ntp_reference, ref);
  np->ntp_receive = receive;
  np->ntp_transmit = transmit;
  if (local == 0.0) {
    ts_fixstorage(&np->local_receive);
  } else {
    np->local_receive = transmit;
    TS_Add(&np->local_receive, local);
  }
  return 0;
}
