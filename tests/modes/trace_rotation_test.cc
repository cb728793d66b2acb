// The client's trace under log rotation: real logrotate with the shipped
// file, pointed at a scratch folder and at the test's client, twice in one
// run (the second compresses the first's file); then copy-and-truncate. The
// pieces together must be one whole trace: no line lost or split, no zero
// bytes, every event complete.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/live_client.h"

namespace {

const std::string kShipped = std::string(KORVEL_SOURCE_DIR) + "/contrib/korvel.logrotate";
const std::string kTrace = "/var/log/korvel/trace.log";
const std::string kSignal =
    "systemctl kill --signal=USR1 --kill-who=main korvel.service >/dev/null 2>&1 || true";

// The shipped file with the scratch trace and a signal to `pid` in place of
// the installed trace and the unit.
std::string adapted(const std::string &trace, int pid) {
  std::string conf = ReadFile(kShipped);
  auto at = conf.find(kTrace + " {");
  auto sig = conf.find(kSignal);
  if (at == std::string::npos || sig == std::string::npos) return "";
  conf.replace(sig, kSignal.size(), "kill -USR1 " + std::to_string(pid));
  conf.replace(at, kTrace.size(), trace);
  return conf;
}

void rotate(const std::string &conf, const std::string &state) {
  child_result r = RunProgram({"/usr/sbin/logrotate", "-f", "-s", state, conf});
  ASSERT_EQ(r.status, 0) << r.err;
}

// What is wrong with a trace made of pieces, or an empty text: every line
// whole and known, no zero byte, time never going back, and every event
// complete (a poll has its reply, a reply its filter, combiner and loop
// lines, a slew report its rate).
std::string trace_faults(const std::string &t) {
  if (t.find('\0') != std::string::npos) return "a zero byte";
  if (t.empty() || t.back() != '\n') return "no whole last line";
  std::vector<std::string> lines = Lines(t);
  double last = 0;
  auto kind = [](const std::string &l) { return l.substr(0, l.find(' ')); };
  for (std::size_t i = 0; i < lines.size(); i++) {
    const std::string &l = lines[i];
    std::string k = kind(l), next = i + 1 < lines.size() ? kind(lines[i + 1]) : "";
    auto where = " at line " + std::to_string(i + 1) + ": " + l;
    if (k == "#") {
      if (i > 11) return "a header line later on" + where;
    } else if (k == "Now") {
      double when = std::stod(l.substr(4));
      if (when < last) return "time going back" + where;
      last = when;
      bool poll = l.size() > 12 && l.compare(l.size() - 12, 12, " NTP_PeerSet") == 0;
      poll = poll || l.find(" NTP_PeerSet Poll") != std::string::npos;
      if (poll && next != "NTP_Packet") return "a poll without its reply" + where;
      if (l.find(" KT_TICK") != std::string::npos && next != "KERNPLL")
        return "a tick without its rate" + where;
    } else if (k == "NTP_Packet") {
      if (next != "NTP_Filter") return "a reply without its filter line" + where;
    } else if (k == "NTP_Filter") {
      if (next != "Combine") return "a sample that did not reach the combiner" + where;
    } else if (k == "Combine") {
      int fields = 0;
      for (char c : l) fields += c == ' ';
      if (fields != 8) return "a split combiner line" + where;
      if (next != "PLL" && next != "KERNTIME_STEP")
        return "an estimate that did not reach the loop" + where;
    } else if (k != "PLL" && k != "KERNPLL" && k != "KERNTIME_STEP") {
      return "a line of no known kind" + where;
    }
  }
  return "";
}

TEST(TraceRotation, LogrotateWithTheShippedFileLosesNoLine) {
  LiveServers servers({{"127.0.0.130", 1}, {"127.0.0.131", 2}});
  ASSERT_TRUE(servers.running()) << servers.error();
  TempDir dir;
  std::string state = dir.file("state");
  LiveClient p(dir, servers.addrs());
  const std::string &trace = p.trace();
  std::string conf = adapted(trace, p.pid());
  ASSERT_NE(conf, "") << "the shipped file no longer names the trace or the unit's signal";
  WriteFile(dir.file("conf"), conf);
  // During the start-up ramp the two are polled at 7, 10.3, 15 and 21.6 s:
  // each piece gets replies of its own.
  for (int at : {6, 5}) {
    std::this_thread::sleep_for(std::chrono::seconds(at));
    rotate(dir.file("conf"), state);
  }
  std::this_thread::sleep_for(std::chrono::seconds(12));
  // The new trace lacks the header; korvel-status reads it all the same
  // (against a kernel of the test's own that holds the clock synchronised,
  // so the verdict does not depend on this machine's clock).
  child_result st = RunProgram(
      {"/usr/bin/env", "KORVEL_TEST_KERNEL=synced", KORVEL_STATUS_TESTKERNEL_BIN, trace});
  EXPECT_EQ(st.status, 0) << st.err;
  EXPECT_NE(st.out.find("\n127.0.0.130 "), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("\n127.0.0.131 "), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("\nloop: "), std::string::npos) << st.out;
  p.Stop();
  EXPECT_EQ(p.Err(), "");

  child_result old = RunProgram({"/bin/gzip", "-dc", trace + ".2.gz"});
  ASSERT_EQ(old.status, 0) << old.err;
  std::string mid = ReadFile(trace + ".1"), now = ReadFile(trace);
  // The kill may have cut the last event short.
  now.resize(now.rfind("\nNow ") + 1);
  // Each piece begins where an event begins, and has events of its own.
  EXPECT_EQ(old.out.rfind("# KORVEL Format client 1.0\n", 0), 0u);
  for (const std::string *piece : {&mid, &now}) {
    EXPECT_EQ(piece->rfind("Now ", 0), 0u) << *piece;
    EXPECT_NE(piece->find("\nNTP_Packet "), std::string::npos);
  }
  EXPECT_EQ(trace_faults(old.out + mid + now), "");
}

// Copy-and-truncate on a trace written with append semantics: the writes
// after the truncation land at the file's new end, so no hole of zero bytes
// opens where the old end was.
TEST(TraceRotation, CopyAndTruncateLeavesNoHole) {
  LiveServers servers({{"127.0.0.132", 1}});
  ASSERT_TRUE(servers.running()) << servers.error();
  TempDir dir;
  LiveClient p(dir, servers.addrs());
  const std::string &trace = p.trace();
  WriteFile(dir.file("conf"), trace + " {\n\tcopytruncate\n\trotate 2\n}\n");
  std::this_thread::sleep_for(std::chrono::seconds(6));
  std::size_t before = ReadFile(trace).size();
  rotate(dir.file("conf"), dir.file("state"));
  std::this_thread::sleep_for(std::chrono::seconds(5));
  p.Stop();
  std::string copy = ReadFile(trace + ".1"), t = ReadFile(trace);
  EXPECT_GE(copy.size(), before);
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.find('\0'), std::string::npos);
  EXPECT_NE(t.find("\nNTP_Packet 127.0.0.132 "), std::string::npos) << t;
}

}  // namespace
