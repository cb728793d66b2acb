// The packet line read back: its two names, then the text form.

#include "ntp/ntp_trace.h"

#include <cstring>

#include "core/time_stuff.h"
#include "core/trace.h"
#include "ntp/ntp_tools.h"

bool NTP_Trace_ParsePacket(std::string_view line, trace_packet *out) {
  if (!Trace_Is(line, TRACE_PACKET)) return false;
  std::string_view rest = line.substr(sizeof TRACE_PACKET - 1);
  std::string_view names[2];
  for (std::string_view &n : names) {
    std::size_t b = rest.find_first_not_of(' ');
    if (b == std::string_view::npos) return false;
    std::size_t e = rest.find(' ', b);
    if (e == std::string_view::npos) return false;
    n = rest.substr(b, e - b);
    rest.remove_prefix(e + 1);
  }
  // The text form reads from a string of its own; no packet text is longer.
  char text[NTP_TOOL_TEXT_LEN];
  if (rest.size() >= sizeof text) return false;
  std::memcpy(text, rest.data(), rest.size());
  text[rest.size()] = '\0';
  trace_packet p{names[0], names[1], {}, 0, 0};
  if (NTP_Tool_Scan(&p.pkt, text) != 0) return false;
  p.lo = TS_Diff(&p.pkt.ntp_origin, &p.pkt.ntp_receive);
  // An all-zero local receive time is none (the text's 0.000000000).
  const timestamp &lr = p.pkt.local_receive;
  p.hi = lr.sec == 0 && lr.frac == 0 ? 0.0 : TS_Diff(&lr, &p.pkt.ntp_transmit);
  *out = p;
  return true;
}
