// Program entry: opens the socket library, runs the mode that the first
// argument names (the client when it names none) and returns its status.

#include <cstring>

#include "core/options.h"
#include "modes/main_client.h"
#include "modes/main_poll_server.h"
#include "modes/main_sim_client.h"
#include "nts/nts.h"
#include "platform/alib.h"
#include "timebase/time_amiga.h"

int main(int argc, char **argv) {
  if (OpenLibraries() != 0) return -1;
  // Every mode's --version says what this build left out.
  if (!NTS_Available()) OPT_version_note = " (NTS left out)";
  int status;
  if (argc > 1 && std::strcmp(argv[1], "--poll-server") == 0) {
    status = main_poll_server(argc - 1, argv + 1);
  } else if (argc > 1 && std::strcmp(argv[1], "--sim-client") == 0) {
    status = main_sim_client(argc - 1, argv + 1);
  } else if (argc > 1 && std::strcmp(argv[1], "--run-tests") == 0) {
    Time_Amiga_Passive();
    TS_RunTest(nullptr);
    status = 0;
  } else {
    status = main_client(argc, argv);
  }
  CloseLibraries();
  return status;
}
