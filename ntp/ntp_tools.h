// The one-line text form of an ntp_packet, written into recordings and trace
// lines and read back by the replay, and the client request template.
//
//   [leap version mode stratum poll precision rootdelay rootdisp 0xrefid
//    ref-origin origin recv-origin xmit-recv local-xmit]
#pragma once

#include <cstddef>

#include "ntp/ntp_packet.h"

// Turns `np` into a client request; returns 0.
int NTP_Tool_Client_Req(ntp_packet *np);
// The buffer that callers of NTP_Tool_Format pass: room for any packet.
inline constexpr std::size_t NTP_TOOL_TEXT_LEN = 256;

// Writes the text form into `buf` of `len` bytes (NTP_TOOL_TEXT_LEN). A line
// that does not fit stops the program instead of being cut.
void NTP_Tool_Format(char *buf, std::size_t len, const ntp_packet *np);
// 0 when `text` begins with a complete text form whose values fit the record,
// which it then replaces; -1 otherwise, with `np` untouched.
[[nodiscard]] int NTP_Tool_Scan(ntp_packet *np, const char *text);
