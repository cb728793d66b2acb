// The simulation client mode: its options, the simulated clock and the
// discipline chain, fed by the recording reader.

#include "modes/main_sim_client.h"

#include <getopt.h>

#include <cstdio>
#include <string>

#include "core/ocx_stdio.h"
#include "core/options.h"
#include "core/param.h"
#include "core/todo.h"
#include "modes/modes_common.h"
#include "modes/recording.h"
#include "ntp/ntp_peerset.h"
#include "timebase/time_sim.h"

namespace {

std::string help_text() {
  std::string p = MODES_program;
  return "Usage: " + p +
         " --sim-client [-s simfile] [-p param] [-t tracefile]\n"
         "         [-B when,freq,phase]\n"
         "Replays a recording of " +
         p +
         " --poll-server through the filter, combiner\n"
         "and loop on a simulated clock, in moments.\n"
         "\n"
         "  -s simfile          the recording to replay (required)\n"
         "  -p param            list (?), describe (name) or set (name=value) a parameter\n"
         "  -t tracefile        write the trace to the file (- for standard output)\n"
         "  -B when,freq,phase  at `when` seconds, change the simulated clock's\n"
         "                      frequency error by `freq` and jump its phase by `phase`\n"
         "  --select N          a reply reaches the filter only when fewer than half of\n"
         "                      its server's last N (2 to 64) had a lower delay (every\n"
         "                      reply until the loop has captured the frequency)\n"
         "\n"
         "See korvel(1) and korvel-lab(1).\n";
}

}  // namespace

int main_sim_client(int argc, char **argv) {
  ocx *o = nullptr;
  // setvbuf has to precede any other operation on the stream.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  todolist *tdl = TODO_NewList();
  // Registers the parameter tables and puts the simulated clock on `tdl`, so it precedes -p and
  // -B.
  ntp_peerset *npl = modes_start_replay(o, tdl);

  const char *fn = nullptr;
  const std::string help = help_text();
  optind = 1;
  // Takes --select out of argv before the short options are read; both calls need the same option
  // string.
  modes_take_select(o, &argc, argv, "+B:s:p:t:");
  for (int ch; (ch = OPT_Get(argc, argv, "+B:s:p:t:", MODES_program, help.c_str())) != -1;) {
    switch (ch) {
      case 'B': {
        modes_bump b;
        // "3600,1e-6,0.01" gives when 3600, freq 1e-6 and phase 0.01; a fourth field or trailing
        // text is refused.
        if (!modes_parse_bump(optarg, &b)) Fail(o, 0, "bad -B argument \"when,freq,phase\"");
        Time_Sim_Bump(tdl, b.when, b.freq, b.phase);
        break;
      }
      // Only remembered here: the file is opened after the loop, so options after -s still count.
      case 's': fn = optarg; break;
      case 'p': Param_Tweak(o, optarg); break;
      case 't': ArgTracefile(optarg); break;
      default:
        Fail(o, 0, "Usage %s [-s simfile] [-p params] [-t tracefile] [-B when,freq,phase]",
             argv[0]);
    }
  }
  // Reported after the loop, so that -p values and the -t destination already apply.
  Param_Report(o, OCX_TRACE);
  modes_put_select(o);
  if (fn == nullptr) Fail(o, 1, "You must specify -s file.");
  (void)SimFile_Open(fn, tdl, npl);
  // Must follow the open: the header's "# Peer" lines fill the set, and this walks it once. It
  // also reads modes_select, settled above.
  modes_install_filters(npl);
  (void)TODO_Run(o, tdl);
  return 0;
}
