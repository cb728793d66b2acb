// The recording module's own promises: its "Now" lines are the scheduler's,
// what its writer writes its reader reads, and the end of a body goes
// through SimFile_AtEnd. The format end to end is in the mode tests.
#include "modes/recording.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/todo.h"
#include "ntp/ntp_peerset.h"
#include "ntp/ntp_tools.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/test_clock.h"
#include "tests/support/trace_capture.h"
#include "timebase/time_sim.h"

namespace {

int nothing(ocx *, todolist *, void *) { return TODO_CONTINUE; }

TEST(Recording, NowLineIsTheSchedulers) {
  struct {
    std::int64_t sec;
    std::int64_t ns;
    double extra;  // added after, to reach fractions that round
    const char *label;
  } cases[] = {
      {1000000, 500000000, 0, "NTP_PeerSet Poll"},
      {1700000000, 123456789, 0, "Readline"},
      {1700000000, 999999999, 0.9e-9, "End task"},  // rounds up to the next second
      {1797904953, 547191000, 0, "a label of more than thirty-nine characters"},
  };
  TempDir dir;
  InstallTestTimebase(1000000.0);
  TraceCapture trace;
  for (auto &c : cases) {
    timestamp t;
    TS_Nanosec(&t, c.sec, c.ns);
    TS_Add(&t, c.extra);
    todolist *tdl = TODO_NewList();
    TODO_ScheduleAbs(tdl, nothing, nullptr, &t, 0.0, "%s", c.label);
    (void)TODO_Run(nullptr, tdl);
    std::string scheduler = trace.take();

    REC_WriteNow(nullptr, rec_writer{}, &t, c.label);
    EXPECT_EQ(trace.take(), scheduler) << c.label;
    std::FILE *f = std::fopen(dir.file("now").c_str(), "w");
    REC_WriteNow(nullptr, rec_writer{f}, &t, c.label);
    std::fclose(f);
    EXPECT_EQ(ReadFile(dir.file("now")), scheduler) << c.label;
  }
  RestoreDefaultHooks();
}

const char kPacket[] =
    "[0 4 4   2   6  -23 0.000442505 0.000411987 0x11223344 -31.875000000 "
    "1419342543.123456789 0.001234567 0.000012345 0.023456789]";

// Prints what the replay hands a peer's filter.
void print_reply(ocx *, ntp_peer *np) {
  char buf[256];
  NTP_Tool_Format(buf, sizeof buf, np->rx_pkt.get());
  std::printf("filter %s %s %s\n", np->hostname.c_str(), np->ip.c_str(), buf);
  std::fflush(stdout);
}

void end_marker(ocx *) {
  std::puts("at end");
  std::fflush(stdout);
  _exit(7);
}

TEST(Recording, WhatTheWriterWritesTheReaderReads) {
  TempDir dir;
  std::string path = dir.file("rec");
  child_result r = RunChild([&] {
    // Two groups, one of two addresses, and a monitor.
    ntp_peerset *nps = NTP_PeerSet_New(nullptr);
    NTP_PeerSet_AddSim(nullptr, nps, "b", "192.0.2.2");
    NTP_PeerSet_AddSim(nullptr, nps, "a", "192.0.2.1");
    NTP_PeerSet_AddSim(nullptr, nps, "b", "192.0.2.3");
    ntp_peerset *mon = NTP_PeerSet_New(nullptr);
    NTP_PeerSet_AddSim(nullptr, mon, "m", "192.0.2.9");
    ntp_peer *a = NTP_PeerSet_IterN(nps, NTP_PeerSet_Iter0(nps));
    ntp_peer *m = NTP_PeerSet_Iter0(mon);
    if (NTP_Tool_Scan(a->rx_pkt.get(), kPacket) != 0) _exit(2);
    *m->rx_pkt = *a->rx_pkt;

    std::FILE *f = std::fopen(path.c_str(), "w");
    const rec_writer w{f};
    REC_WriteHeader(nullptr, w, nps, m);
    timestamp t;
    TS_Nanosec(&t, 1700000000, 500000000);
    REC_WriteNow(nullptr, w, &t, "Monitor");
    REC_WritePacket(nullptr, w, "Monitor", m);
    REC_WriteMonitorErr(nullptr, w, m, 0);
    REC_WriteNow(nullptr, w, &t, "NTP_PeerSet Poll");
    REC_WritePacket(nullptr, w, "Poll", a);
    REC_WriteEnd(nullptr, w);
    std::fclose(f);

    todolist *tdl = TODO_NewList();
    Time_Sim(tdl);
    ntp_peerset *npl = NTP_PeerSet_New(nullptr);
    (void)SimFile_Open(path.c_str(), tdl, npl);
    for (ntp_peer *np = NTP_PeerSet_Iter0(npl); np; np = NTP_PeerSet_IterN(npl, np)) {
      std::printf("peer %s %s\n", np->hostname.c_str(), np->ip.c_str());
      np->filter_func = print_reply;
    }
    std::fflush(stdout);
    SimFile_AtEnd = end_marker;
    (void)TODO_Run(nullptr, tdl);
  });
  EXPECT_EQ(ReadFile(path),
            std::string("# KORVEL Format poll-server 1.0\n# Found 3 peers\n"
                        "# Peer b 192.0.2.3\n# Peer a 192.0.2.1\n# Peer b 192.0.2.2\n"
                        "# Monitor m 192.0.2.9\n"
                        "Now 1700000000.500000000 Monitor\nMonitor m 192.0.2.9 ") +
                kPacket + "\nMonitor_err m 192.0.2.9 0\n" +
                "Now 1700000000.500000000 NTP_PeerSet Poll\nPoll a 192.0.2.1 " + kPacket +
                "\n# Run completed\n");
  // The reader declares each address once more at the head of its set; the
  // reply reaches its filter at 1000000.5 s, and the end its hook.
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_EQ(r.out, std::string(">>> # KORVEL Format poll-server 1.0\n>>> # Found 3 peers\n"
                               ">>> # Peer b 192.0.2.3\n>>> # Peer a 192.0.2.1\n"
                               ">>> # Peer b 192.0.2.2\n"
                               "peer b 192.0.2.2\npeer a 192.0.2.1\npeer b 192.0.2.3\n"
                               "filter a 192.0.2.1 ") +
                       kPacket + "\nEOF on -s file (" + path + ")\nat end\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
