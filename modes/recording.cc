// Interim writer side of the recording format (replaced by the recording
// module's own implementation on merge).

#include "modes/recording.h"

#include <cstring>

#include "core/ocx_stdio.h"
#include "modes/main_sim_client.h"
#include "ntp/ntp_peerset.h"
#include "ntp/ntp_tools.h"

namespace {
void rec_put(ocx *o, const rec_writer &w, const char *text) {
  if (w.file != nullptr) std::fputs(text, w.file);
  else Put(o, OCX_TRACE, "%s", text);
}
void sf_end_default(ocx *) { OCX_End(0); }
}  // namespace

simfile_end_f *SimFile_AtEnd = sf_end_default;

void REC_WriteHeader(ocx *o, const rec_writer &w, const ntp_peerset *nps, const ntp_peer *monitor) {
  std::string s = std::string(REC_FORMAT_LINE) + "\n# Found " + std::to_string(nps->npeer) + " peers\n";
  for (ntp_peer *np = NTP_PeerSet_Iter0(nps); np != nullptr; np = NTP_PeerSet_IterN(nps, np))
    s += "# Peer " + np->hostname + " " + np->ip + "\n";
  if (monitor) s += "# Monitor " + monitor->hostname + " " + monitor->ip + "\n";
  rec_put(o, w, s.c_str());
}
void REC_WritePacket(ocx *o, const rec_writer &w, const char *kind, const ntp_peer *np) {
  char buf[256];
  NTP_Tool_Format(buf, sizeof buf, np->rx_pkt.get());
  std::string s = std::string(kind) + " " + np->hostname + " " + np->ip + " " + buf + "\n";
  rec_put(o, w, s.c_str());
}
void REC_WriteEnd(ocx *o, const rec_writer &w) { rec_put(o, w, "# Run completed\n"); }
void REC_WriteNote(ocx *o, const rec_writer &w, const char *text) {
  rec_put(o, w, (std::string("# ") + text + "\n").c_str());
}
bool REC_HasNote(const char *fn, const char *text) {
  FILE *f = std::fopen(fn, "r");
  if (f == nullptr) return false;
  std::string want = std::string("# ") + text + "\n";
  char line[1024];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f) && std::strncmp(line, "Now ", 4) != 0)
    found = want == line;
  std::fclose(f);
  return found;
}
