// The trace's vocabulary: every line's tag and form, the filter's outcome
// codes and the loop's modes, named once. The modules that write the trace
// use the forms below as their format strings; korvel-status, the lab and
// the tests read the lines back with the parsers at the end (the packet
// line, whose text form lives in the ntp layer, with ntp/ntp_trace.h).
// korvel-plot, a gnuplot script, matches the same lines by its own
// patterns. Each form begins with its tag and one blank, which the
// compiler checks here; a line's fields are separated by one blank.
//
//   Now 1700000000.250000000 NTP_PeerSet Poll
//   NTP_Packet a.example 192.0.2.1 [0 4 4 2 6 -20 ...]
//   NTP_Filter a.example 192.0.2.1 4 -1.0e-03 2.5e-05 1.0e-03 ...
//   PLL 3 3.200e+01 2.500e-05 1.000e+03 -> ...
#pragma once

#include <cstdint>
#include <string_view>

// ---- The client's header lines

inline constexpr char TRACE_CLIENT_FORMAT[] = "# KORVEL Format client 1.0";
// A poll-server's trace is a recording (modes/recording.h), with this line
// first.
inline constexpr char TRACE_RECORDING_FORMAT[] = "# KORVEL Format poll-server 1.0";
inline constexpr char TRACE_FOUND[] = "# Found";
inline constexpr char TRACE_FOUND_FMT[] = "# Found %d peers\n";
// zone, sign ("+" or "-"), hours east or west, description
inline constexpr char TRACE_TIMEZONE_FMT[] = "# Timezone set to %s (UTC%s%.2f) %s\n";
inline constexpr char TRACE_PARAM[] = "# param";
// name, value, minimum, maximum, default
inline constexpr char TRACE_PARAM_FMT[] = "# param %s %g # min %g, max %g, default %g\n";

// ---- The body's lines, by the module that writes them

// The scheduler, before every event: its due time (TS_Format) and label.
inline constexpr char TRACE_NOW[] = "Now";
inline constexpr char TRACE_NOW_FMT[] = "Now %s %s\n";
// The labels that readers look for: the peer set's first poll and later
// ones, and the events only a replay has (the simulated clock's second,
// its disturbances, the recording's next line).
inline constexpr char TRACE_EVENT_FIRST_POLL[] = "NTP_PeerSet Poll";
inline constexpr char TRACE_EVENT_POLL[] = "NTP_PeerSet";
inline constexpr char TRACE_EVENT_SIMPLL[] = "SIMPLL";
inline constexpr char TRACE_EVENT_BUMP[] = "BUMP";
inline constexpr char TRACE_EVENT_READLINE[] = "Readline";

// The filter: every reply it is given (host, address, packet text), then a
// rejection's reason or the accepted sample.
inline constexpr char TRACE_PACKET[] = "NTP_Packet";
inline constexpr char TRACE_PACKET_FMT[] = "NTP_Packet %s %s %s\n";
inline constexpr char TRACE_REJECT[] = "NF";
inline constexpr char TRACE_REJECT_VERSION_FMT[] = "NF Bad version %d\n";
inline constexpr char TRACE_REJECT_MODE_FMT[] = "NF Bad mode %d\n";
inline constexpr char TRACE_REJECT_STRATUM_FMT[] = "NF Bad stratum %d\n";
inline constexpr char TRACE_REJECT_RX_FMT[] = "NF rx after tx %.3e\n";
inline constexpr char TRACE_REJECT_REF_FMT[] = "NF ref after tx %.3e\n";
inline constexpr char TRACE_REJECT_ANCIENT_FMT[] = "NF ancient ref %.3e\n";
// host, address, outcome, lo, mid, hi, lo_lim, mid_avg, hi_lim
inline constexpr char TRACE_FILTER[] = "NTP_Filter";
inline constexpr char TRACE_FILTER_FMT[] = "NTP_Filter %s %s %d %.3e %.3e %.3e %.3e %.3e %.3e\n";

// The filter's outcome on its line. A reply refused by a sanity check gets
// no line; its observers hear TRACE_FILTER_REFUSED.
enum {
  TRACE_FILTER_REFUSED = 0,
  TRACE_FILTER_BOTH_OUT = 1,  // both bounds beyond their limits: the midpoint
  TRACE_FILTER_LO_OUT = 2,    // outbound delay spike: the estimate follows the return path
  TRACE_FILTER_HI_OUT = 3,    // return delay spike: the estimate follows the outbound path
  TRACE_FILTER_PLAIN = 4,     // no spike, or too few samples to tell: the midpoint
};
// In words, for people: "both bounds out", "outbound delay spike", "return
// delay spike", "ok"; null for a code that is none of them.
[[nodiscard]] const char *Trace_FilterOutcomeName(int code);

// The delay selection (--select): host, address, chosen (1 or 0), delay,
// lower, held.
inline constexpr char TRACE_SELECT[] = "NTP_Select";
inline constexpr char TRACE_SELECT_FMT[] = "NTP_Select %s %s %d %.3e %d %d\n";

// The combiner: host, address, lo, mid, hi, the combined offset, its
// weight and the weight's decimal logarithm.
inline constexpr char TRACE_COMBINE[] = "Combine";
inline constexpr char TRACE_COMBINE_FMT[] = "Combine %s %s %.6f %.6f %.6f %.3e %.3e %.3e\n";

// The loop: mode after the call, dt, offset, weight -> adjustment,
// duration, integrator, P, I.
inline constexpr char TRACE_PLL[] = "PLL";
inline constexpr char TRACE_PLL_FMT[] = "PLL %d %.3e %.3e %.3e -> %.3e %.3e %.3e %.3e %.3e\n";
// A step the servers do not back: the step, agreeing, answering.
inline constexpr char TRACE_STEP_REFUSED_FMT[] = "STEP_REFUSED %.3e %d %d\n";
// The fast start's measurement: servers, integrator, phase, slew seconds.
inline constexpr char TRACE_FASTSTART_FMT[] = "FASTSTART %zu %.3e %.3e %.3e\n";

// The loop's modes, as its line gives them.
enum {
  TRACE_PLL_ACQUIRE = 1,  // waits for a trustworthy estimate, steps once if far off
  TRACE_PLL_SETTLE = 2,   // lets the estimates settle after a step
  TRACE_PLL_TRACK = 3,    // slews, with a frequency correction
};
// "acquire", "settle", "track"; null for any other mode.
[[nodiscard]] const char *Trace_PllModeName(int mode);

// The simulated clock, once a second: frequency, offset, duration.
inline constexpr char TRACE_SIMPLL[] = "SIMPLL";
inline constexpr char TRACE_SIMPLL_FMT[] = "SIMPLL %.3e %.3e %.3e\n";
// The system clock: a slew's rate, a step, a step made by someone else.
inline constexpr char TRACE_KERNPLL[] = "KERNPLL";
inline constexpr char TRACE_KERNPLL_FMT[] = "KERNPLL %.6e\n";
inline constexpr char TRACE_KERNTIME_STEP_FMT[] = "KERNTIME_STEP %.3e\n";
inline constexpr char TRACE_KERNTIME_FOREIGN_FMT[] = "KERNTIME_FOREIGN %.3e\n";
inline constexpr char TRACE_KERN[] = "KERN";  // what both begin with

// The client's drift file: the frequency read, or written, in ppm.
inline constexpr char TRACE_DRIFT_READ_FMT[] = "DRIFTFILE read %.6f\n";
inline constexpr char TRACE_DRIFT_WRITTEN_FMT[] = "DRIFTFILE written %.6f\n";

// An NTS server's key exchange and replies (host, address, ...).
inline constexpr char TRACE_NTS_KE[] = "NTS-KE";
inline constexpr char TRACE_NTS_KE_START_FMT[] = "NTS-KE start %s %s %s %s\n";  // port, cause
inline constexpr char TRACE_NTS_KE_DONE_FMT[] = "NTS-KE done %s %s cookies %zu server %s %u\n";
inline constexpr char TRACE_NTS_KE_FAILED_FMT[] = "NTS-KE failed %s %s %s\n";  // reason
inline constexpr char TRACE_NTS_NAK_FMT[] = "NTS NAK %s %s\n";
// A reply that authenticated, and the cookies then in hand: written when
// that count is not the one the trace last said (after the key exchange or
// an earlier reply), so a server whose replies return one cookie for each
// used gets none.
inline constexpr char TRACE_NTS_AUTH_FMT[] = "NTS authenticated %s %s cookies %zu\n";
inline constexpr char TRACE_NTS[] = "NTS";  // what the NAK and authenticated lines begin with

// With --interleaved: a server (host, address) whose replies now carry its
// stamps of its sends ("on"), or no longer do ("off"); written when that
// changes, and "on" first.
inline constexpr char TRACE_INTERLEAVED[] = "NTP_Interleaved";
inline constexpr char TRACE_INTERLEAVED_FMT[] = "NTP_Interleaved %s %s %s\n";

// ---- Reading lines back
//
// Each parser takes one line, with or without its line end, and is true
// when the line is of its kind and every field it reads is well-formed; the
// record's text fields then point into the line. Numbers may have a sign
// and an exponent ("1e30", "+5"), so a line written by hand is read as it
// is meant; fields after those a parser reads are left alone.

// Whether `line` begins with `tag` followed by a blank (or nothing).
[[nodiscard]] bool Trace_Is(std::string_view line, std::string_view tag);

// Host and address of a line that names a server after its tag (packet,
// filter, select, combine and NTS lines), without reading the rest.
[[nodiscard]] bool Trace_ParsePeer(std::string_view line, std::string_view tag,
                                   std::string_view *host, std::string_view *ip);

struct trace_now {
  double time;         // seconds since 1970
  bool exact;          // the time is the scheduler's "S.NNNNNNNNN" form, and:
  std::uint64_t sec;   //   its seconds
  std::uint32_t nsec;  //   and nanoseconds
  std::string_view label;
};
[[nodiscard]] bool Trace_ParseNow(std::string_view line, trace_now *out);

// The number of peers of "# Found N peers".
[[nodiscard]] bool Trace_ParseFound(std::string_view line, int *npeers);

struct trace_filter {
  std::string_view host, ip;
  int code;  // TRACE_FILTER_BOTH_OUT ... TRACE_FILTER_PLAIN
  double lo, mid, hi, lo_lim, mid_avg, hi_lim;
};
[[nodiscard]] bool Trace_ParseFilter(std::string_view line, trace_filter *out);

// "NF reason...": the reason.
[[nodiscard]] bool Trace_ParseReject(std::string_view line, std::string_view *reason);

struct trace_select {
  std::string_view host, ip;
  int chosen;
  double delay;
  int lower, held;
};
[[nodiscard]] bool Trace_ParseSelect(std::string_view line, trace_select *out);

struct trace_combine {
  std::string_view host, ip;
  double lo, mid, hi, offset, weight, log_weight;
};
[[nodiscard]] bool Trace_ParseCombine(std::string_view line, trace_combine *out);

struct trace_pll {
  int mode;  // TRACE_PLL_ACQUIRE ... TRACE_PLL_TRACK
  double dt, offset, weight;
  double adjustment, duration, integrator, p, i;
};
[[nodiscard]] bool Trace_ParsePll(std::string_view line, trace_pll *out);

// The rate of a "KERNPLL" line.
[[nodiscard]] bool Trace_ParseKernPll(std::string_view line, double *rate);

// The NTS lines: what happened, to whom.
enum trace_nts_kind {
  TRACE_NTS_KE_START,
  TRACE_NTS_KE_DONE,
  TRACE_NTS_KE_FAILED,
  TRACE_NTS_NAK_SEEN,
  TRACE_NTS_AUTHENTICATED
};
struct trace_nts {
  trace_nts_kind kind;
  std::string_view host, ip;
  long cookies;           // done and authenticated; -1 otherwise
  std::string_view text;  // start: "PORT CAUSE"; done: "server ADDRESS PORT"; failed: the reason
};
[[nodiscard]] bool Trace_ParseNts(std::string_view line, trace_nts *out);

// ---- The forms begin with their tags

namespace trace_detail {
constexpr bool tagged(const char *form, const char *tag) {
  while (*tag != '\0')
    if (*form++ != *tag++) return false;
  return *form == ' ';
}
}  // namespace trace_detail
static_assert(trace_detail::tagged(TRACE_FOUND_FMT, TRACE_FOUND));
static_assert(trace_detail::tagged(TRACE_PARAM_FMT, TRACE_PARAM));
static_assert(trace_detail::tagged(TRACE_NOW_FMT, TRACE_NOW));
static_assert(trace_detail::tagged(TRACE_PACKET_FMT, TRACE_PACKET));
static_assert(trace_detail::tagged(TRACE_REJECT_VERSION_FMT, TRACE_REJECT) &&
              trace_detail::tagged(TRACE_REJECT_MODE_FMT, TRACE_REJECT) &&
              trace_detail::tagged(TRACE_REJECT_STRATUM_FMT, TRACE_REJECT) &&
              trace_detail::tagged(TRACE_REJECT_RX_FMT, TRACE_REJECT) &&
              trace_detail::tagged(TRACE_REJECT_REF_FMT, TRACE_REJECT) &&
              trace_detail::tagged(TRACE_REJECT_ANCIENT_FMT, TRACE_REJECT));
static_assert(trace_detail::tagged(TRACE_FILTER_FMT, TRACE_FILTER));
static_assert(trace_detail::tagged(TRACE_SELECT_FMT, TRACE_SELECT));
static_assert(trace_detail::tagged(TRACE_COMBINE_FMT, TRACE_COMBINE));
static_assert(trace_detail::tagged(TRACE_PLL_FMT, TRACE_PLL));
static_assert(trace_detail::tagged(TRACE_SIMPLL_FMT, TRACE_SIMPLL));
static_assert(trace_detail::tagged(TRACE_KERNPLL_FMT, TRACE_KERNPLL));
static_assert(trace_detail::tagged(TRACE_NTS_KE_START_FMT, TRACE_NTS_KE) &&
              trace_detail::tagged(TRACE_NTS_KE_DONE_FMT, TRACE_NTS_KE) &&
              trace_detail::tagged(TRACE_NTS_KE_FAILED_FMT, TRACE_NTS_KE));
static_assert(trace_detail::tagged(TRACE_INTERLEAVED_FMT, TRACE_INTERLEAVED));
static_assert(trace_detail::tagged(TRACE_NTS_NAK_FMT, TRACE_NTS) &&
              trace_detail::tagged(TRACE_NTS_AUTH_FMT, TRACE_NTS));
