// Any recording body through the replay: its "Now" and "Poll" lines, the
// filter, the combiner and the PLL on the simulated clock. A failure that
// ends the program (a bad line, the end of the file) is an expected outcome.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/todo.h"
#include "discipline/ntp_filter.h"
#include "discipline/pll_std.h"
#include "fuzz/fuzz_support.h"
#include "modes/modes_common.h"
#include "modes/recording.h"
#include "ntp/ntp_peerset.h"
#include "timebase/time_sim.h"

namespace {

ntp_peerset *npl = nullptr;
todolist *tdl = nullptr;
std::string body_path;

void setup() {
  FuzzInit();
  tdl = TODO_NewList();
  Time_Sim(tdl);
  PLL_Init();
  NF_Init();
  npl = NTP_PeerSet_New(nullptr);
  NTP_PeerSet_AddSim(nullptr, npl, "a", "192.0.2.1");
  NTP_PeerSet_AddSim(nullptr, npl, "b", "192.0.2.2");
  NTP_PeerSet_AddSim(nullptr, npl, "b", "192.0.2.1");
  modes_install_filters(npl);
  body_path = "/tmp/korvel-fuzz-recording-" + std::to_string(getpid());
}

// Time gaps of more than a day would only make the simulated clock tick
// through them; such a body tells nothing more than a short one.
bool short_time_line(const std::string &body) {
  unsigned first = 0, s = 0;
  bool seen = false;
  for (std::size_t at = 0; (at = body.find("Now ", at)) != std::string::npos; at += 4) {
    if (at != 0 && body[at - 1] != '\n') continue;
    if (std::sscanf(body.c_str() + at, "Now %u", &s) != 1) continue;
    if (!seen) first = s, seen = true;
    long long gap = static_cast<long long>(s) - first;
    if (gap > 86400 || gap < -86400) return false;
  }
  return true;
}

void drain() {
  while (tdl->head != nullptr) {
    todo *t = tdl->head;
    TODO_Cancel(tdl, &t);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  std::string body(reinterpret_cast<const char *>(data), size);
  if (!short_time_line(body)) return 0;
  FILE *f = std::fopen(body_path.c_str(), "w");
  std::fwrite(body.data(), 1, body.size(), f);
  std::fclose(f);

  drain();
  Time_Sim(tdl);
  Time_Sim_delta = 0;
  simfile *sf = SimFile_OpenBody(body_path.c_str(), npl);
  try {
    (void)simfile_readline(nullptr, tdl, sf);
    (void)TODO_Run(nullptr, tdl);
  } catch (const fuzz_exit &) {
  }
  SimFile_Close(sf);
  return 0;
}
