// The per-peer choice of samples before the packet filter (--select N): a
// reply goes on to the filter only when its round-trip delay is among the
// lower share (select_share, half unless set) of the server's last N; the
// others are held back, so delay excursions never reach the filter's
// averages; until the loop has captured the frequency (NS_Captured) it holds
// nothing back. Installed by the modes in front of the filter that NF_New
// put on the peer; owns the parameter select_share.
//
//   NS_New(np, 8);       // after NF_New(np): the filter now sees the replies
//                        // of which fewer than 4 of the server's last 8 had
//                        // a lower delay
//   NS_New(np, 8, 0);    // only those below which none of the last 8 lay
#pragma once

#include <cstdint>

#include "ntp/ntp_peer.h"
#include "core/param.h"

struct ocx;

inline constexpr std::uint32_t NTP_SELECT_MAGIC = 0x5e1ec7d8;

// The window's bounds: a window of 1 would pass everything.
inline constexpr int NS_WINDOW_MIN = 2;
inline constexpr int NS_WINDOW_MAX = 64;

// The share of the window a reply's lower delays must stay under: half, the
// stage's rule unless -p select_share sets another (0: the lowest only).
inline constexpr double NS_SHARE_DEFAULT = 0.5;
extern double param_select_share;
extern param_entry select_param_table[];
// Registers select_share (quietly: the trace shows it only when set).
void NS_Init();

struct ntp_select {
  std::uint32_t magic;
  int window;                   // N, NS_WINDOW_MIN to NS_WINDOW_MAX
  double share;                 // 0 to 1, as select_share
  int count;                    // delays held, up to window
  int next;                     // the slot the next delay takes
  double delay[NS_WINDOW_MAX];  // the last `count` delays, a ring
  int generation;               // the TB_generation the delays belong to
  ntp_filter_f *filter_func;    // the filter behind the stage, and its record
  void *filter_priv;
};

// Whether the loop behind has captured the frequency. When set and it says
// no, the stage passes on the replies it would hold (a loop that has not
// captured needs every sample; holding half of them slows its capture
// and its overshoot grows). Null: the choice alone decides.
using ns_captured_f = bool();
extern ns_captured_f *NS_Captured;

// The stage's outcome for a reply, on its trace line: held, chosen, or
// passed on though the choice would hold it, while the loop captures.
inline constexpr int NS_HELD = 0;
inline constexpr int NS_CHOSEN = 1;
inline constexpr int NS_CAPTURING = 2;

// Adds a reply's round-trip delay to the window (its last `window` delays,
// this one included) and says whether the reply goes on: true when fewer
// than `share` x `window` delays of it are strictly lower, or none is (the
// lowest always goes on, ties with it too); at the default half, for N = 2,
// when it is the lower of two. A window still filling counts as full, so the
// first replies after a start pass. Stores that count in `lower` when given.
// A negative or NaN delay (no physical exchange has one) is held back and
// left out of the window.
[[nodiscard]] bool NS_Choose(ntp_select *ns, double delay, int *lower = nullptr);

// The round-trip delay of the peer's reply: (T4 - T1) - (T3 - T2).
[[nodiscard]] double NS_Delay(const ntp_packet &p);

// Puts a stage of `window` samples, passing the lower `share` of them
// (0 to 1), in front of the filter installed on the peer (filter_func and
// filter_priv, which it takes over). The window
// restarts with TB_generation, as the filter's averages do. Writes, for
// every reply, "NTP_Select host ip CHOSEN DELAY LOWER HELD" to the trace,
// before the filter's lines (CHOSEN NS_CHOSEN, NS_CAPTURING or NS_HELD as
// above; LOWER how many delays of the window are lower, HELD how many it
// holds).
ntp_select *NS_New(ntp_peer *np, int window, double share = NS_SHARE_DEFAULT);

// Reads --select's N: a whole number from NS_WINDOW_MIN to NS_WINDOW_MAX in
// decimal and nothing after it. False for anything else.
[[nodiscard]] bool NS_ParseWindow(const char *text, int *window);
