// The trace's packet line, "NTP_Packet host address [packet]", read back
// with the packet's own text form (ntp_tools.h); the line's form and the
// other lines' are in core/trace.h.
#pragma once

#include <string_view>

#include "ntp/ntp_packet.h"

struct trace_packet {
  std::string_view host, ip;
  ntp_packet pkt;  // the reply as the filter was given it
  double lo, hi;   // the offset's bounds from its timestamps (as the filter takes them; hi
                   // is 0 when the reply has no local receive time)
};

// True when `line` (without its line end) is a packet line whose text form
// reads; `out`'s names then point into the line.
[[nodiscard]] bool NTP_Trace_ParsePacket(std::string_view line, trace_packet *out);
