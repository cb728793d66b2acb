// Any text through the packet text reader: what it accepts must write, read
// back and write again to the same line (where nine decimals can hold it).
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "ntp/ntp_tools.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  ntp_packet p{};
  p.ntp_stratum = 77;
  if (NTP_Tool_Scan(&p, text.c_str()) != 0) {
    if (p.ntp_stratum != 77 || p.magic != 0) std::abort();  // untouched on failure
    return 0;
  }
  FuzzCheckRoundTrip(p);
  return 0;
}
