#include "discipline/ntp_select.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/time_stuff.h"
#include "tests/support/trace_capture.h"

namespace {

class Select : public ::testing::Test {
 protected:
  void SetUp() override {
    TB_generation++;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(123);
    sin.sin_addr.s_addr = inet_addr("192.0.2.7");
    peer = NTP_Peer_New("srv", reinterpret_cast<sockaddr *>(&sin), sizeof sin);
    seen.clear();
    peer->filter_func = behind;
    peer->filter_priv = &seen;
  }
  // The filter behind the stage: notes each reply's delay, and that its own
  // record is where it expects it.
  static void behind(ocx *, ntp_peer *np) {
    auto *s = static_cast<std::vector<double> *>(np->filter_priv);
    s->push_back(NS_Delay(*np->rx_pkt));
  }
  // A reply of round-trip delay `d` (binary fractions: exact).
  void reply(double d) {
    ntp_packet &p = *peer->rx_pkt;
    p = ntp_packet{};
    p.magic = NTP_PACKET_MAGIC;
    TS_Double(&p.ntp_origin, 1000.0);
    TS_Double(&p.ntp_receive, 1000.5);
    TS_Double(&p.ntp_transmit, 1000.5 + 0x1p-10);
    TS_Double(&p.local_receive, 1000.0 + 0x1p-10 + d);
  }
  ntp_peer *peer = nullptr;
  std::vector<double> seen;
  TraceCapture trace;
};

// The choice at its boundaries: a window of N passes a delay while fewer
// than N/2 of its window are strictly lower; ties pass; a filling window
// counts as full.
TEST_F(Select, ChoiceAtItsBoundaries) {
  struct {
    int window;
    std::vector<double> delays;
    std::vector<bool> want;
  } cases[] = {
      // N = 2: the lower of the last two; a tie passes.
      {2, {5, 4, 6, 6, 3, 7}, {true, true, false, true, true, false}},
      // N = 3: at most one lower of the last three.
      {3, {5, 6, 7, 4, 8, 9}, {true, true, false, true, false, false}},
      // N = 4: at most one lower; the oldest leaves the window.
      {4, {1, 2, 9, 9, 9, 3}, {true, true, false, false, true, true}},
      // Equal delays are never lower than each other.
      {64, std::vector<double>(40, 1.0), std::vector<bool>(40, true)},
  };
  for (const auto &c : cases) {
    ntp_select *ns = NS_New(peer, c.window);
    for (std::size_t i = 0; i < c.delays.size(); i++)
      EXPECT_EQ(NS_Choose(ns, c.delays[i]), c.want[i]) << "window " << c.window << " at " << i;
    SetUp();
  }
}

// Another share (select_share): a reply passes while fewer than share x N of
// the window are strictly lower, and the lowest (with its ties) always; a
// filling window still counts as full, a negative or NaN delay is held and
// left out, a new generation starts the window afresh.
TEST_F(Select, ShareAtItsEdges) {
  const double nan = std::nan("");
  struct {
    int window;
    double share;
    std::vector<double> delays;
    std::vector<bool> want;
    int bump_at = -1;  // TB_generation moves before this reply
  } cases[] = {
      // 0: the lowest of the last four only; a tie with it passes; the low
      // 1 leaves the window after four more.
      {4,
       0,
       {5, 6, 4, 4, 1, 2, 3, 2, 2},
       {true, false, true, true, true, false, false, false, true}},
      {4, 0, {3, 2, 2, 2, 2}, {true, true, true, true, true}},
      // A window of eight still filling: at a quarter, one lower passes, two
      // are held, as in a full window.
      {8, 0.25, {5, 6, 7, 4, 8}, {true, true, false, true, false}},
      // 0.28 x 25 is 7 but for rounding: seven lower is held.
      {25, 0.28, {1, 1, 1, 1, 1, 1, 1, 2}, {true, true, true, true, true, true, true, false}},
      // 1: every delay passes, even the highest of the window.
      {4, 1, {1, 2, 3, 4, 5}, {true, true, true, true, true}},
      // Negative and NaN delays are held even at 1, and take no place: the
      // 4 after them is still above only the 1.
      {2, 1, {-1, nan}, {false, false}},
      {2, 0, {1, -1, nan, 4}, {true, false, false, false}},
      // A step's new generation: the window forgets the low delays before it.
      {4, 0, {1, 5, 5}, {true, false, true}, 2},
  };
  for (const auto &c : cases) {
    ntp_select *ns = NS_New(peer, c.window, c.share);
    for (std::size_t i = 0; i < c.delays.size(); i++) {
      if (static_cast<int>(i) == c.bump_at) TB_generation++;
      EXPECT_EQ(NS_Choose(ns, c.delays[i]), c.want[i])
          << "window " << c.window << " share " << c.share << " at " << i;
    }
    SetUp();
  }
}

TEST_F(Select, HalfOfTheLargestWindowLowerIsHeld) {
  ntp_select *ns = NS_New(peer, 64);
  for (int i = 0; i < 31; i++) ASSERT_TRUE(NS_Choose(ns, 1.0));
  int lower = -1;
  EXPECT_TRUE(NS_Choose(ns, 2.0, &lower));  // 31 lower: passes
  EXPECT_EQ(lower, 31);
  EXPECT_FALSE(NS_Choose(ns, 3.0, &lower));  // 32 lower: held
  EXPECT_EQ(lower, 32);
}

TEST_F(Select, NegativeOrNanDelayIsHeldAndLeftOut) {
  ntp_select *ns = NS_New(peer, 2);
  EXPECT_FALSE(NS_Choose(ns, -1e-6));
  EXPECT_FALSE(NS_Choose(ns, std::nan("")));
  EXPECT_EQ(ns->count, 0);
  EXPECT_TRUE(NS_Choose(ns, 0.0));  // zero is a delay
  EXPECT_EQ(ns->count, 1);
}

TEST_F(Select, WindowRestartsWithTheGeneration) {
  ntp_select *ns = NS_New(peer, 2);
  EXPECT_TRUE(NS_Choose(ns, 1.0));
  EXPECT_FALSE(NS_Choose(ns, 5.0));
  TB_generation++;
  EXPECT_TRUE(NS_Choose(ns, 5.0));  // the low delay of before the step is gone
  EXPECT_EQ(ns->count, 1);
}

// Through the peer's hook: the filter behind sees only the chosen replies,
// with its own record, and every reply has its trace line.
TEST_F(Select, FilterSeesOnlyChosenReplies) {
  NS_New(peer, 2);
  for (double d : {0x1p-8, 0x1p-7, 0x1p-9}) {
    reply(d);
    peer->filter_func(nullptr, peer);
  }
  EXPECT_EQ(seen, (std::vector<double>{0x1p-8, 0x1p-9}));
  EXPECT_EQ(trace.take(),
            "NTP_Select srv 192.0.2.7 1 3.906e-03 0 1\n"
            "NTP_Select srv 192.0.2.7 0 7.812e-03 1 2\n"
            "NTP_Select srv 192.0.2.7 1 1.953e-03 0 2\n");
  EXPECT_EQ(static_cast<ntp_select *>(peer->filter_priv)->magic, NTP_SELECT_MAGIC);
}

// While the loop behind has not captured, the replies the choice would hold
// go on too, marked 2 on their lines; a held reply still takes its place in
// the window; a negative delay is held all the same.
TEST_F(Select, NothingIsHeldUntilTheLoopHasCaptured) {
  static bool captured;
  captured = false;
  NS_Captured = [] { return captured; };
  NS_New(peer, 2);
  for (double d : {0x1p-8, 0x1p-7, -0x1p-9}) {
    reply(d);
    peer->filter_func(nullptr, peer);
  }
  captured = true;
  for (double d : {0x1p-6, 0x1p-9}) {
    reply(d);
    peer->filter_func(nullptr, peer);
  }
  NS_Captured = nullptr;
  EXPECT_EQ(seen, (std::vector<double>{0x1p-8, 0x1p-7, 0x1p-9}));
  EXPECT_EQ(trace.take(),
            "NTP_Select srv 192.0.2.7 1 3.906e-03 0 1\n"
            "NTP_Select srv 192.0.2.7 2 7.812e-03 1 2\n"
            "NTP_Select srv 192.0.2.7 0 -1.953e-03 0 2\n"
            "NTP_Select srv 192.0.2.7 0 1.562e-02 1 2\n"
            "NTP_Select srv 192.0.2.7 1 1.953e-03 0 2\n");
}

TEST(SelectWindow, ParsesAWholeNumberInRange) {
  struct {
    const char *text;
    bool ok;
    int want;
  } cases[] = {
      {"2", true, 2},   {"64", true, 64}, {"8", true, 8},
      {"1", false, 0},  {"65", false, 0}, {"0", false, 0},
      {"-8", false, 0}, {"+8", false, 0}, {" 8", false, 0},
      {"8 ", false, 0}, {"8x", false, 0}, {"8.0", false, 0},
      {"", false, 0},   {"x", false, 0},  {"99999999999999999999", false, 0},
  };
  for (const auto &c : cases) {
    int w = 0;
    EXPECT_EQ(NS_ParseWindow(c.text, &w), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(w, c.want) << c.text;
    }
  }
}

}  // namespace
